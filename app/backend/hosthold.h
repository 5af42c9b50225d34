#pragma once

#include <QtGlobal>

class ComputerManager;
class NvComputer;

// Keeps one host record from being freed while it lives, for a user of the
// record that does not know the record's manager (a stream session, a
// box-art download). Made on the main thread while the record is known to
// be valid (listed, or held by someone); released from any thread. A record
// no manager owns (one made by hand) is not held and needs no hold. Safe to
// outlive the manager: the release then does nothing.
class HostHold
{
public:
    HostHold() = default;
    explicit HostHold(NvComputer* computer);
    HostHold(HostHold&& other) noexcept;
    HostHold& operator=(HostHold&& other) noexcept;
    HostHold(const HostHold&) = delete;
    HostHold& operator=(const HostHold&) = delete;
    ~HostHold();

    void reset();
    bool holds() const { return m_Computer != nullptr; }

private:
    ComputerManager* m_Manager = nullptr;
    quint64 m_ManagerGeneration = 0;
    NvComputer* m_Computer = nullptr;
};

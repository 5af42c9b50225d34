/*
 * Declares the pairing run's interface: execute() starts it, the signals report its progress, and
 * the slots feed outside results to the LauncherState it owns.
 */
#pragma once

#include <QObject>
#include <QString>

class ComputerManager;
class NvComputer;

namespace CliPair {

class LauncherState;

// The pair verb: finds the host, then pairs with it by PIN.
class Launcher : public QObject
{
    Q_OBJECT

public:
    explicit Launcher(QString computerName, QString predefinedPin, QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

signals:
    void searchingComputer();
    void pairing(QString pcName, QString pin);
    void failed(QString text);
    void success();

private slots:
    void onComputerFound(NvComputer* computer);
    // An empty error means the pairing succeeded; other text is passed on through failed().
    void onPairingCompleted(NvComputer* computer, QString error);
    void onTimeout();

private:
    friend class LauncherState;
    LauncherState* m_State;
};

} // namespace CliPair

#pragma once

#include "cli/commandlineparser.h"

#include <QObject>
#include <QString>

class ComputerManager;
class NvComputer;

namespace CliListApps {

class LauncherState;

// The list verb: finds the host, fetches its application list and prints
// it (plain or CSV), then ends the event loop with the outcome: 0 listed,
// -1 host not found or not paired, 1 the list request failed.
class Launcher : public QObject
{
    Q_OBJECT

public:
    explicit Launcher(QString computerName, ListCommandLineParser parser, QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

private slots:
    void onComputerFound(NvComputer* computer);
    void onComputerSeekTimeout();

private:
    friend class LauncherState;
    LauncherState* m_State;
};

} // namespace CliListApps

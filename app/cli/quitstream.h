#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class ComputerManager;
class NvComputer;

namespace CliQuitStream {

class LauncherState;

// The quit verb: finds the host and quits the application running on it.
class Launcher : public QObject
{
    Q_OBJECT

public:
    explicit Launcher(QString computerName, QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE bool isExecuted() const;

    // How long a quit request may take to be confirmed by polling.
    static const int kQuitTimeoutMs = 30000;

signals:
    void searchingComputer();
    void quittingApp();
    void failed(QString text);

private slots:
    void onComputerFound(NvComputer* computer);
    void onComputerSeekTimeout();
    void onQuitAppCompleted(QVariant error);
    void onQuitTimeout();

private:
    friend class LauncherState;
    LauncherState* m_State;
};

} // namespace CliQuitStream

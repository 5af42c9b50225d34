#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

class ComputerManager;
class NvComputer;
class Session;
class StreamingPreferences;

namespace CliStartStream {

class LauncherState;

// The stream verb: finds the host and the application on it, has a running
// application quit when the user agrees, and hands a new session over.
class Launcher : public QObject
{
    Q_OBJECT

public:
    explicit Launcher(QString computerName, QString appName, StreamingPreferences* preferences,
                      QObject* parent = nullptr);
    ~Launcher() override;

    Q_INVOKABLE void execute(ComputerManager* manager);
    Q_INVOKABLE void quitRunningApp();
    Q_INVOKABLE bool isExecuted() const;

    // How long a quit request may take to be confirmed by polling.
    static const int kQuitTimeoutMs = 30000;

signals:
    void searchingComputer();
    void searchingApp();
    void sessionCreated(QString appName, Session* session);
    void failed(QString text);
    void appQuitRequired(QString appName);

private slots:
    void onComputerFound(NvComputer* computer);
    void onComputerUpdated(NvComputer* computer);
    void onTimeout();
    void onQuitAppCompleted(QVariant error);
    void onQuitTimeout();

private:
    friend class LauncherState;
    LauncherState* m_State;
};

} // namespace CliStartStream

// Uses the stored host list and preferences the way another copy of the
// program does, in a process of its own, on the settings file that
// XDG_CONFIG_HOME names. The tests run several at once on one file, or one
// on a file system that is full.
//
//   host_list_probe list              a line "HOST <uuid> <name> <apps>" per host, then "PEAK <kB>"
//   host_list_probe rename UUID NAME  prints "LOADED", waits for a line on its input, renames the
//                                     host and ends (the list is written on the way out)
//   host_list_probe delete UUID       the same, deleting the host
//   host_list_probe save              writes the list now: "SAVED", or "FAILED <reason>" and status 1
//   host_list_probe prefs             saves the preferences: "SAVED", or "FAILED" and status 1
#include "backend/computermanager.h"
#include "backend/nvcomputer.h"
#include "main/appidentity.h"
#include "settings/streamingpreferences.h"

#include <QCoreApplication>
#include <QReadLocker>
#include <QThreadPool>

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

NvComputer* find(ComputerManager& manager, const QString& uuid)
{
    for (NvComputer* computer : manager.getComputers()) {
        if (computer->uuid == uuid) {
            return computer;
        }
    }
    return nullptr;
}

void say(const QString& line)
{
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// Until the test says go: every probe has loaded the list before any writes.
void awaitGo()
{
    say("LOADED");
    std::string line;
    std::getline(std::cin, line);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The program's own names: the probe reads and writes its settings file.
    QCoreApplication::setOrganizationName(AppIdentity::kOrganizationName);
    QCoreApplication::setOrganizationDomain(AppIdentity::kOrganizationDomain);
    QCoreApplication::setApplicationName(AppIdentity::kApplicationName);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        return 2;
    }
    const QString verb = args[0];

    StreamingPreferences prefs;
    if (verb == "prefs") {
        const bool saved = prefs.save();
        say(saved ? "SAVED" : "FAILED");
        return saved ? 0 : 1;
    }

    int status = 0;
    {
        ComputerManager manager(&prefs);
        if (verb == "list") {
            for (NvComputer* computer : manager.getComputers()) {
                QReadLocker locker(&computer->lock);
                say(QString("HOST %1 %2 %3").arg(computer->uuid, computer->hostName).arg(computer->appList.size()));
            }
            rusage usage {};
            getrusage(RUSAGE_SELF, &usage);
            say(QString("PEAK %1").arg(usage.ru_maxrss));
        }
        else if ((verb == "rename" && args.size() == 3) || (verb == "delete" && args.size() == 2)) {
            awaitGo();
            NvComputer* computer = find(manager, args[1]);
            if (computer == nullptr) {
                say("NO SUCH HOST");
                status = 1;
            }
            else if (verb == "rename") {
                manager.renameHost(computer, args[2]);
            }
            else {
                manager.deleteHost(computer);
            }
        }
        else if (verb == "save") {
            const QString error = manager.saveHostsNow();
            say(error.isEmpty() ? "SAVED" : "FAILED " + error);
            status = error.isEmpty() ? 0 : 1;
        }
        else {
            return 2;
        }
    }
    QThreadPool::globalInstance()->waitForDone();
    say("DONE");
    return status;
}

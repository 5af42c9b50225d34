// Moves the calling test process into a network namespace of its own with
// multicast on loopback, so the mDNS port and groups touch nothing else.
#pragma once

#include <QProcess>
#include <QStringList>

#include <sched.h>

namespace mdnstest {

inline bool run(const QString& program, const QStringList& args)
{
    return QProcess::execute(program, args) == 0;
}

// False when this machine does not allow it; the test then skips.
inline bool enterPrivateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    return run("ip", {"link", "set", "lo", "up", "multicast", "on"});
}

} // namespace mdnstest

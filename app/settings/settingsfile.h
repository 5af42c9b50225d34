// What every reader and writer of the application's settings file needs
// beyond QSettings: one process at a time for a read-modify-write, array
// sizes the file really backs, and the outcome of a write.
#pragma once

#include <QList>
#include <QLockFile>
#include <QSettings>
#include <QString>

#include <memory>

namespace SettingsFile {

// Serialises read-modify-write of the settings file across this user's
// processes (the interface and command-line verbs run side by side).
// QSettings merges single keys on its own, but a whole array (the host
// list) or a pair of keys made together (the identity) written by one
// process would silently replace what another wrote in between. Hold it
// from before the read to after the write.
class UpdateLock
{
public:
    // Waits at most this long for another process to finish its update.
    static const int kWaitMs = 30000;

    UpdateLock();
    ~UpdateLock();
    UpdateLock(const UpdateLock&) = delete;
    UpdateLock& operator=(const UpdateLock&) = delete;

    // True once held. False when another live process kept it past
    // kWaitMs: the update must not go ahead. A lock file that cannot be
    // made at all (a full or read-only file system) is logged and counts as
    // held: the write that follows fails by itself and says so.
    bool acquire();

    // The lock file: beside the settings file, not Qt's own lock of it.
    static QString path();

private:
    std::unique_ptr<QLockFile> m_Lock;
};

// The entries of the array `name` (under the current group) to read, as
// indices for setArrayIndex in ascending order: those the file really
// holds below the size it states, never more than `maximum`, so a damaged
// or hostile size, or a few entries far apart, cost nothing. Call it where
// beginReadArray would be called; it begins the array.
QList<int> beginReadArray(QSettings& settings, const QString& name, int maximum);

// Writes what is pending and tells whether it reached the file: empty when
// it did, otherwise the reason, fit to show the user. A failed write leaves
// the file as it was (QSettings replaces it atomically).
QString sync(QSettings& settings);

} // namespace SettingsFile

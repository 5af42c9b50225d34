#include "settings/settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QtDebug>

#include <algorithm>

namespace SettingsFile {

UpdateLock::UpdateLock() = default;

UpdateLock::~UpdateLock() = default;

QString UpdateLock::path()
{
    return QSettings().fileName() + QStringLiteral(".update.lock");
}

bool UpdateLock::acquire()
{
    if (m_Lock) {
        return true;
    }
    const QString lockPath = path();
    QDir().mkpath(QFileInfo(lockPath).absolutePath());
    auto lock = std::make_unique<QLockFile>(lockPath);
    // Held for a read and a write (or making the identity once): age says
    // nothing about a holder that still runs. A holder that died is found
    // out by its process id.
    lock->setStaleLockTime(0);
    if (lock->tryLock(kWaitMs)) {
        m_Lock = std::move(lock);
        return true;
    }
    if (lock->error() == QLockFile::LockFailedError) {
        qWarning() << "Another Quorvalen process kept the settings locked for" << kWaitMs / 1000 << "seconds";
        return false;
    }
    qWarning() << "Unable to create the settings lock" << lockPath << "- updating without it";
    return true;
}

QList<int> beginReadArray(QSettings& settings, const QString& name, int maximum)
{
    // Entry i of an array lives in the group named i + 1.
    settings.beginGroup(name);
    const QStringList groups = settings.childGroups();
    settings.endGroup();

    const int stated = settings.beginReadArray(name);
    QList<int> present;
    for (const QString& group : groups) {
        bool ok = false;
        const int number = group.toInt(&ok);
        if (ok && number >= 1 && number <= stated && group == QString::number(number)) {
            present.append(number - 1);
        }
    }
    std::sort(present.begin(), present.end());
    if (present.size() > maximum) {
        present.resize(maximum);
    }
    if (present.size() < stated) {
        qWarning().nospace() << "Settings array " << name << " states " << stated << " entries; reading "
                             << present.size();
    }
    return present;
}

QString sync(QSettings& settings)
{
    settings.sync();
    // A damaged file read earlier is a FormatError, which the write that
    // replaced it has mended: only a write that did not happen counts.
    if (settings.status() != QSettings::AccessError) {
        return QString();
    }
    return QCoreApplication::translate("SettingsFile",
                                       "Unable to write the settings file %1. Check that its disk has free space "
                                       "and that the file can be written.")
        .arg(QDir::toNativeSeparators(settings.fileName()));
}

} // namespace SettingsFile

#pragma once

#include <QMetaType>
#include <QSettings>
#include <QString>

// One application a host offers, with the two flags only this client keeps.
class NvApp
{
public:
    NvApp() = default;
    explicit NvApp(QSettings& settings);

    bool operator==(const NvApp& other) const;
    bool operator!=(const NvApp& other) const { return !operator==(other); }

    void serialize(QSettings& settings) const;

    int id = 0;
    QString name;
    bool hdrSupported = false;
    bool appCollectorGame = false;
    bool hidden = false;
    bool directLaunch = false;
};

Q_DECLARE_METATYPE(NvApp)

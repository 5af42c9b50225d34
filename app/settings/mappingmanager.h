#pragma once

#include <QMap>
#include <QString>

class MappingFetcher;

// One SDL game-controller mapping: the joystick's GUID and everything after
// it on a mapping line (name, bindings, platform field).
class SdlGamepadMapping
{
public:
    SdlGamepadMapping() = default;
    SdlGamepadMapping(QString guid, QString mapping);
    // From a whole mapping line: the GUID is the text before the first comma.
    explicit SdlGamepadMapping(QString mappingLine);

    QString getGuid() const { return guid; }
    QString getMapping() const { return mapping; }

    // "guid,mapping", or empty when either part is.
    QString toMappingString() const;

    bool operator==(const SdlGamepadMapping& other) const
    {
        return guid == other.guid && mapping == other.mapping;
    }

private:
    QString guid;
    QString mapping;
};

// The user's own mappings (kept in the settings store, extended by the
// environment) and the loading of the mapping database into SDL. Built,
// applied and thrown away wherever SDL must know every mapping before a
// controller is opened.
class MappingManager
{
public:
    MappingManager();

    void addMapping(SdlGamepadMapping& mapping);
    void save();
    void applyMappings();

    // The user mappings in GUID order.
    QList<SdlGamepadMapping> getMappings() const { return m_Mappings.values(); }

    // The run's one database download, made by the first manager.
    static MappingFetcher* s_MappingFetcher;

    static constexpr const char* kSettingsArray = "gcmapping";
    static constexpr const char* kDatabaseFile = "gamecontrollerdb.txt";

    // Whether a mapping database holds at least one mapping SDL would take on
    // this platform (a line with this platform's field or with none).
    static bool hasMappingsForThisPlatform(const QByteArray& database);

private:
    QMap<QString, SdlGamepadMapping> m_Mappings;
};

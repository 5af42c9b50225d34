/*
 * Gathers the user's gamepad mappings and teaches them to SDL along with the mapping database.
 * Building a manager starts the run's download if none has begun, reads the stored mappings, lays
 * those from SDL's hint over them and writes the merged set back. applyMappings() then feeds SDL
 * the database first and the user's mappings second. Both user sources meet in one map keyed by
 * GUID, so a later entry replaces an earlier one with the same GUID.
 */
#include "settings/mappingmanager.h"

#include "settings/mappingfetcher.h"
#include "settings/path.h"
#include "settings/settingsfile.h"

#include <QSettings>

#include <SDL.h>

MappingFetcher* MappingManager::s_MappingFetcher = nullptr;

SdlGamepadMapping::SdlGamepadMapping(QString guid, QString mapping)
    : guid(std::move(guid)), mapping(std::move(mapping))
{
}

SdlGamepadMapping::SdlGamepadMapping(QString mappingLine)
{
    // "abc,Pad,a:b0" splits into "abc" and "Pad,a:b0"; later commas stay in the mapping. A line
    // without a comma leaves mapping empty, so toMappingString() gives an empty string for it.
    const qsizetype comma = mappingLine.indexOf(',');
    if (comma < 0) {
        guid = mappingLine;
    }
    else {
        guid = mappingLine.left(comma);
        mapping = mappingLine.mid(comma + 1);
    }
}

QString SdlGamepadMapping::toMappingString() const
{
    if (guid.isEmpty() || mapping.isEmpty()) {
        return QString();
    }
    return guid + "," + mapping;
}

MappingManager::MappingManager()
{
    if (s_MappingFetcher == nullptr) {
        s_MappingFetcher = new MappingFetcher(nullptr);
        s_MappingFetcher->start();
    }

    QSettings settings;
    // Far above the gamepads anyone owns; the file's own size is not trusted.
    for (const int index : SettingsFile::beginReadArray(settings, kSettingsArray, 4096)) {
        settings.setArrayIndex(index);
        SdlGamepadMapping mapping(settings.value("guid").toString(), settings.value("mapping").toString());
        addMapping(mapping);
    }
    settings.endArray();

    // SDL reads its hint from the environment variable of the same name.
    const QStringList envLines = QString::fromLocal8Bit(SDL_GetHint(SDL_HINT_GAMECONTROLLERCONFIG))
                                     .split('\n', Qt::SkipEmptyParts);
    // With the hint unset the list is empty. These lines come after the stored entries, so for a
    // shared GUID the hint's mapping wins, and save() below makes it permanent.
    for (const QString& line : envLines) {
        SdlGamepadMapping mapping(line);
        addMapping(mapping);
    }

    save();
}

void MappingManager::addMapping(SdlGamepadMapping& mapping)
{
    m_Mappings[mapping.getGuid()] = mapping;
}

void MappingManager::save()
{
    QSettings settings;
    // Without the removal, a set that shrank from five entries to three would leave the groups of
    // the last two in the store.
    settings.remove(kSettingsArray);
    settings.beginWriteArray(kSettingsArray);
    int i = 0;
    for (const SdlGamepadMapping& mapping : std::as_const(m_Mappings)) {
        settings.setArrayIndex(i++);
        settings.setValue("guid", mapping.getGuid());
        settings.setValue("mapping", mapping.getMapping());
    }
    settings.endArray();
}

bool MappingManager::hasMappingsForThisPlatform(const QByteArray& database)
{
    const QByteArray platformField = QByteArray("platform:") + SDL_GetPlatform();
    for (QByteArray line : database.split('\n')) {
        // Trimming also drops the carriage return of a CRLF file, which would otherwise cling to
        // the last field and spoil the platform comparison.
        line = line.trimmed();
        if (line.isEmpty() || line.startsWith('#')) {
            continue;
        }
        const QList<QByteArray> fields = line.split(',');
        // GUID, name and at least one binding.
        if (fields.size() < 3 || fields[0].size() != 32) {
            continue;
        }
        bool hexGuid = true;
        for (char c : fields[0]) {
            // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII
            // bytes.
            if (!isxdigit(static_cast<unsigned char>(c))) {
                hexGuid = false;
                break;
            }
        }
        if (!hexGuid) {
            continue;
        }
        bool otherPlatform = false;
        bool thisPlatform = false;
        for (const QByteArray& field : fields) {
            if (field.startsWith("platform:")) {
                thisPlatform = thisPlatform || field == platformField;
                otherPlatform = otherPlatform || field != platformField;
            }
        }
        // On Linux a line whose one platform field is platform:Windows is passed over. The first
        // line that fits settles the answer.
        if (thisPlatform || !otherPlatform) {
            return true;
        }
    }
    return false;
}

void MappingManager::applyMappings()
{
    // An unreadable file and an empty one look the same here; either way the user's mappings below
    // are still applied.
    const QByteArray database = Path::readDataFile(kDatabaseFile);
    if (database.isEmpty()) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unable to load gamepad mapping file");
    }
    else {
        // SDL counts only mappings it did not know, so a database applied
        // once already this run gives 0: only a failure or a file with
        // nothing for this platform means the cached copy is bad.
        const int newMappings =
            SDL_GameControllerAddMappingsFromRW(SDL_RWFromConstMem(database.constData(), static_cast<int>(database.size())), 1);
        if (newMappings < 0) {
            SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Error loading gamepad mappings: %s", SDL_GetError());
            // Only the cached copy is removed, so the next lookup falls through to the other
            // places; a file read from one of those stays.
            Path::deleteCacheFile(kDatabaseFile);
        }
        else if (newMappings == 0 && !hasMappingsForThisPlatform(database)) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "0 new mappings found in gamecontrollerdb.txt. Is it corrupt?");
            Path::deleteCacheFile(kDatabaseFile);
        }
        else {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Loaded %d new gamepad mappings", newMappings);
        }
    }

    // After the database, so the user's own mappings win.
    for (const SdlGamepadMapping& mapping : std::as_const(m_Mappings)) {
        const QByteArray mappingString = mapping.toMappingString().toLocal8Bit();
        const int ret = SDL_GameControllerAddMapping(mappingString.constData());
        // SDL returns 1 for a mapping it added, 0 for one it updated and -1 on failure; an update
        // is not logged.
        if (ret < 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to add mapping: %s", mappingString.constData());
        }
        else if (ret == 1) {
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Loaded saved user mapping: %s", mappingString.constData());
        }
    }
}

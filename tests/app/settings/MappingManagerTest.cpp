/*
 * Checks how gamepad mappings from the settings store, the SDL_GAMECONTROLLERCONFIG variable, the
 * built-in database and a cached database file combine. Constructing a MappingManager merges the
 * variable into the store and rewrites it; applyMappings() then hands the mappings to SDL, and the
 * tests read the outcome back from SDL, QSettings, the log and the cache file. All of that state
 * is shared by the whole process. The fixture resets settings, cache file and variable before each
 * test, but mappings already given to SDL stay, so a test that needs an unmapped device must bring
 * its own GUID.
 */
#include "MappingTestSupport.h"

#include "../streaming/SdlLogCapture.h"

#include <SDL.h>

#include <cstdlib>

namespace {

using namespace mappingtest;

class MappingManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Path::initialize(false);
        // The joystick subsystem alone: the game-controller one would open
        // and announce what the tests attach.
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_JOYSTICK); }

    // The variable is cleared here as well as in TearDown, because the first test could otherwise
    // inherit one from the shell that started the run.
    void SetUp() override
    {
        settleRunFetcher();
        QSettings().remove(MappingManager::kSettingsArray);
        Path::deleteCacheFile(MappingManager::kDatabaseFile);
        unsetenv("SDL_GAMECONTROLLERCONFIG");
    }
    void TearDown() override
    {
        unsetenv("SDL_GAMECONTROLLERCONFIG");
        // Detaching takes a device index, and indexes shift as devices go, so each one is looked
        // up afresh from its instance ID. The inner loop stops after a detach because its index no
        // longer fits the shortened list.
        for (int id : attached) {
            for (int i = 0; i < SDL_NumJoysticks(); i++) {
                if (SDL_JoystickGetDeviceInstanceID(i) == id) {
                    SDL_JoystickDetachVirtual(i);
                    break;
                }
            }
        }
    }

    // An arcade stick: SDL has no automatic mapping for it.
    // SDL keys mappings of virtual joysticks by vendor and product.
    int attachUnmapped(const char* name, Uint16 vendor, Uint16 product)
    {
        SDL_VirtualJoystickDesc desc;
        // Zeroed first so that the fields not set below, the callbacks among them, hold no stray
        // values.
        SDL_zero(desc);
        desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
        desc.type = SDL_JOYSTICK_TYPE_ARCADE_STICK;
        desc.naxes = 6;
        desc.nbuttons = 12;
        desc.nhats = 1;
        desc.name = name;
        desc.vendor_id = vendor;
        desc.product_id = product;
        const int index = SDL_JoystickAttachVirtualEx(&desc);
        // ASSERT_ cannot be used in a function that returns a value, so a failed attach still
        // returns its negative index and the caller has to check it.
        EXPECT_GE(index, 0) << SDL_GetError();
        attached.push_back(SDL_JoystickGetDeviceInstanceID(index));
        return index;
    }

    static QString guidOf(int index)
    {
        // 16 GUID bytes as 32 hex digits, plus the terminating zero.
        char guid[33];
        SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), guid, sizeof(guid));
        return QString::fromLatin1(guid);
    }

    // Looks up by GUID alone, so no such device needs to be attached. SDL allocates the returned
    // string and the caller frees it; no mapping gives an empty QString.
    static QString sdlMappingFor(const QString& guid)
    {
        char* mapping = SDL_GameControllerMappingForGUID(SDL_JoystickGetGUIDFromString(guid.toLatin1().constData()));
        QString out = mapping != nullptr ? QString::fromUtf8(mapping) : QString();
        SDL_free(mapping);
        return out;
    }

    static QList<QPair<QString, QString>> storedMappings()
    {
        QList<QPair<QString, QString>> out;
        QSettings settings;
        const int n = settings.beginReadArray(MappingManager::kSettingsArray);
        for (int i = 0; i < n; i++) {
            settings.setArrayIndex(i);
            out.append({settings.value("guid").toString(), settings.value("mapping").toString()});
        }
        settings.endArray();
        return out;
    }

    // Writes only the elements given and the new size. Elements of an earlier, longer array stay
    // in the settings, which the store test relies on.
    static void storeMappings(const QList<QPair<QString, QString>>& mappings)
    {
        QSettings settings;
        settings.beginWriteArray(MappingManager::kSettingsArray);
        for (int i = 0; i < mappings.size(); i++) {
            settings.setArrayIndex(i);
            settings.setValue("guid", mappings[i].first);
            settings.setValue("mapping", mappings[i].second);
        }
        settings.endArray();
    }

    // Instance IDs, which stay the same while device indexes move.
    std::vector<int> attached;
};

TEST_F(MappingManagerTest, MappingLineParsing)
{
    // The line is split at its first comma only: "0300aa,Pad,a:b0" gives GUID "0300aa" and mapping
    // "Pad,a:b0". When either half is empty, the joined string is empty too, even though the other
    // half is still returned.
    struct Case {
        const char* line;
        const char* guid;
        const char* mapping;
        const char* mappingString;
    };
    const Case cases[] = {
        {"0300aa,Pad,a:b0,platform:Linux,", "0300aa", "Pad,a:b0,platform:Linux,", "0300aa,Pad,a:b0,platform:Linux,"},
        {"0300aa", "0300aa", "", ""},
        {",Pad,a:b0", "", "Pad,a:b0", ""},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SdlGamepadMapping m{QString(c.line)};
        EXPECT_EQ(m.getGuid(), c.guid) << c.line;
        EXPECT_EQ(m.getMapping(), c.mapping) << c.line;
        EXPECT_EQ(m.toMappingString(), c.mappingString) << c.line;
    }
}

TEST_F(MappingManagerTest, EnvironmentMappingMapsAnUnmappedJoystickAndIsSaved)
{
    const int index = attachUnmapped("Quorvalen Env Stick", 0x1209, 0x7a01);
    ASSERT_GE(index, 0);
    const QString guid = guidOf(index);
    // Without this, the same check after applyMappings() would prove nothing.
    ASSERT_FALSE(SDL_IsGameController(index)) << "the arcade stick must start unmapped";

    const QString otherGuid = "05000000aabbccdd0000000000000000";
    const QString line1 = guid + ",Env Stick,a:b0,b:b1,x:b2,y:b3,back:b4,start:b5,leftx:a0,lefty:a1,platform:Linux,";
    const QString line2 = otherGuid + ",Env Other,a:b1,b:b0,leftx:a0,lefty:a1,platform:Linux,";
    // The blank line between the two and the newline at the end must not become mappings of their
    // own; the stored count of 2 below shows that.
    setenv("SDL_GAMECONTROLLERCONFIG", (line1 + "\n\n" + line2 + "\n").toLocal8Bit().constData(), 1);

    streamtest::SdlLogCapture log;
    MappingManager manager;
    manager.applyMappings();

    EXPECT_TRUE(SDL_IsGameController(index));
    EXPECT_TRUE(sdlMappingFor(guid).contains("Env Stick"));
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Loaded saved user mapping: " + line1.toStdString()), 1);
    EXPECT_EQ(log.count(SDL_LOG_PRIORITY_INFO, "Loaded saved user mapping: " + line2.toStdString()), 1);

    // Persisted as the user's own, in GUID order.
    auto stored = storedMappings();
    ASSERT_EQ(stored.size(), 2);
    // The stick's GUID is built by SDL, so the expected order is worked out rather than written
    // down.
    EXPECT_EQ(stored[0].first, qMin(guid, otherGuid));
    EXPECT_EQ(stored[1].first, qMax(guid, otherGuid));

    // Applied again (a later manager of the run): nothing new, nothing logged as new.
    streamtest::SdlLogCapture again;
    MappingManager second;
    second.applyMappings();
    EXPECT_EQ(again.count(SDL_LOG_PRIORITY_INFO, "Loaded saved user mapping: "), 0);
    EXPECT_TRUE(SDL_IsGameController(index));
}

TEST_F(MappingManagerTest, StoreIsRewrittenInGuidOrderAndTheEnvironmentWins)
{
    // Case-sensitive order: upper-case hex sorts before lower-case.
    storeMappings({
        {"03000000ffff00000000000000000000", "Saved Z,a:b0,platform:Linux,"},
        {"03000000aaaa00000000000000000000", "Saved Lower,a:b0,platform:Linux,"},
        {"03000000AAAA00000000000000000000", "Saved Upper,a:b0,platform:Linux,"},
        {"03000000111100000000000000000000", "Saved One,a:b0,platform:Linux,"},
    });
    setenv("SDL_GAMECONTROLLERCONFIG", "03000000aaaa00000000000000000000,From Env,a:b1,platform:Linux,", 1);

    // No applyMappings() here: construction alone has to merge and rewrite the store.
    MappingManager manager;

    const QList<QPair<QString, QString>> expected = {
        {"03000000111100000000000000000000", "Saved One,a:b0,platform:Linux,"},
        {"03000000AAAA00000000000000000000", "Saved Upper,a:b0,platform:Linux,"},
        {"03000000aaaa00000000000000000000", "From Env,a:b1,platform:Linux,"},
        {"03000000ffff00000000000000000000", "Saved Z,a:b0,platform:Linux,"},
    };
    EXPECT_EQ(storedMappings(), expected);
    ASSERT_EQ(manager.getMappings().size(), 4);
    // Index 2 because '1' sorts before 'A', 'A' before 'a' and 'a' before 'f'. The variable
    // replaced "Saved Lower" under the same GUID instead of adding a fifth entry.
    EXPECT_EQ(manager.getMappings()[2].getMapping(), "From Env,a:b1,platform:Linux,");

    // A shorter store leaves no stale element behind.
    unsetenv("SDL_GAMECONTROLLERCONFIG");
    storeMappings({{"03000000bbbb00000000000000000000", "Only,a:b0,platform:Linux,"}});
    MappingManager fresh;
    EXPECT_EQ(storedMappings().size(), 1);
    // The size above would read 1 even with old elements 2 to 4 still present, so the groups
    // themselves are listed. QSettings numbers array elements from 1.
    QSettings settings;
    settings.beginGroup(MappingManager::kSettingsArray);
    EXPECT_EQ(settings.childGroups(), QStringList{"1"});
}

TEST_F(MappingManagerTest, UserMappingsWinOverTheDatabase)
{
    // A mapping line of the built-in database for this platform.
    QFile builtIn(":/data/gamecontrollerdb.txt");
    ASSERT_TRUE(builtIn.open(QIODevice::ReadOnly));
    QString dbLine;
    for (const QByteArray& line : builtIn.readAll().split('\n')) {
        if (line.contains("platform:Linux") && !line.startsWith('#')) {
            dbLine = QString::fromUtf8(line.trimmed());
            break;
        }
    }
    ASSERT_FALSE(dbLine.isEmpty());
    const SdlGamepadMapping db(dbLine);

    // Stored under the database line's own GUID, so both compete for one SDL entry and the name
    // tells which won.
    storeMappings({{db.getGuid(), "User Override,a:b3,b:b2,platform:Linux,"}});
    MappingManager manager;
    manager.applyMappings();
    EXPECT_TRUE(sdlMappingFor(db.getGuid()).contains("User Override")) << sdlMappingFor(db.getGuid()).toStdString();

    // Every manager applies the database first and the user's mappings last.
    MappingManager again;
    again.applyMappings();
    EXPECT_TRUE(sdlMappingFor(db.getGuid()).contains("User Override"));
}

TEST_F(MappingManagerTest, BadCachedDatabasesAreDeletedGoodOnesKept)
{
    QFile builtIn(":/data/gamecontrollerdb.txt");
    ASSERT_TRUE(builtIn.open(QIODevice::ReadOnly));
    const QByteArray database = builtIn.readAll();

    struct Case {
        const char* name;
        QByteArray content;
        bool kept;
    };
    // The HTML body holds "a,b,c" so that commas alone do not pass for a mapping.
    const Case cases[] = {
        {"html page", "<!DOCTYPE html>\n<html><head><title>Sign in, please</title></head>\n<body>a,b,c</body></html>\n",
         false},
        {"other platforms only",
         "# nothing for us\n03000000dead00000000000000000000,Win Pad,a:b0,b:b1,platform:Windows,\n"
         "03000000beef00000000000000000000,Mac Pad,a:b0,b:b1,platform:Mac OS X,\n",
         false},
        {"comments only", "# Game Controller DB\n\n# Linux\n", false},
        // Applied twice, the second time SDL finds nothing new in it.
        {"the built-in database", database, true},
        {"a platform-less line", "03000000c0de00000000000000000000,Any Pad,a:b0,b:b1,\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeCache(c.content);
        // The file is written once per case, so the second round meets what the first left behind.
        // A good database must survive it even though SDL already knows its mappings.
        for (int round = 0; round < 2; round++) {
            streamtest::SdlLogCapture log;
            MappingManager manager;
            manager.applyMappings();
            EXPECT_EQ(QFileInfo::exists(cachePath()), c.kept) << "round " << round;
            // A rejected file warns once, in round 0, and then leaves the loop; a kept one must
            // not warn in either round.
            EXPECT_EQ(log.count(SDL_LOG_PRIORITY_WARN, "0 new mappings found in gamecontrollerdb.txt"),
                      c.kept || round > 0 ? 0 : 1);
            if (!c.kept) {
                // Gone: the next load falls back to the built-in database.
                break;
            }
        }
    }
}

} // namespace

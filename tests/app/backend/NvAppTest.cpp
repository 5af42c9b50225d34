/*
 * Writes NvApp records into a QSettings array, reads them back through a second QSettings on the
 * same file, and checks that equality includes the flags set on the client.
 */
#include "backend/nvapp.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(NvApp, SettingsRoundTripThroughAnIniFile)
{
    QTemporaryDir dir;
    const QString file = dir.filePath("apps.ini");

    NvApp full;
    full.id = 42;
    full.name = "Steam Big Picture";
    full.hdrSupported = true;
    full.appCollectorGame = false;
    full.hidden = true;
    full.directLaunch = true;

    {
        // Leaving this block destroys the writer, which flushes its pending changes before the
        // file is opened again below.
        QSettings settings(file, QSettings::IniFormat);
        settings.beginWriteArray("apps");
        settings.setArrayIndex(0);
        full.serialize(settings);
        settings.setArrayIndex(1);
        // This entry has no other keys, so reading it back must give id 0 and every flag false.
        settings.setValue("name", "Only a name");
        settings.endArray();
    }

    QSettings settings(file, QSettings::IniFormat);
    ASSERT_EQ(settings.beginReadArray("apps"), 2);
    settings.setArrayIndex(0);
    EXPECT_EQ(NvApp(settings), full);
    settings.setArrayIndex(1);
    NvApp partial(settings);
    settings.endArray();
    EXPECT_EQ(partial.name, "Only a name");
    EXPECT_EQ(partial.id, 0);
    EXPECT_FALSE(partial.hdrSupported || partial.appCollectorGame || partial.hidden || partial.directLaunch);
}

TEST(NvApp, EqualityCoversClientSideFlags)
{
    NvApp a;
    a.id = 1;
    a.name = "x";
    NvApp b = a;
    EXPECT_EQ(a, b);
    // Each flag is changed alone, starting from an equal copy, so neither difference can hide the
    // other.
    b.hidden = true;
    EXPECT_NE(a, b);
    b = a;
    b.directLaunch = true;
    EXPECT_NE(a, b);
}

} // namespace

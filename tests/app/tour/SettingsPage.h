// What the tours know of the settings page: the order Tab walks its
// controls, the page's name read off the toolbar, and the preferences as the
// settings file holds them.
#pragma once

#include "TourHarness.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QString>
#include <QTextStream>

#include <map>
#include <string>
#include <vector>

namespace settingspage {

using Store = std::map<std::string, std::string>;

// The controls Tab walks, from the page just opened: the page's controls,
// the left column before the right one, each top to bottom. As the
// page is here: a desktop, no HDR (the box is disabled and skipped), V-Sync
// on (frame pacing enabled), the bitrate at its default (no reset button),
// system keys not captured (their mode list disabled and skipped). Each named
// by the key its preference is stored under.
const std::vector<std::string> kTabOrder = {
    // Basic Settings
    "resolution", "fps", "bitrate", "windowmode", "vsync", "framepacing",
    // Audio Settings
    "audiocfg", "hostaudio", "muteonfocusloss",
    // Host Settings
    "gameopts", "quitAppAfter",
    // UI Settings
    "language", "uidisplaymode", "connwarnings", "confwarnings", "richpresence", "keepawake",
    // Input Settings
    "mouseacceleration", "capturesyskeys", "abstouchmode", "swapmousebuttons", "reversescroll",
    // Gamepad Settings
    "swapfacebuttons", "multicontroller", "gamepadmouse", "backgroundgamepad",
    // Advanced Settings
    "videodec", "videocfg", "yuv444", "unlockbitrate", "mdns", "detectnetblocking", "showperfoverlay"};

// The keys whose values differ, as "key: got (want ...)" lines; empty when
// the two are the same.
inline std::string differences(const Store& got, const Store& want)
{
    std::string out;
    Store all = got;
    all.insert(want.begin(), want.end());
    for (const auto& entry : all) {
        const std::string& key = entry.first;
        const std::string g = got.count(key) ? got.at(key) : "(none)";
        const std::string w = want.count(key) ? want.at(key) : "(none)";
        if (g != w) {
            out += key + ": " + g + " (want " + w + ")\n";
        }
    }
    return out;
}

// Tab presses from the page just opened to the control.
inline int tabsTo(const std::string& control)
{
    for (size_t i = 0; i < kTabOrder.size(); i++) {
        if (kTabOrder[i] == control) {
            return static_cast<int>(i) + 1;
        }
    }
    ADD_FAILURE() << "no control " << control << " in the Tab order";
    return 0;
}

// The toolbar's title, read off its middle: the page's name.
inline std::string title(const tour::Image& shot, const std::string& workDir)
{
    if (shot.empty()) {
        return {};
    }
    // White on the toolbar's colour: the white alone reads best.
    const tour::Image bar = tour::lightTextOnly(shot.crop({shot.width / 2 - 200, 0, 400, 60}));
    return tour::joinWords(tour::readWords(bar, workDir, 3, "", true));
}

// The program's preferences as its settings file holds them now: the
// general section, less what the program keeps by itself (its identity).
inline Store stored(const QString& configFile)
{
    Store out;
    QFile file(configFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return out;
    }
    QTextStream in(&file);
    bool general = false;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith('[')) {
            general = line == "[General]";
            continue;
        }
        const int equals = line.indexOf('=');
        if (!general || equals <= 0) {
            continue;
        }
        const std::string key = line.left(equals).toStdString();
        if (key != "certificate" && key != "key" && key != "uniqueid") {
            out[key] = line.mid(equals + 1).toStdString();
        }
    }
    return out;
}

} // namespace settingspage

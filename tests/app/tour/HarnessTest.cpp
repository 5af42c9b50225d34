// The tour harness on its own, before any program page is involved: keys
// typed through xdotool reach a focused Qt window on the test's X server, and
// a PIN shown in a Material dialog is read back off a screenshot.
#include "../streaming/XvfbServer.h"
#include "TourHarness.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace {

using namespace std::chrono_literals;

class TourHarnessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"Xvfb", "xdotool", "tesseract"}) {
            if (!tour::installed(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        ASSERT_TRUE(dir_.isValid());
        xvfb_ = std::make_unique<streamtest::XvfbServer>("1600x900x24");
        ASSERT_TRUE(xvfb_->running()) << "Xvfb did not start";
        x_ = std::make_unique<tour::XSession>(xvfb_->display());
        ASSERT_TRUE(x_->open());
    }

    std::unique_ptr<tour::Child> show(const QByteArray& qml)
    {
        const QString path = dir_.filePath("scene.qml");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly) && file.write(qml) == qml.size());
        file.close();
        const std::string home = dir_.path().toStdString();
        return std::make_unique<tour::Child>(
            std::vector<std::string>{TOUR_WINDOW_PATH, path.toStdString()},
            std::map<std::string, std::string>{{"DISPLAY", xvfb_->display()},
                                               {"QT_QPA_PLATFORM", "xcb"},
                                               {"HOME", home},
                                               {"XDG_CONFIG_HOME", home + "/config"},
                                               {"XDG_CACHE_HOME", home + "/cache"},
                                               {"XDG_RUNTIME_DIR", home},
                                               // The helper is no code under test; what the
                                               // system libraries keep at exit is not ours.
                                               {"ASAN_OPTIONS", "detect_leaks=0"}},
            dir_.filePath("window.log").toStdString());
    }

    QTemporaryDir dir_{QDir::tempPath() + "/qvtour-XXXXXX"};
    std::unique_ptr<streamtest::XvfbServer> xvfb_;
    std::unique_ptr<tour::XSession> x_;
};

TEST_F(TourHarnessTest, KeysTypedThroughXdotoolReachTheFocusedWindow)
{
    // Ctrl+N focuses the field, as the program's New shortcut opens its
    // address dialog; Return hands the text on and ends the program.
    auto window = show(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 640; height: 300; visible: true
    Shortcut { sequence: StandardKey.New; onActivated: field.forceActiveFocus() }
    TextField {
        id: field
        anchors.centerIn: parent; width: 400
        onAccepted: { console.log("typed=" + text); Qt.exit(0) }
    }
}
)");
    ASSERT_TRUE(window->started());
    const unsigned long id = x_->windowOf(window->pid(), 60s);
    ASSERT_NE(id, 0u) << window->log();
    tour::Keyboard keyboard(xvfb_->display());
    ASSERT_TRUE(keyboard.focus(id));
    EXPECT_EQ(x_->focused(), id);
    ASSERT_TRUE(keyboard.key("ctrl+n"));
    ASSERT_TRUE(keyboard.type("127.0.0.1:47989"));
    ASSERT_TRUE(keyboard.key("Return"));
    const std::optional<int> status = window->waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "the window did not take Return";
    EXPECT_EQ(*status, 0) << window->log();
    EXPECT_NE(window->log().find("typed=127.0.0.1:47989"), std::string::npos) << window->log();
}

class PinReadingTest : public TourHarnessTest, public ::testing::WithParamInterface<const char*> {};

// The pairing dialog as the host grid draws it: dark Material page, a modal
// dialog with the PIN inside a sentence, a Cancel button.
TEST_P(PinReadingTest, ReadsThePinOffTheDialog)
{
    const std::string pin = GetParam();
    const QByteArray qml = QByteArray(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 1280; height: 600; visible: true
    Material.theme: Material.Dark
    Material.accent: Material.DeepPurple
    Material.background: "#303030"
    Dialog {
        anchors.centerIn: parent
        modal: true; visible: true
        closePolicy: Popup.CloseOnEscape
        standardButtons: Dialog.Cancel
        Label {
            width: 500
            wrapMode: Text.Wrap
            text: "Please enter %1 on your host PC. This dialog will close when pairing is completed.\n\nA second paragraph follows, as in the program's dialog."
        }
    }
}
)").replace("%1", QByteArray::fromStdString(pin));
    auto window = show(qml);
    ASSERT_TRUE(window->started());
    const unsigned long id = x_->windowOf(window->pid(), 60s);
    ASSERT_NE(id, 0u) << window->log();

    // The dialog fades in: read until the sentence is whole.
    std::string read;
    tour::Image shot;
    const bool found = tour::waitUntil(
        [&] {
            shot = x_->grab(id);
            read = tour::readPin(shot, dir_.path().toStdString());
            return !read.empty();
        },
        120s, 200ms);
    if (!found || read != pin) {
        shot.writePpm(dir_.filePath("pin.ppm").toStdString());
    }
    ASSERT_TRUE(found) << "no PIN read; screenshot in " << dir_.filePath("pin.ppm").toStdString();
    EXPECT_EQ(read, pin);
    const tour::Rect dialog = tour::dialogBounds(shot);
    EXPECT_FALSE(dialog.empty());
    EXPECT_LT(dialog.w, shot.width);
}

// Every digit at least once, and a leading zero.
INSTANTIATE_TEST_SUITE_P(Pins, PinReadingTest, ::testing::Values("0478", "1359", "2606"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Pin") + info.param;
                         });

} // namespace

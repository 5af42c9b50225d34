// The program's own main window (qrc:/gui/main.qml, with the program's QML
// registrations and singletons) driven by an SDL virtual pad in this
// process: the navigation the window enables turns the pad's buttons into
// the keys the window acts on.
#include "gui/sdlgamepadkeynavigation.h"
#include "main/qmlregistration.h"
#include "settings/path.h"
#include "settings/streamingpreferences.h"

#include "NavigationTestSupport.h"

#include "../streaming/input/VirtualPad.h"

#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>

#include <SDL.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using gamepadtest::VirtualPad;
using navtest::polled;
using navtest::waitUntil;

QObject* findByText(QObject* root, const QString& text)
{
    for (QObject* child : root->findChildren<QObject*>()) {
        if (child->property("text").toString() == text && child->property("opened").isValid()) {
            return child;
        }
    }
    return nullptr;
}

class MainWindowGamepadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Path::initialize(false);
        // Every server the window's services would reach is a closed port on
        // loopback, and discovery (which sends to every interface) is off.
        QSettings settings;
        settings.setValue("updateserver", "https://127.0.0.1:1");
        settings.setValue("compatserver", "https://127.0.0.1:1");
        settings.setValue("mappingserver", "https://127.0.0.1:1");
        settings.setValue("mdns", false);
        StreamingPreferences::get()->enableMdns = false;
        registerQmlTypes();
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_JOYSTICK), 0) << SDL_GetError();
    }

    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_JOYSTICK); }

    void press(SDL_GameControllerButton button)
    {
        pad->button(button, true);
        ASSERT_TRUE(polled());
        pad->button(button, false);
        ASSERT_TRUE(polled());
    }

    std::unique_ptr<VirtualPad> pad;
};

// B asks to quit from the first page, B again closes the question, the D-pad
// walks the dialog's buttons and A on Yes quits.
TEST_F(MainWindowGamepadTest, PadOpensTheQuitQuestionAndConfirmsIt)
{
    pad = std::make_unique<VirtualPad>(gamepadtest::PadSpec{"Quorvalen Window Pad", 0x1209, 0x0110});

    QQmlEngine engine;
    int quits = 0;
    QObject::connect(&engine, &QQmlEngine::quit, [&quits] { quits++; });
    engine.rootContext()->setContextProperty(QStringLiteral("initialView"), QStringLiteral("qrc:/gui/PcView.qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("runConfigChecks"), false);
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/gui/main.qml")));
    std::unique_ptr<QObject> root(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    auto* window = qobject_cast<QQuickWindow*>(root.get());
    ASSERT_NE(window, nullptr);
    window->requestActivate();
    ASSERT_TRUE(waitUntil([window] { return window->isActive(); })) << "the window never became active";

    // The navigation the window enabled, as the program registers it.
    auto* nav = engine.singletonInstance<SdlGamepadKeyNavigation*>(
        qmlTypeId("SdlGamepadKeyNavigation", 1, 0, "SdlGamepadKeyNavigation"));
    ASSERT_NE(nav, nullptr);
    EXPECT_EQ(nav->getConnectedGamepads(), 1);
    ASSERT_TRUE(polled());

    QObject* question = findByText(root.get(), QStringLiteral("Are you sure you want to quit?"));
    ASSERT_NE(question, nullptr);
    ASSERT_FALSE(question->property("opened").toBool());

    press(SDL_CONTROLLER_BUTTON_B);
    ASSERT_TRUE(waitUntil([question] { return question->property("opened").toBool(); }))
        << "B did not open the quit question";
    press(SDL_CONTROLLER_BUTTON_B);
    ASSERT_TRUE(waitUntil([question] { return !question->property("visible").toBool(); }))
        << "B did not close the quit question";
    EXPECT_EQ(quits, 0);

    press(SDL_CONTROLLER_BUTTON_B);
    ASSERT_TRUE(waitUntil([question] { return question->property("opened").toBool(); }));
    // The D-pad moves the focus between the buttons until it is on Yes.
    QQuickItem* focused = nullptr;
    for (int step = 0; step < 4; step++) {
        focused = window->activeFocusItem();
        if (focused != nullptr && focused->property("text").toString() == QLatin1String("Yes")) {
            break;
        }
        QQuickItem* before = focused;
        press(SDL_CONTROLLER_BUTTON_DPAD_RIGHT);
        ASSERT_TRUE(waitUntil([window, before] { return window->activeFocusItem() != before; }))
            << "the D-pad did not move the focus";
    }
    ASSERT_NE(focused, nullptr);
    ASSERT_EQ(focused->property("text").toString().toStdString(), "Yes");

    press(SDL_CONTROLLER_BUTTON_A);
    ASSERT_TRUE(waitUntil([&quits] { return quits > 0; })) << "A on Yes did not quit";
    EXPECT_EQ(quits, 1);

    root.reset();
    pad.reset();
}

} // namespace

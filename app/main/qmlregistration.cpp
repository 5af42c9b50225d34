/*
 * Makes the program's C++ classes usable from QML documents. registerQmlTypes only records types
 * and provider functions, so nothing is constructed at that point; the engine runs a provider when
 * a document first uses its singleton and keeps the result for its own lifetime. Two models can be
 * created freely by documents, while a session can only be named there and has to come from C++.
 * The computer manager, the gamepad navigation and the preferences singleton all go through
 * StreamingPreferences::get, and the latter is the one object whose ownership is set explicitly.
 */
#include "main/qmlregistration.h"

#include "backend/autoupdatechecker.h"
#include "backend/computermanager.h"
#include "backend/systemproperties.h"
#include "gui/appmodel.h"
#include "gui/computermodel.h"
#include "gui/sdlgamepadkeynavigation.h"
#include "settings/streamingpreferences.h"
#include "streaming/session.h"

#include <QQmlEngine>
#include <QtQml>

QObject* provideComputerManager(QQmlEngine* engine, QJSEngine*)
{
    return new ComputerManager(StreamingPreferences::get(engine));
}

QObject* provideAutoUpdateChecker(QQmlEngine*, QJSEngine*)
{
    return new AutoUpdateChecker(nullptr);
}

QObject* provideSystemProperties(QQmlEngine*, QJSEngine*)
{
    return new SystemProperties();
}

QObject* provideSdlGamepadKeyNavigation(QQmlEngine* engine, QJSEngine*)
{
    return new SdlGamepadKeyNavigation(StreamingPreferences::get(engine));
}

QObject* provideStreamingPreferences(QQmlEngine* engine, QJSEngine*)
{
    StreamingPreferences* preferences = StreamingPreferences::get(engine);
    // Shared with the rest of the program, which still uses it after the
    // engine is gone (the engine would otherwise delete what it was given).
    QQmlEngine::setObjectOwnership(preferences, QQmlEngine::CppOwnership);
    return preferences;
}

void registerQmlTypes()
{
    qmlRegisterType<ComputerModel>("ComputerModel", 1, 0, "ComputerModel");
    qmlRegisterType<AppModel>("AppModel", 1, 0, "AppModel");
    qmlRegisterUncreatableType<Session>("Session", 1, 0, "Session",
                                        QStringLiteral("Session cannot be created from QML"));
    // The provider hands back a plain QObject pointer, so the template argument is what tells QML
    // which properties and methods the singleton has; the two have to name the same class.
    qmlRegisterSingletonType<ComputerManager>("ComputerManager", 1, 0, "ComputerManager", provideComputerManager);
    qmlRegisterSingletonType<AutoUpdateChecker>("AutoUpdateChecker", 1, 0, "AutoUpdateChecker",
                                                provideAutoUpdateChecker);
    qmlRegisterSingletonType<SystemProperties>("SystemProperties", 1, 0, "SystemProperties",
                                               provideSystemProperties);
    qmlRegisterSingletonType<SdlGamepadKeyNavigation>("SdlGamepadKeyNavigation", 1, 0, "SdlGamepadKeyNavigation",
                                                      provideSdlGamepadKeyNavigation);
    qmlRegisterSingletonType<StreamingPreferences>("StreamingPreferences", 1, 0, "StreamingPreferences",
                                                   provideStreamingPreferences);
}

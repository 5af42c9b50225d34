#pragma once

class QJSEngine;
class QObject;
class QQmlEngine;

// The QML types and singletons the pages use, each under a module of its own
// name, version 1.0. The program calls this once before it loads its first
// document; test harnesses that load the real documents call it the same way.
void registerQmlTypes();

// Singleton providers: each gets the engine and returns the instance the
// pages see. The ones that create an object create it without a parent and
// the engine owns it; the shared preferences stay the program's.
QObject* provideComputerManager(QQmlEngine* engine, QJSEngine* scriptEngine);
QObject* provideAutoUpdateChecker(QQmlEngine* engine, QJSEngine* scriptEngine);
QObject* provideSystemProperties(QQmlEngine* engine, QJSEngine* scriptEngine);
QObject* provideSdlGamepadKeyNavigation(QQmlEngine* engine, QJSEngine* scriptEngine);
QObject* provideStreamingPreferences(QQmlEngine* engine, QJSEngine* scriptEngine);

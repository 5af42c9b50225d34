#pragma once

// SIGINT and SIGTERM: the first one interrupts the running stream (SIGTERM
// also ends the program after it) or, with no stream, quits the application;
// one that shows the first did not help ends the process at once with
// status 1. The handler only passes the number to the "Signal Handler"
// thread, which does the work.

// Once, after the application object exists: creates the socket pair,
// starts the thread and installs the handler. False (and the system's
// default action kept) when the socket pair cannot be made.
bool configureSignalHandlers();

// How many signals the thread has acted on so far (for waiting on it).
int signalsHandled();

// The signal whose quit ended the event loop, or 0 when none did (main
// thread, after the loop).
int quittingSignal();

// Main thread, before the application object goes: from now on the signal
// thread no longer touches it (a signal still counts towards the second
// signal's immediate exit).
void releaseApplicationFromSignals();

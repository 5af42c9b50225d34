#pragma once

#include <Quorvalen.h>

#include <QString>

// The query of a launch or resume request: the stream's mode, key and key
// id, audio and gamepad choices, and what the protocol library adds. The
// parameters every request carries (client id, request id) are not in it.
// A vendor host (isGfe) is sent a frame rate of 0 above 60.
QString launchQuery(bool isGfe, int appId, const STREAM_CONFIGURATION& streamConfig, bool sops, bool localAudio,
                    int gamepadMask, bool persistGamepads);

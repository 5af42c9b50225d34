// Interim: no audio until the audio path lands.
#include "session.h"

// The flag keeps this to one SDL reference however often it is called; after a failure the next
// call tries again.
bool Session::initializeAudioSubsystem()
{
    if (!audioSubsystemHeld && SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        audioSubsystemHeld = true;
    }
    return audioSubsystemHeld;
}

void Session::quitAudioSubsystem()
{
    if (audioSubsystemHeld) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        audioSubsystemHeld = false;
    }
}

// With this answer validateLaunch keeps the audio layout and warns that the session has no sound.
bool Session::testAudio(int)
{
    return false;
}

int Session::getAudioRendererCapabilities(int)
{
    return CAPABILITY_ANY_AUDIO_DURATION;
}

int Session::arInit(int, OPUS_MULTISTREAM_CONFIGURATION*, void*, int)
{
    return 0;
}

void Session::arCleanup() {}

void Session::arDecodeAndPlaySample(char*, int) {}

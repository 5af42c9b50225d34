#pragma once

#include "renderer.h"

#include <SDL.h>

// Plays through an SDL audio device fed by queueing. The device is opened and
// closed here; SDL's audio subsystem belongs to the session, which takes it
// and quits it on the main thread around the stream.
class SdlAudioRenderer : public IAudioRenderer
{
public:
    SdlAudioRenderer();
    ~SdlAudioRenderer() override;

    SdlAudioRenderer(const SdlAudioRenderer&) = delete;
    SdlAudioRenderer& operator=(const SdlAudioRenderer&) = delete;

    bool prepareForPlayback(const OPUS_MULTISTREAM_CONFIGURATION* config) override;
    void* getAudioBuffer(int* size) override;
    bool submitAudio(int bytesWritten) override;
    void adjustOpusLayout(OPUS_MULTISTREAM_CONFIGURATION* config) override;
    SampleFormat getAudioBufferFormat() override;

    // Makes the output device refuse layouts of more than this many channels
    // (0: no limit), as a stereo-only device does. SDL converts any layout
    // for the devices it opens, so no such device can be had otherwise.
    static void setDeviceChannelLimit(int channels);

private:
    SDL_AudioDeviceID audioDevice = 0;
    void* audioBuffer = nullptr;
    Uint32 frameSize = 0;
    int frameDurationMs = 0;
};

#include "sdlaud.h"

#include <atomic>

namespace {

// The device holds three frames, so one late wake-up of its thread still
// finds sound queued; short frames get at least 480 samples.
constexpr int kDeviceBufferFrames = 3;
constexpr int kShortFrameSamples = 160;
constexpr int kShortFrameDeviceSamples = 480;

// Latency bounds: frames are dropped while the library holds more than this
// much undelivered audio...
constexpr int kMaxPendingAudioMs = 30;
// ...and a frame waits (1 ms at a time, at most this many times) while the
// device's queue holds this much or more.
constexpr int kMaxQueuedAudioMs = 51;
constexpr int kQueueWaitAttempts = 100;

std::atomic<int> g_DeviceChannelLimit{0};

} // namespace

void SdlAudioRenderer::setDeviceChannelLimit(int channels)
{
    g_DeviceChannelLimit.store(channels);
}

SdlAudioRenderer::SdlAudioRenderer() = default;

SdlAudioRenderer::~SdlAudioRenderer()
{
    if (audioDevice != 0) {
        SDL_PauseAudioDevice(audioDevice, 1);
        SDL_CloseAudioDevice(audioDevice);
    }
    SDL_free(audioBuffer);
}

bool SdlAudioRenderer::prepareForPlayback(const OPUS_MULTISTREAM_CONFIGURATION* config)
{
    // The frame duration below divides by the rate in kHz.
    if (config->sampleRate < 1000 || config->channelCount < 1 || config->channelCount > AUDIO_CONFIG_MAX_CHANNELS ||
        config->samplesPerFrame < 1) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unsupported audio layout: %d Hz, %d channels, %d samples",
                     config->sampleRate, config->channelCount, config->samplesPerFrame);
        return false;
    }

    SDL_AudioSpec want = {};
    want.freq = config->sampleRate;
    want.format = AUDIO_F32SYS;
    want.channels = static_cast<Uint8>(config->channelCount);
    want.samples = static_cast<Uint16>(config->samplesPerFrame < kShortFrameSamples
                                           ? kShortFrameDeviceSamples
                                           : kDeviceBufferFrames * config->samplesPerFrame);
    want.callback = nullptr; // fed by SDL_QueueAudio

    frameDurationMs = config->samplesPerFrame / (config->sampleRate / 1000);
    frameSize = static_cast<Uint32>(config->channelCount) * static_cast<Uint32>(config->samplesPerFrame) *
                sizeof(float);

    const int channelLimit = g_DeviceChannelLimit.load();
    if (channelLimit > 0 && config->channelCount > channelLimit) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open audio device: %s",
                     "the device takes fewer channels");
        return false;
    }

    SDL_AudioSpec have = {};
    audioDevice = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audioDevice == 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to open audio device: %s", SDL_GetError());
        return false;
    }

    audioBuffer = SDL_malloc(frameSize);
    if (audioBuffer == nullptr) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to allocate audio buffer");
        return false;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Desired audio buffer: %u samples (%u bytes)",
                static_cast<unsigned>(want.samples),
                static_cast<unsigned>(want.samples) * static_cast<unsigned>(config->channelCount) *
                    static_cast<unsigned>(sizeof(float)));
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Obtained audio buffer: %u samples (%u bytes)",
                static_cast<unsigned>(have.samples), static_cast<unsigned>(have.size));
    const char* driver = SDL_GetCurrentAudioDriver();
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "SDL audio driver: %s", driver != nullptr ? driver : "");

    SDL_PauseAudioDevice(audioDevice, 0);
    return true;
}

void* SdlAudioRenderer::getAudioBuffer(int*)
{
    return audioBuffer;
}

bool SdlAudioRenderer::submitAudio(int bytesWritten)
{
    if (bytesWritten <= 0) {
        return true;
    }

    // Audio the library still holds is late already: playing this frame
    // would only push the rest further behind.
    if (CsGetPendingAudioDuration() > kMaxPendingAudioMs) {
        return true;
    }

    for (int attempt = 0; attempt < kQueueWaitAttempts; attempt++) {
        if (SDL_GetAudioDeviceStatus(audioDevice) == SDL_AUDIO_STOPPED) {
            // The device is gone (unplugged, or its output failed).
            return false;
        }
        const Uint32 queuedFrames = SDL_GetQueuedAudioSize(audioDevice) / frameSize;
        if (static_cast<int>(queuedFrames) * frameDurationMs < kMaxQueuedAudioMs) {
            break;
        }
        SDL_Delay(1);
    }

    if (SDL_QueueAudio(audioDevice, audioBuffer, static_cast<Uint32>(bytesWritten)) < 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to queue audio sample: %s", SDL_GetError());
        // This runs on the library's thread, whose error text SDL would keep.
        SDL_TLSCleanup();
    }
    return true;
}

void SdlAudioRenderer::adjustOpusLayout(OPUS_MULTISTREAM_CONFIGURATION*)
{
}

IAudioRenderer::SampleFormat SdlAudioRenderer::getAudioBufferFormat()
{
    return SampleF32;
}

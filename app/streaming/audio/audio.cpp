// The session's audio path: the callbacks the protocol library calls with
// each Opus packet, the renderer they play through, and the recovery when the
// output device fails.
#include "streaming/session.h"

#include "renderers/sdlaud.h"

#include <opus/opus_multistream.h>

#include <cctype>
#include <string>

namespace {

// Without a renderer (no device, or it failed) another one is tried once
// every this many packets.
constexpr int kReinitializeInterval = 200;

// testAudio's layout: 5 ms at 48 kHz.
constexpr int kTestSampleRate = 48000;
constexpr int kTestSamplesPerFrame = 240;

// SDL keeps an error text per thread and frees it by itself only for threads
// it started. The callbacks run on the library's threads: after a call that
// may have set an error (opening a device, raising the priority) the text is
// given back, or every stream would leave it behind with the ended thread.
void releaseSdlThreadState()
{
    SDL_TLSCleanup();
}

} // namespace

bool Session::initializeAudioSubsystem()
{
    if (audioSubsystemHeld) {
        return true;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: %s", SDL_GetError());
        return false;
    }
    audioSubsystemHeld = true;
    return true;
}

void Session::quitAudioSubsystem()
{
    if (audioSubsystemHeld) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        audioSubsystemHeld = false;
    }
}

IAudioRenderer* Session::createAudioRenderer(const OPUS_MULTISTREAM_CONFIGURATION* config)
{
    const char* backend = SDL_getenv("QV_AUDIO");
    std::string name = backend != nullptr ? backend : "";
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }

    if (name.empty() || name == "sdl") {
        IAudioRenderer* renderer = new SdlAudioRenderer();
        if (!renderer->prepareForPlayback(config)) {
            delete renderer;
            return nullptr;
        }
        return renderer;
    }

    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Unknown audio backend: %s", backend);
    return nullptr;
}

int Session::getAudioRendererCapabilities(int)
{
    // The library may then choose 5 or 10 ms packets.
    return CAPABILITY_ANY_AUDIO_DURATION;
}

bool Session::testAudio(int audioConfiguration)
{
    OPUS_MULTISTREAM_CONFIGURATION config = {};
    config.sampleRate = kTestSampleRate;
    config.channelCount = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(audioConfiguration);
    config.samplesPerFrame = kTestSamplesPerFrame;

    IAudioRenderer* renderer = createAudioRenderer(&config);
    if (renderer == nullptr) {
        return false;
    }
    delete renderer;
    return true;
}

bool Session::initializeAudioRenderer()
{
    audioRenderer = createAudioRenderer(&receivedOpusConfig);
    if (audioRenderer == nullptr) {
        return false;
    }

    activeOpusConfig = receivedOpusConfig;
    audioRenderer->adjustOpusLayout(&activeOpusConfig);

    int error = OPUS_OK;
    opusDecoder = opus_multistream_decoder_create(activeOpusConfig.sampleRate, activeOpusConfig.channelCount,
                                                  activeOpusConfig.streams, activeOpusConfig.coupledStreams,
                                                  activeOpusConfig.mapping, &error);
    if (opusDecoder == nullptr) {
        delete audioRenderer;
        audioRenderer = nullptr;
        SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Failed to create decoder: %d", error);
        return false;
    }

    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio stream has %d channels", activeOpusConfig.channelCount);
    return true;
}

void Session::destroyAudioPipeline()
{
    delete audioRenderer;
    audioRenderer = nullptr;
    if (opusDecoder != nullptr) {
        opus_multistream_decoder_destroy(opusDecoder);
        opusDecoder = nullptr;
    }
}

int Session::arInit(int, OPUS_MULTISTREAM_CONFIGURATION* opusConfig, void*, int)
{
    ActiveRef session = active();
    if (session && opusConfig != nullptr) {
        session->receivedOpusConfig = *opusConfig;
        // A stream without audio still starts: decoding retries the renderer.
        session->initializeAudioRenderer();
        releaseSdlThreadState();
    }
    return 0;
}

void Session::arCleanup()
{
    ActiveRef session = active();
    if (session) {
        session->destroyAudioPipeline();
    }
}

void Session::arDecodeAndPlaySample(char* sampleData, int sampleLength)
{
    ActiveRef session = active();
    if (session) {
        session->decodeAndPlaySample(sampleData, sampleLength);
    }
}

void Session::decodeAndPlaySample(char* sampleData, int sampleLength)
{
    if (audioSampleCount == 0) {
        if (SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH) != 0) {
            SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Unable to set audio thread to high priority: %s",
                        SDL_GetError());
            releaseSdlThreadState();
        }
    }

    if (dropAudioEndTime != 0) {
        if (!SDL_TICKS_PASSED(SDL_GetTicks(), dropAudioEndTime)) {
            // What arrived while the output was being re-created is stale.
            return;
        }
        dropAudioEndTime = 0;
        SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio drop window has ended");
    }

    audioSampleCount++;

    if (audioMuted.load(std::memory_order_relaxed)) {
        return;
    }

    if (audioRenderer != nullptr) {
        const int bytesPerSample =
            audioRenderer->getAudioBufferFormat() == IAudioRenderer::SampleF32 ? sizeof(float) : sizeof(opus_int16);
        const int bytesPerFrame = activeOpusConfig.channelCount * bytesPerSample;
        int size = activeOpusConfig.samplesPerFrame * bytesPerFrame;
        void* buffer = audioRenderer->getAudioBuffer(&size);
        if (buffer == nullptr) {
            return;
        }

        // A null packet was lost on the network: the decoder conceals it.
        const unsigned char* data = reinterpret_cast<const unsigned char*>(sampleData);
        const opus_int32 length = sampleData != nullptr ? sampleLength : 0;
        const int frameSamples = size / bytesPerFrame;
        int decoded;
        if (audioRenderer->getAudioBufferFormat() == IAudioRenderer::SampleF32) {
            decoded = opus_multistream_decode_float(opusDecoder, data, length, static_cast<float*>(buffer),
                                                    frameSamples, 0);
        }
        else {
            decoded = opus_multistream_decode(opusDecoder, data, length, static_cast<opus_int16*>(buffer),
                                              frameSamples, 0);
        }
        const int bytesWritten = decoded > 0 ? decoded * bytesPerFrame : 0;

        if (audioRenderer->submitAudio(bytesWritten)) {
            return;
        }

        SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "Reinitializing audio renderer after failure");
        destroyAudioPipeline();
    }

    if (audioSampleCount % kReinitializeInterval == 0) {
        const Uint32 startTicks = SDL_GetTicks();
        if (initializeAudioRenderer()) {
            // Packets that queued up meanwhile would only add latency.
            const Uint32 took = SDL_GetTicks() - startTicks;
            dropAudioEndTime = SDL_GetTicks() + took;
            SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "Audio reinitialization took %d ms - starting drop window",
                        static_cast<int>(took));
        }
        releaseSdlThreadState();
    }
}

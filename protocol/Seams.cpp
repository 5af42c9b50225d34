// Internal placeholders for the stream modules that are not built yet. Each
// succeeds without traffic so the connection stages can run end to end; each
// is replaced by its real module. They are not features.
//
// seamFailureForTesting lets the lifecycle tests make a stage fail; it goes
// away with the placeholders.
#include "Internal.h"

int seamFailureForTesting[STAGE_MAX];

namespace {

int seamResult(int stage)
{
    return seamFailureForTesting[stage];
}

} // namespace

int initializeAudioStream(void) { return seamResult(STAGE_AUDIO_STREAM_INITIALIZATION); }
void destroyAudioStream(void) {}

int startAudioStream(void* audioContext, int arFlags)
{
    OPUS_MULTISTREAM_CONFIGURATION config = {};
    config.sampleRate = 48000;
    config.channelCount = CHANNEL_COUNT_FROM_AUDIO_CONFIGURATION(StreamConfig.audioConfiguration);
    int err = AudioCallbacks.init(StreamConfig.audioConfiguration, &config, audioContext, arFlags);
    if (err != 0) {
        return err;
    }
    AudioCallbacks.start();
    err = seamResult(STAGE_AUDIO_STREAM_ESTABLISHMENT);
    if (err != 0) {
        AudioCallbacks.stop();
        AudioCallbacks.cleanup();
    }
    return err;
}

void stopAudioStream(void)
{
    AudioCallbacks.stop();
    AudioCallbacks.cleanup();
}

void notifyAudioPortNegotiationComplete(void) {}

int initializeControlStream(void) { return seamResult(STAGE_CONTROL_STREAM_INITIALIZATION); }
void destroyControlStream(void) {}

int startControlStream(void)
{
    if (ConnectionInterrupted) {
        return -1;
    }
    return seamResult(STAGE_CONTROL_STREAM_ESTABLISHMENT);
}

int stopControlStream(void) { return 0; }

void initializeVideoStream(void) {}
void destroyVideoStream(void) {}

int startVideoStream(void* rendererContext, int drFlags)
{
    int err = VideoCallbacks.setup(NegotiatedVideoFormat, StreamConfig.width, StreamConfig.height,
                                   StreamConfig.fps, rendererContext, drFlags);
    if (err != 0) {
        return err;
    }
    VideoCallbacks.start();
    err = seamResult(STAGE_VIDEO_STREAM_ESTABLISHMENT);
    if (err != 0) {
        VideoCallbacks.stop();
        VideoCallbacks.cleanup();
    }
    return err;
}

void stopVideoStream(void)
{
    VideoCallbacks.stop();
    VideoCallbacks.cleanup();
}

void initializeInputStream(void) {}
void destroyInputStream(void) {}
int startInputStream(void) { return seamResult(STAGE_INPUT_STREAM_ESTABLISHMENT); }
int stopInputStream(void) { return 0; }

int CsSendMouseMoveEvent(short, short) { return 0; }

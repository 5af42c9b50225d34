#pragma once

#include <Quorvalen.h>

// What the session's audio path asks of an output: a buffer to decode one
// packet into, and a place to play it.
class IAudioRenderer
{
public:
    enum SampleFormat {
        SampleS16 = 0, // signed 16-bit samples, 2 bytes each
        SampleF32 = 1, // 32-bit float samples, 4 bytes each
    };

    virtual ~IAudioRenderer() = default;

    // Opens the output for this layout; false means the renderer is unusable
    // and is deleted.
    virtual bool prepareForPlayback(const OPUS_MULTISTREAM_CONFIGURATION* config) = 0;

    // A buffer for one decoded frame. *size holds the bytes wanted on entry
    // and may be lowered; null means drop this packet.
    virtual void* getAudioBuffer(int* size) = 0;

    // Plays what was decoded into the buffer; false means the output failed
    // and the renderer must be replaced.
    virtual bool submitAudio(int bytesWritten) = 0;

    // May rewrite the layout before the decoder is created.
    virtual void adjustOpusLayout(OPUS_MULTISTREAM_CONFIGURATION* config) = 0;

    virtual SampleFormat getAudioBufferFormat() = 0;
};

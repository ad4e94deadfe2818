#pragma once

#include <QAudioDevice>
#include <QAudioFormat>
#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>

class QAudioSink;
class QIODevice;

namespace vantri::speech_out {

// The sound stream of one output device, open for as long as the device is in use: the samples
// of file after file are written into it as they are decoded, so nothing ever starts cold. Its
// positions count frames written since it was opened. Lives on the audio thread: its calls may
// wait on the sound server, so none is ever made on the GUI thread.
class OutputStream {
public:
    // Opens a stream on device (a null device: the system's default output). Returns nullptr when
    // the device is not there or cannot be opened, with the reason in *error.
    static std::unique_ptr<OutputStream> open(const QAudioDevice& device, QString* error);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The device the stream plays on, resolved (never null).
    const QAudioDevice& device() const { return device_; }
    const QAudioFormat& format() const { return format_; }
    int rate() const { return format_.sampleRate(); }
    int channels() const { return format_.channelCount(); }

    // Frames the device takes now without waiting.
    qint64 free_frames();
    // Writes count interleaved float frames (channels() each), scaled by volume, converted to the
    // device's format; count is at most free_frames(). Returns the frames written.
    qint64 write(const float* frames, qint64 count, float volume);
    // Frames written so far: the position right after the last one.
    qint64 written_frames() const { return written_; }
    // Frames the device has played so far, by its own account; never goes back.
    qint64 played_frames();

    // Keeps the stream going while sound up to frame sound_end is still to be heard: a device
    // that waits for a fuller buffer before it starts (a PulseAudio stream may, after running dry) is
    // given silence to start on, but only once all_written says no more of the sound is to come:
    // silence written before the rest of a sentence would be a gap in it. Returns false when the
    // device has taken nothing for OUTPUT_DEAD_MS while sound was waiting: the stream is dead.
    bool keep_going(qint64 sound_end, bool all_written);

    // Idle: the device is released (nothing runs or wakes up) but the stream stays open.
    void suspend();
    bool suspended() const { return suspended_; }

private:
    OutputStream() = default;
    void resume();

    QAudioDevice device_;
    QAudioFormat format_;
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr; // owned by sink_
    QByteArray scratch_;
    qint64 written_ = 0;
    qint64 played_ = 0;
    bool suspended_ = false;
    qint64 progress_at_played_ = -1;
    std::chrono::steady_clock::time_point progress_time_;
};

} // namespace vantri::speech_out

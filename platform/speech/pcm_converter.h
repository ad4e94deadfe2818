#pragma once

#include <QAudioFormat>
#include <QByteArray>

#include <vector>

namespace vantri::speech {

// Turns what a microphone gives (samples in the machine's byte order, as Qt hands them over), in
// whatever format it gives it, into the service's audio: PCM,
// 16 kHz, 16-bit signed, mono. Channels are averaged; other rates are resampled (a moving
// average over the input samples of each output period, then linear interpolation). Stateful:
// feed it the stream piece by piece, in order.
class PcmConverter {
public:
    explicit PcmConverter(const QAudioFormat& input);

    // True when the input is already the service's format and passes through unchanged.
    bool passes_through() const { return pass_through_; }
    // The converted audio of the next piece of input. A trailing partial frame is kept for the next.
    QByteArray convert(const QByteArray& input);

    // The service's own format.
    static QAudioFormat service_format();

private:
    float sample_at(const char* frame, int channel) const;
    void push_mono(float value, QByteArray& out);

    QAudioFormat input_;
    bool pass_through_ = false;
    int frame_bytes_ = 0;
    QByteArray partial_;
    double step_ = 1.0;         // input frames per output sample
    int window_ = 1;            // input frames averaged for each output sample
    std::vector<float> recent_; // the last `window_` mono input samples, a ring
    std::size_t recent_at_ = 0;
    double recent_sum_ = 0.0;
    qint64 frames_in_ = 0;  // input frames seen
    double next_out_ = 0.0; // input position (in frames) of the next output sample
    float previous_ = 0.0f; // the filtered sample before the current one
};

} // namespace vantri::speech

#include "platform/speech/pcm_converter.h"

#include "platform/speech/speech_constants.h"

#include <QtEndian>

#include <cmath>

namespace vantri::speech {

QAudioFormat PcmConverter::service_format() {
    QAudioFormat format;
    format.setSampleRate(SAMPLE_RATE);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

PcmConverter::PcmConverter(const QAudioFormat& input) : input_(input) {
    pass_through_ = input.sampleRate() == SAMPLE_RATE && input.channelCount() == 1 &&
                    input.sampleFormat() == QAudioFormat::Int16;
    frame_bytes_ = qMax(1, input.bytesPerFrame());
    step_ = input.sampleRate() > 0 ? double(input.sampleRate()) / SAMPLE_RATE : 1.0;
    // Downsampling averages the input over one output period, which takes off most of what would
    // fold back into the speech band.
    window_ = qMax(1, int(std::lround(step_)));
    recent_.assign(std::size_t(window_), 0.0f);
}

float PcmConverter::sample_at(const char* frame, int channel) const {
    const char* at = frame + channel * input_.bytesPerSample();
    switch (input_.sampleFormat()) {
    case QAudioFormat::UInt8:
        return (float(static_cast<unsigned char>(*at)) - 128.0f) / 128.0f;
    case QAudioFormat::Int16:
        return float(qFromUnaligned<qint16>(at)) / 32768.0f;
    case QAudioFormat::Int32:
        return float(double(qFromUnaligned<qint32>(at)) / 2147483648.0);
    case QAudioFormat::Float:
        return qFromUnaligned<float>(at);
    case QAudioFormat::Unknown:
    case QAudioFormat::NSampleFormats:
        break;
    }
    return 0.0f;
}

void PcmConverter::push_mono(float value, QByteArray& out) {
    // Moving average over the last window_ input samples.
    recent_sum_ += double(value) - double(recent_[recent_at_]);
    recent_[recent_at_] = value;
    recent_at_ = (recent_at_ + 1) % recent_.size();
    const float filtered = float(recent_sum_ / double(window_));

    // Output samples that fall between the previous input sample and this one, interpolated.
    const double here = double(frames_in_);
    while (next_out_ <= here) {
        const double fraction = next_out_ - (here - 1.0);
        const float mixed = previous_ + float(qBound(0.0, fraction, 1.0)) * (filtered - previous_);
        const long scaled = std::lround(double(qBound(-1.0f, mixed, 1.0f)) * 32767.0);
        char bytes[2];
        qToLittleEndian(qint16(scaled), bytes);
        out.append(bytes, 2);
        next_out_ += step_;
    }
    previous_ = filtered;
    ++frames_in_;
}

QByteArray PcmConverter::convert(const QByteArray& input) {
    if (pass_through_) {
        // Keep whole samples only. (Qt gives samples in the machine's byte order, which is the
        // service's on every machine this runs on.)
        partial_ += input;
        const qsizetype whole = partial_.size() - partial_.size() % 2;
        QByteArray out = partial_.first(whole);
        partial_.remove(0, whole);
        return out;
    }
    partial_ += input;
    const qsizetype frames = partial_.size() / frame_bytes_;
    QByteArray out;
    out.reserve(qsizetype(double(frames) / step_ + 2) * 2);
    const int channels = qMax(1, input_.channelCount());
    for (qsizetype i = 0; i < frames; ++i) {
        const char* frame = partial_.constData() + i * frame_bytes_;
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c)
            sum += sample_at(frame, c);
        push_mono(sum / float(channels), out);
    }
    partial_.remove(0, frames * frame_bytes_);
    return out;
}

} // namespace vantri::speech

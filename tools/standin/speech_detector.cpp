#include "tools/standin/speech_detector.h"

#include <QtEndian>

#include <cmath>

namespace vantri::standin {
namespace {

constexpr qint64 WINDOW_MS = 20;

// 16-bit mono: two bytes a sample.
qint64 bytes_of(int sample_rate, qint64 ms) {
    return ms * sample_rate * 2 / 1000;
}

} // namespace

SpeechDetector::SpeechDetector(int sample_rate, double threshold, int min_ms, int gap_ms, int hypothesis_ms,
                               int silence_ms)
    : window_bytes_(bytes_of(sample_rate, WINDOW_MS)), threshold_(threshold),
      min_bytes_(bytes_of(sample_rate, min_ms)), gap_bytes_(bytes_of(sample_rate, gap_ms)),
      hypothesis_bytes_(bytes_of(sample_rate, hypothesis_ms)),
      silence_bytes_(bytes_of(sample_rate, silence_ms)) {}

QList<SpeechEvent> SpeechDetector::feed(const QByteArray& pcm, qint64 arrived_us) {
    QList<SpeechEvent> events;
    partial_ += pcm;
    qsizetype at = 0;
    for (; at + window_bytes_ <= partial_.size(); at += window_bytes_)
        window(partial_.constData() + at, arrived_us, events);
    partial_.remove(0, at);
    return events;
}

void SpeechDetector::window(const char* data, qint64 arrived_us, QList<SpeechEvent>& events) {
    double sum = 0.0;
    for (qint64 i = 0; i < window_bytes_; i += 2) {
        const double sample = qFromLittleEndian<qint16>(data + i) / 32768.0;
        sum += sample * sample;
    }
    const bool sound = std::sqrt(sum / double(window_bytes_ / 2)) >= threshold_;
    const qint64 start = position_;
    position_ += window_bytes_;

    if (sound) {
        if (!in_stretch_) {
            in_stretch_ = true;
            started_ = false;
            begin_ = start;
        }
        last_sound_end_ = position_;
        last_sound_arrived_us_ = arrived_us;
        if (!started_ && last_sound_end_ - begin_ >= min_bytes_) {
            started_ = true;
            next_hypothesis_ = begin_ + hypothesis_bytes_;
            events.append({SpeechEvent::Kind::Started, begin_, position_, 0});
        }
    }
    if (in_stretch_) {
        if (started_ && position_ >= next_hypothesis_ && position_ - last_sound_end_ < gap_bytes_) {
            next_hypothesis_ += hypothesis_bytes_;
            events.append({SpeechEvent::Kind::Hypothesis, begin_, position_, 0});
        }
        if (position_ - last_sound_end_ >= gap_bytes_) {
            if (started_) {
                events.append({SpeechEvent::Kind::Ended, begin_, last_sound_end_, last_sound_arrived_us_});
                quiet_since_ = last_sound_end_;
            }
            in_stretch_ = false;
            started_ = false;
        }
        return;
    }
    if (silence_bytes_ > 0 && position_ - quiet_since_ >= silence_bytes_) {
        events.append({SpeechEvent::Kind::LongSilence, quiet_since_, position_, 0});
        quiet_since_ = position_;
    }
}

QList<SpeechEvent> SpeechDetector::finish() {
    QList<SpeechEvent> events;
    if (in_stretch_ && started_)
        events.append({SpeechEvent::Kind::Ended, begin_, last_sound_end_, last_sound_arrived_us_});
    in_stretch_ = false;
    started_ = false;
    return events;
}

} // namespace vantri::standin

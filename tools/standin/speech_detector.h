#pragma once

// Finds stretches of speech in a turn's PCM (16-bit, mono, at its sample rate) as it arrives: a 20 ms window
// whose RMS reaches the threshold is sound; sound that lasts at least min_ms is speech; silence of
// gap_ms ends it. Positions are bytes from the start of the turn's audio.

#include <QByteArray>
#include <QList>

namespace vantri::standin {

struct SpeechEvent {
    enum class Kind {
        Started,    // speech began at `begin` (it has lasted min_ms by now)
        Hypothesis, // speech has gone on to `end`
        Ended,      // the stretch [begin, end) is over: gap_ms of silence followed it
        LongSilence // nothing but silence from `begin` to `end` (silence_ms of it)
    };
    Kind kind;
    qint64 begin = 0;
    qint64 end = 0;
    // Ended: when the audio holding the stretch's last sound arrived (microseconds, as fed).
    qint64 last_sound_arrived_us = 0;
};

class SpeechDetector {
public:
    SpeechDetector(int sample_rate, double threshold, int min_ms, int gap_ms, int hypothesis_ms,
                   int silence_ms);

    // The events that this piece of audio completes.
    QList<SpeechEvent> feed(const QByteArray& pcm, qint64 arrived_us);
    // The audio ended: a stretch still open is over now (empty when there is none, or it was
    // too short to be speech).
    QList<SpeechEvent> finish();

    qint64 position() const { return position_; }

private:
    void window(const char* data, qint64 arrived_us, QList<SpeechEvent>& events);

    qint64 window_bytes_;
    double threshold_;
    qint64 min_bytes_, gap_bytes_, hypothesis_bytes_, silence_bytes_;
    QByteArray partial_;  // less than one window
    qint64 position_ = 0; // bytes fed in whole windows
    bool in_stretch_ = false;
    bool started_ = false; // Started was reported for the stretch
    qint64 begin_ = 0;
    qint64 last_sound_end_ = 0;
    qint64 last_sound_arrived_us_ = 0;
    qint64 next_hypothesis_ = 0;
    qint64 quiet_since_ = 0; // end of the last speech (or of the last long silence)
};

} // namespace vantri::standin

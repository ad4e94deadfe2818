#pragma once

#include "sound_analysis.h"

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Listens to what the test sound server plays: records a sink's monitor with parec and tells where
// the sound is. Needs only Qt Core, so whole-program tests use it as well as in-process ones.
namespace vantri::test {

// The null sinks of the test sound server (scripts/common.sh).
inline constexpr char SPEAKERS_SINK[] = "vantri_speakers"; // the default output
inline constexpr char HEADSET_SINK[] = "vantri_headset";

class SinkRecorder {
public:
    static constexpr int RATE = PCM_RATE; // mono, signed 16 bit
    static constexpr int WINDOW_MS = 20;  // the level is the RMS over windows of this length
    static constexpr double DEFAULT_THRESHOLD = SOUND_THRESHOLD;

    // Records sink on the test sound server, or on the server at pulse_server when one is given.
    explicit SinkRecorder(QString sink, QString pulse_server = QString());
    ~SinkRecorder();
    SinkRecorder(const SinkRecorder&) = delete;
    SinkRecorder& operator=(const SinkRecorder&) = delete;

    // Starts recording and waits until audio flows (parec takes a second or two to get going), so
    // that everything played after this returns true is recorded.
    bool start(int timeout_ms = 15000);
    void stop();
    QString error_text() const { return error_; }

    // The length of what has been recorded so far: a position for "from now on" in the recording.
    qint64 recorded_ms() const;
    // From now on the analyses below look only at what is recorded after this point (times are
    // still counted from the start), so one recording serves case after case.
    void mark();
    // The sound segments recorded so far (times since the recording began). Gaps shorter than
    // bridge_ms are closed (speech pauses between words), so one utterance is one segment.
    QList<SoundSegment> segments(int bridge_ms = 0, double threshold = DEFAULT_THRESHOLD,
                                 int window_ms = WINDOW_MS) const;
    // How long the level was above the threshold, in all, or from the position from_ms on.
    qint64 sound_ms(qint64 from_ms = 0, double threshold = DEFAULT_THRESHOLD) const;
    // The highest absolute sample, full scale 1.0.
    double peak() const;
    // The segments as text, for failure messages.
    QString describe(int bridge_ms = 0) const;

    // The samples from the mark on.
    QByteArray samples() const;

private:
    QString sink_;
    QString pulse_server_;
    qint64 mark_ms_ = 0;
    QTemporaryDir dir_;
    QString file_;
    std::unique_ptr<QProcess> process_;
    QString error_;
};

} // namespace vantri::test

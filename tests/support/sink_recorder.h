#pragma once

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

// A stretch of the recording whose level stays above the threshold; times in ms since the
// recording began.
struct SoundSegment {
    qint64 begin_ms = 0;
    qint64 end_ms = 0;
    qint64 length_ms() const { return end_ms - begin_ms; }
};

class SinkRecorder {
public:
    static constexpr int RATE = 16000;   // mono, signed 16 bit
    static constexpr int WINDOW_MS = 20; // the level is the RMS over windows of this length
    // RMS with full scale 1.0: about -40 dBFS, far above the silence of a null sink (zero) and far
    // below any speech or tone played at a usable volume.
    static constexpr double DEFAULT_THRESHOLD = 0.01;

    explicit SinkRecorder(QString sink);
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
    // The sound segments recorded so far. Gaps shorter than bridge_ms are closed (speech pauses
    // between words), so one utterance is one segment.
    QList<SoundSegment> segments(int bridge_ms = 0, double threshold = DEFAULT_THRESHOLD) const;
    // How long the level was above the threshold, in all, or from the position from_ms on.
    qint64 sound_ms(qint64 from_ms = 0, double threshold = DEFAULT_THRESHOLD) const;
    // The highest absolute sample, full scale 1.0.
    double peak() const;
    // The segments as text, for failure messages.
    QString describe(int bridge_ms = 0) const;

private:
    // The samples from the mark on.
    QByteArray samples() const;
    // The level of each window from the mark on.
    QList<double> window_levels() const;

    QString sink_;
    qint64 mark_ms_ = 0;
    QTemporaryDir dir_;
    QString file_;
    std::unique_ptr<QProcess> process_;
    QString error_;
};

} // namespace vantri::test

#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// Speaks into the test sound server's virtual microphone: speech made with espeak-ng, played into
// the sink behind it (scripts/common.sh). Suites that use it hold the CTest resource lock "audio".
namespace vantri::test {

inline constexpr char MIC_FEED_SINK[] = "vantri_mic_feed";
// The virtual microphone, the default input, as Qt Multimedia describes it.
inline constexpr char MICROPHONE_DESCRIPTION[] = "Vantri Test Microphone";

// How many streams the process reads from a microphone of the test sound server right now.
int microphone_streams(qint64 pid);
// How many threads of this process carry the name (as the system shows it, /proc/self/task/*/comm).
int threads_named(const QString& name);

class MicFeed {
public:
    MicFeed();
    ~MicFeed();
    MicFeed(const MicFeed&) = delete;
    MicFeed& operator=(const MicFeed&) = delete;

    // The text spoken by espeak-ng, as a WAV file in a folder of the feed's own; empty on failure.
    QString speech_file(const QString& text, QString* error = nullptr);
    // The length of a WAV file's sound.
    static qint64 duration_ms(const QString& wav);

    // Plays the file into the microphone and returns once it has all been played.
    bool play(const QString& wav, QString* error = nullptr);
    // speech_file, then play.
    bool say(const QString& text, QString* error = nullptr);
    // Starts playing and returns at once; wait_until_played waits for the end.
    bool start(const QString& wav, QString* error = nullptr);
    bool wait_until_played(int timeout_ms, QString* error = nullptr);

private:
    QTemporaryDir dir_;
    int serial_ = 0;
    std::unique_ptr<QProcess> player_;
};

} // namespace vantri::test

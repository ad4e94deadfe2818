#pragma once

// Real MP3 audio of a text, for the synthesis stand-ins: espeak-ng speaks it into a WAV file, lame
// encodes that as constant-bit-rate mono MP3 with no info tag (a plain run of MPEG audio frames,
// as the read-aloud service streams). Results are cached by text, voice and format.

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QThreadPool;

namespace vantri::standin {

struct Mp3Format {
    int sample_rate_hz = 24000;
    int kbps = 48;
};

// Blocking; thread-safe. `espeak_voice` is an espeak-ng voice such as "en-us+m3".
std::optional<QByteArray> synthesize_mp3(const QString& text, const QString& espeak_voice, Mp3Format format,
                                         QString* error);

// Runs synthesize_mp3 on worker threads and hands the result back on the thread this object lives
// in. Pending results are dropped when it is destroyed (it waits for running jobs first).
class Mp3Worker : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(std::optional<QByteArray> mp3, const QString& error)>;

    explicit Mp3Worker(QObject* parent = nullptr);
    ~Mp3Worker() override;

    void synthesize(const QString& text, const QString& espeak_voice, Mp3Format format, Done done);

private:
    QThreadPool* pool_;
};

} // namespace vantri::standin

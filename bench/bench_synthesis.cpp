// Synthesis: from a request put on the queue to the worker's file_ready, on the Edge path and on
// the ElevenLabs path, against the in-process stand-ins with no added delay. Beside it, the time
// the stand-in itself takes to make the MP3 (espeak-ng and lame), and the same request once the
// stand-in has that audio cached: that last figure is the client's own share.

#include "app/log.h"
#include "bench_support.h"
#include "platform/http/blocking_http.h"
#include "speech_out/tts_worker.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/mp3_synth.h"
#include "tools/standin/standin_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <condition_variable>
#include <cstdio>
#include <mutex>

using namespace vantri;
using namespace vantri::bench;
using namespace vantri::speech_out;

namespace {

constexpr int SENTENCE_LENGTH = 200;
constexpr int DEFAULT_RUNS = 7;
constexpr int FILE_READY_TIMEOUT_MS = 30000;

constexpr char EDGE_VOICE[] = "en-US-BrianMultilingualNeural";
constexpr char ELEVEN_VOICE_ID[] = "Qv3hCarterMtnKing8Xz"; // Carter, in the stand-in's catalogue
// The audio forms the stand-ins make for these clients: Edge's fixed output format, and the
// ElevenLabs default (the client names none).
constexpr standin::Mp3Format EDGE_FORMAT{24000, 48};
constexpr standin::Mp3Format ELEVEN_FORMAT{44100, 128};

// The moment and the path of every file_ready, taken on the worker's thread.
class Announcements {
public:
    void add(const QString& path) {
        {
            std::lock_guard lock(mutex_);
            paths_ << path;
            last_ms_ = now_ms();
        }
        changed_.notify_all();
    }
    // The time of the count-th announcement, or nothing on time-out.
    std::optional<double> wait_for(int count, int timeout_ms) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return paths_.size() >= count; }))
            return std::nullopt;
        return last_ms_;
    }
    QString last() {
        std::lock_guard lock(mutex_);
        return paths_.value(paths_.size() - 1);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QStringList paths_;
    double last_ms_ = 0;
};

struct Path {
    QString name; // in the figure names
    QString service;
    QString voice;
    QString espeak_voice;
    standin::Mp3Format format;
};

class SynthesisBench {
public:
    SynthesisBench(RequestQueue& queue, AudioFileRegistry& files, Announcements& announced)
        : queue_(queue), files_(files), announced_(announced) {}

    // Puts one request on the queue; the milliseconds until its file was announced.
    std::optional<double> request(const Path& path, const QString& text) {
        const double start = now_ms();
        queue_.put(SpeechRequest{text, path.voice, QStringLiteral("+0%"), path.service});
        const std::optional<double> ready = announced_.wait_for(++expected_, FILE_READY_TIMEOUT_MS);
        if (!ready) {
            std::fprintf(stderr, "no file_ready for a %s request\n", qPrintable(path.service));
            --expected_; // a failed request is announced never
            return std::nullopt;
        }
        // Nothing plays the files here: give the name back and the disk space too.
        const QString file = announced_.last();
        QFile::remove(file);
        files_.release(file);
        return *ready - start;
    }

    void run(const Path& path, int runs) {
        Samples fresh, cached, making;
        // The first request of a path also opens connections and starts threads: not counted.
        request(path, sentence(serial_++, SENTENCE_LENGTH));
        for (int i = 0; i < runs; ++i) {
            if (const auto ms = request(path, sentence(serial_++, SENTENCE_LENGTH)))
                fresh.add(*ms);
            // The stand-in's own making of a new sentence, which leaves it cached, then the
            // request for it: everything but the audio making.
            const QString text = sentence(serial_++, SENTENCE_LENGTH);
            QString error;
            const double start = now_ms();
            if (standin::synthesize_mp3(text, path.espeak_voice, path.format, &error))
                making.add(now_ms() - start);
            if (const auto ms = request(path, text))
                cached.add(*ms);
        }
        report(QStringLiteral("synthesis.%1.queue_to_file_ready").arg(path.name), fresh,
               QStringLiteral("ms"));
        report(QStringLiteral("synthesis.%1.standin_mp3_making").arg(path.name), making,
               QStringLiteral("ms"));
        report(QStringLiteral("synthesis.%1.queue_to_file_ready_audio_cached").arg(path.name), cached,
               QStringLiteral("ms"));
    }

private:
    RequestQueue& queue_;
    AudioFileRegistry& files_;
    Announcements& announced_;
    int expected_ = 0;
    int serial_ = 1000;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    QDir(work.path()).mkpath(QStringLiteral("log"));
    log::open_file(QDir(work.path()).filePath(QStringLiteral("log")));

    standin::Settings settings;
    settings.eleven_chunk_delay_ms = 0;
    standin::StandinServer server(settings);
    if (!server.start_in_thread()) {
        report_missing(QStringLiteral("synthesis"), server.error_text());
        return 1;
    }
    qputenv("VANTRI_EDGE_TTS_BASE", server.edge_tts_base().toEncoded());
    qputenv("VANTRI_ELEVENLABS_API_BASE", server.elevenlabs_api_base().toEncoded());

    const standin::EdgeVoice* edge_voice = standin::find_edge_voice(QString::fromLatin1(EDGE_VOICE));
    const standin::ElevenVoice* eleven_voice =
        standin::find_eleven_voice(QString::fromLatin1(ELEVEN_VOICE_ID));
    if (!edge_voice || !eleven_voice) {
        report_missing(QStringLiteral("synthesis"), QStringLiteral("the stand-in has no such voice"));
        return 1;
    }

    RequestQueue queue;
    AudioFileRegistry files;
    Announcements announced;
    TTSWorker worker(queue, QDir(work.path()).filePath(QStringLiteral("audio/tts_{n}.mp3")),
                     QString::fromLatin1(standin::DEMO_ELEVEN_KEY),
                     QString::fromLatin1(standin::DEMO_AZURE_KEY),
                     QString::fromLatin1(standin::DEMO_AZURE_REGION), files);
    QObject::connect(
        &worker, &TTSWorker::file_ready, &worker, [&](const QString& path) { announced.add(path); },
        Qt::DirectConnection);
    worker.start();

    const int runs = repetitions(DEFAULT_RUNS);
    SynthesisBench bench(queue, files, announced);
    bench.run(Path{QStringLiteral("edge"), QStringLiteral("Azure"), QString::fromLatin1(EDGE_VOICE),
                   edge_voice->espeak_voice, EDGE_FORMAT},
              runs);
    bench.run(Path{QStringLiteral("elevenlabs"), QStringLiteral("ElevenLabs"),
                   QString::fromLatin1(ELEVEN_VOICE_ID), eleven_voice->espeak_voice, ELEVEN_FORMAT},
              runs);

    worker.stop();
    worker.wait();
    http::BlockingHttp::shutdown();
    server.stop();
    log::shutdown();
    return 0;
}

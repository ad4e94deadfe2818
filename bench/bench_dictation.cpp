// Dictation: (1) from the end of a stretch of speech at the microphone to its phrase in the input
// line, with the stand-in's own decision time taken off; (2) the program's CPU while the
// microphone is on in a silent room.
//
// (1) runs the overlay in this process against the in-process stand-in, so that one clock times
// everything: a parec of the virtual microphone (its own lag is about 10 ms) tells when the speech
// ended there; the stand-in records when the audio holding the last sound arrived and when it sent
// the phrase (the time it waited for the silence that ends a stretch is its own); the input line's
// change is seen here. Ours = end -> input line, minus the stand-in's wait; of that, the wait for
// the 100 ms piece that holds the end of the speech to fill is the protocol's, and is also shown
// taken off.
// (2) runs the whole program against the stand-in process and reads its CPU time from /proc:
// with the microphone off, then on, with nothing played into the microphone.

#include "bench_desktop.h"
#include "bench_support.h"
#include "mic_feed.h"

#include "config/config_file.h"
#include "speech_in/azure_stt_worker.h"
#include "speech_out/tts_worker.h"
#include "tools/standin/standin_server.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <unistd.h>

using namespace vantri;
using namespace vantri::bench;
using namespace std::chrono_literals;

namespace {

constexpr int DEFAULT_RUNS = 8;
constexpr int QUIET_BEFORE_MS = 800; // the microphone is silent this long before each run
constexpr int CPU_SECONDS = 15;
constexpr int SETTLE_MS = 3000;
// The microphone button's place in the 400 x 180 window.
constexpr int MIC_X = 38, MIC_Y = 160;

const char* const SENTENCES[] = {
    "The weather is lovely today.",
    "Could you pass me the salt, please?",
    "We will meet again at seven.",
    "This is a slightly longer sentence to dictate into the window.",
};

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    return QTest::qWaitFor(done, timeout_ms);
}

void latency(Samples& total, Samples& decision, Samples& ours, Samples& capture, Samples& delivery,
             Samples& pieces, QString* error) {
    standin::StandinServer server;
    if (!server.start_in_thread()) {
        *error = QStringLiteral("the stand-in did not start");
        return;
    }
    QTemporaryDir home;
    qputenv("VANTRI_EDGE_TTS_BASE", server.edge_tts_base().toEncoded());
    qputenv("VANTRI_ELEVENLABS_API_BASE", server.elevenlabs_api_base().toEncoded());
    qputenv("VANTRI_SPEECH_ENDPOINT", server.speech_endpoint().toEncoded());
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    config::set_config_path(home.filePath(QStringLiteral(".vantri_config.json")));

    test::MicFeed feed;
    QStringList wavs;
    for (const char* text : SENTENCES)
        wavs << feed.speech_file(QLatin1String(text), error);
    if (wavs.contains(QString()))
        return;
    MicWatch watch;
    if (!watch.start()) {
        *error = QStringLiteral("parec did not start");
        return;
    }

    const QString key = QLatin1String(standin::DEMO_AZURE_KEY);
    ui::VoiceBotOverlay overlay(QJsonObject{{QStringLiteral("azure_key"), key}},
                                {key, QStringLiteral("eastus"), QString()},
                                home.filePath(QStringLiteral("tts_{n}.mp3")), QStringLiteral("demo-token"));
    overlay.tts_worker->stop(); // nothing is spoken here
    overlay.tts_worker->wait();
    overlay.show();
    std::atomic<qint64> input_changed_us{0};
    QObject::connect(overlay.input, &QLineEdit::textChanged, [&](const QString& text) {
        if (!text.isEmpty())
            input_changed_us = standin::now_us();
    });
    overlay.mic_btn->click();
    if (!overlay.stt() || !wait_until([&] { return watch.flowing(); }, 15000) ||
        !server.speech().wait_for(
            [](const QList<standin::SpeechFrame>& frames) {
                for (const auto& f : frames)
                    if (f.from_client && f.kind == standin::SpeechFrame::Kind::Binary &&
                        f.content_type.isEmpty() && !f.body.isEmpty())
                        return true;
                return false;
            },
            15000)) {
        *error = QStringLiteral("dictation did not start");
        return;
    }

    const int runs = repetitions(DEFAULT_RUNS);
    for (int i = 0; i < runs; ++i) {
        wait_until([&] { return standin::now_us() - watch.last_sound_us() > QUIET_BEFORE_MS * 1000; }, 10000);
        overlay.input->clear();
        input_changed_us = 0;
        const qsizetype phrases_before = [&] {
            qsizetype n = 0;
            for (const auto& f : server.speech().frames())
                n += f.path == "speech.phrase";
            return n;
        }();
        QString play_error;
        if (!feed.play(wavs[i % wavs.size()], &play_error) ||
            !wait_until([&] { return input_changed_us != 0; }, 15000)) {
            std::fprintf(stderr, "run %d: no phrase (%s)\n", i, qPrintable(play_error));
            continue;
        }
        const qint64 end_us = watch.last_sound_us();
        standin::SpeechFrame phrase;
        qsizetype seen = 0;
        for (const auto& f : server.speech().frames())
            if (f.path == "speech.phrase" && ++seen > phrases_before)
                phrase = f;
        if (!phrase.speech_end_arrived_us) {
            std::fprintf(stderr, "run %d: no phrase in the stand-in's record\n", i);
            continue;
        }
        const double total_ms = (input_changed_us - end_us) / 1000.0;
        const double decision_ms = (phrase.time_us - phrase.speech_end_arrived_us) / 1000.0;
        // The audio goes out in 100 ms pieces: the one that holds the end of the speech leaves only
        // once it is full. How long that took follows from where in it the speech ended (the
        // phrase's end, in 100-ns ticks of the turn, whose pieces start at 0).
        const QJsonObject body = QJsonDocument::fromJson(phrase.body).object();
        const qint64 end_bytes = qint64(body.value(QStringLiteral("Offset")).toDouble() +
                                        body.value(QStringLiteral("Duration")).toDouble()) *
                                 32000 / 10'000'000;
        const qint64 piece_end = (end_bytes + 3199) / 3200 * 3200;
        total.add(total_ms);
        decision.add(decision_ms);
        ours.add(total_ms - decision_ms);
        pieces.add(total_ms - decision_ms - (piece_end - end_bytes) / 32.0);
        capture.add((phrase.speech_end_arrived_us - end_us) / 1000.0);
        delivery.add((input_changed_us - phrase.time_us) / 1000.0);
    }
    overlay.mic_btn->click();
    overlay.close();
    watch.shut();
}

void cpu(double* off_percent, double* on_percent, QString* error) {
    test::StandinProcess standin;
    if (!standin.start()) {
        *error = QStringLiteral("the stand-in did not start");
        return;
    }
    QTemporaryDir cache;
    test::ProgramRun run;
    if (!prepare_program_run(run, standin, cache.path(), error))
        return;
    run.start();
    WindowWatch windows;
    const auto window = windows.wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 20000);
    if (!window) {
        *error = QStringLiteral("no window");
        return;
    }
    const qint64 pid = run.process().processId();
    QThread::msleep(SETTLE_MS);
    const auto measure = [&] {
        const double before = cpu_seconds(pid);
        QThread::sleep(CPU_SECONDS);
        return (cpu_seconds(pid) - before) / CPU_SECONDS * 100.0;
    };
    *off_percent = measure();
    if (!xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window->id),
                  QString::number(MIC_X), QString::number(MIC_Y), QStringLiteral("click"),
                  QStringLiteral("1")},
                 error))
        return;
    if (!wait_until([&] { return run.log_text().contains(QStringLiteral("Azure STT: session started")); },
                    20000)) {
        *error = QStringLiteral("dictation did not start");
        return;
    }
    QThread::msleep(SETTLE_MS);
    *on_percent = measure();
    test::request_close(window->id);
    run.wait_for_exit(15000);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString figure = QStringLiteral("dictation");
    if (test::build_dir().isEmpty()) {
        report_missing(figure, QStringLiteral("VANTRI_BUILD_DIR is not set (run scripts/bench)"));
        return 1;
    }
    Samples total, decision, ours, capture, delivery, pieces;
    QString error;
    latency(total, decision, ours, capture, delivery, pieces, &error);
    const QString ms = QStringLiteral("ms");
    if (ours.empty()) {
        report_missing(figure + QStringLiteral(".end_of_speech_to_input_line"), error);
    } else {
        report(figure + QStringLiteral(".end_of_speech_to_input_line"), total, ms);
        report(figure + QStringLiteral(".standin_decision"), decision, ms);
        report(figure + QStringLiteral(".ours"), ours, ms);
        report(figure + QStringLiteral(".ours_capture_to_standin"), capture, ms);
        report(figure + QStringLiteral(".ours_phrase_to_input_line"), delivery, ms);
        report(figure + QStringLiteral(".ours_beyond_the_100ms_pieces"), pieces, ms);
        report_value(figure + QStringLiteral(".ours_median"), ours.median(), ms,
                     QStringLiteral("end to input line minus the stand-in's wait; goal < 50"));
    }
    double off = -1, on = -1;
    error.clear();
    cpu(&off, &on, &error);
    const QString percent = QStringLiteral("% of a core");
    if (off < 0 || on < 0) {
        report_missing(figure + QStringLiteral(".cpu_microphone_on"), error);
        return 1;
    }
    report_value(figure + QStringLiteral(".cpu_microphone_off"), off, percent);
    report_value(figure + QStringLiteral(".cpu_microphone_on"), on, percent, QStringLiteral("a silent room"));
    report_value(figure + QStringLiteral(".cpu_client"), on - off, percent,
                 QStringLiteral("on minus off; goal < 2"));
    return ours.empty() ? 1 : 0;
}

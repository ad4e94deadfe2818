// Enter to first sound: the whole program on the X server against the stand-in process; a
// sentence is typed into it with xdotool, Return is pressed, and the default sink is watched for
// the first sound. The yardstick is the bare player (vantri-bench-bare) playing the very same MP3
// file, timed from its play() to the first sound.
//
// The stand-in's own synthesis is taken off by having it make each sentence's audio before the
// program asks for it (it caches by text): the MP3 that this fetch brings back is the bare
// player's file. The time that making took is measured beside it, in this process.

#include "bench_desktop.h"
#include "bench_support.h"
#include "platform/edge/edge_tts_client.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/mp3_synth.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int DEFAULT_RUNS = 5;
constexpr int SENTENCE_LENGTH = 60;
constexpr char EDGE_VOICE[] = "en-US-BrianMultilingualNeural"; // the overlay's default voice
constexpr char RATE[] = "+0%";
constexpr standin::Mp3Format EDGE_FORMAT{24000, 48};
constexpr char PROGRAM_TITLE[] = "Vantri";
constexpr char BARE_TITLE[] = "Vantri Bench Bare";
constexpr char SPEAKERS_SINK[] = "vantri_speakers";

constexpr int WINDOW_TIMEOUT_MS = 20000;
constexpr int SOUND_TIMEOUT_MS = 15000;
// After its window shows, each program is left alone this long before it is asked to play.
constexpr int SETTLE_MS = 500;
// The sink must have been silent this long before a measurement starts.
constexpr int QUIET_MS = 200;

struct Measured {
    double to_sound_ms = 0;
    double to_file_ms = -1; // the whole program only: Enter to the audio file's last write
};

class EnterToSound {
public:
    EnterToSound(test::StandinProcess& standin, SoundWatch& watch, const QString& cache_dir)
        : standin_(standin), watch_(watch), cache_dir_(cache_dir) {}

    // Both X connections are open.
    bool ready() const { return return_key_.ready() && windows_.ready(); }

    std::optional<Measured> program(const QString& text, QString* error) {
        test::ProgramRun run;
        if (!prepare_program_run(run, standin_, cache_dir_, error))
            return std::nullopt;
        run.start();
        const auto window = windows_.wait_for_window(QString::fromLatin1(PROGRAM_TITLE),
                                                     run.process().processId(), WINDOW_TIMEOUT_MS);
        if (!window) {
            *error = QStringLiteral("no window: %1").arg(run.standard_error().right(400));
            return std::nullopt;
        }
        QThread::msleep(SETTLE_MS);
        const QString id = QString::number(window->id);
        if (!xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}, error) ||
            !xdotool({QStringLiteral("type"), QStringLiteral("--"), text}, error))
            return std::nullopt;
        QThread::msleep(SETTLE_MS / 2);
        if (!watch_.wait_for_silence(QUIET_MS, SOUND_TIMEOUT_MS)) {
            *error = QStringLiteral("the sink never fell silent");
            return std::nullopt;
        }
        const double mark = watch_.position_ms();
        const qint64 pressed_wall_ms = QDateTime::currentMSecsSinceEpoch();
        return_key_.press();
        const std::optional<double> sound = watch_.wait_for_sound(mark, SOUND_TIMEOUT_MS);
        if (!sound) {
            *error = QStringLiteral("no sound after Return: %1").arg(run.log_text().right(400));
            return std::nullopt;
        }
        Measured measured{*sound - mark};
        const QFileInfoList files =
            QDir(run.audio_dir()).entryInfoList({QStringLiteral("tts_*.mp3")}, QDir::Files);
        if (!files.isEmpty())
            measured.to_file_ms =
                static_cast<double>(files.first().lastModified().toMSecsSinceEpoch() - pressed_wall_ms);
        run.process().kill();
        run.process().waitForFinished(5000);
        return measured;
    }

    std::optional<Measured> bare(const QString& mp3_path, QString* error) {
        test::ProgramRun run;
        share_cache(run, cache_dir_);
        run.start(bench_program(QStringLiteral("vantri-bench-bare")));
        const auto window = windows_.wait_for_window(QString::fromLatin1(BARE_TITLE),
                                                     run.process().processId(), WINDOW_TIMEOUT_MS);
        if (!window) {
            *error = QStringLiteral("no bare window: %1").arg(run.standard_error().right(400));
            return std::nullopt;
        }
        QThread::msleep(SETTLE_MS);
        if (!watch_.wait_for_silence(QUIET_MS, SOUND_TIMEOUT_MS)) {
            *error = QStringLiteral("the sink never fell silent");
            return std::nullopt;
        }
        const double mark = watch_.position_ms();
        const double mark_clock = now_ms();
        run.process().write(QFile::encodeName(mp3_path) + '\n');
        run.process().waitForBytesWritten(1000);
        const std::optional<double> sound = watch_.wait_for_sound(mark, SOUND_TIMEOUT_MS);
        if (!sound) {
            *error = QStringLiteral("the bare player made no sound");
            return std::nullopt;
        }
        // "play <us>": when play() was called, on the same steady clock as ours.
        run.process().waitForReadyRead(1000);
        const QByteArray line = run.process().readAllStandardOutput().trimmed();
        if (!line.startsWith("play ")) {
            *error = QStringLiteral("the bare player did not say when it played");
            return std::nullopt;
        }
        const double played_clock = line.mid(5).toDouble() / 1000.0;
        run.process().kill();
        run.process().waitForFinished(5000);
        return Measured{mark_clock + (*sound - mark) - played_clock};
    }

private:
    test::StandinProcess& standin_;
    SoundWatch& watch_;
    QString cache_dir_;
    ReturnKey return_key_;
    WindowWatch windows_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString figure = QStringLiteral("enter_to_sound");
    QString error;
    if (test::build_dir().isEmpty()) {
        report_missing(figure, QStringLiteral("VANTRI_BUILD_DIR is not set (run scripts/bench)"));
        return 1;
    }
    SoundWatch watch(QString::fromLatin1(SPEAKERS_SINK));
    if (!watch.start(&error)) {
        report_missing(figure, error);
        return 1;
    }
    test::StandinProcess standin;
    if (!standin.start()) {
        report_missing(figure, QStringLiteral("the stand-in did not start"));
        return 1;
    }
    const standin::EdgeVoice* voice = standin::find_edge_voice(QString::fromLatin1(EDGE_VOICE));
    if (!voice) {
        report_missing(figure, QStringLiteral("the stand-in has no such voice"));
        return 1;
    }
    const edge::EdgeTtsClient client(edge::Endpoints::from_base(QUrl(standin.base_url())));
    QTemporaryDir work;
    QTemporaryDir cache;
    EnterToSound bench(standin, watch, cache.path());
    if (!bench.ready()) {
        report_missing(figure, QStringLiteral("cannot open the X display"));
        return 1;
    }

    Samples making, program, to_file, bare;
    const int runs = repetitions(DEFAULT_RUNS);
    for (int i = 0; i < runs; ++i) {
        const QString text = sentence(500 + i, SENTENCE_LENGTH);
        const double start = now_ms();
        if (standin::synthesize_mp3(text, voice->espeak_voice, EDGE_FORMAT, &error))
            making.add(now_ms() - start);
        const QString mp3 = QDir(work.path()).filePath(QStringLiteral("sentence_%1.mp3").arg(i));
        Failure failure;
        if (!client.synthesize(text, QString::fromLatin1(EDGE_VOICE), QString::fromLatin1(RATE), mp3,
                               &failure)) {
            report_missing(figure, failure.plain());
            return 1;
        }
        if (const auto measured = bench.program(text, &error)) {
            program.add(measured->to_sound_ms);
            if (measured->to_file_ms >= 0)
                to_file.add(measured->to_file_ms);
        } else {
            std::fprintf(stderr, "program run %d: %s\n", i, qPrintable(error));
        }
        if (const auto measured = bench.bare(mp3, &error))
            bare.add(measured->to_sound_ms);
        else
            std::fprintf(stderr, "bare run %d: %s\n", i, qPrintable(error));
    }
    report(figure + QStringLiteral(".standin_mp3_making"), making, QStringLiteral("ms"));
    report(figure + QStringLiteral(".program_enter_to_first_sound"), program, QStringLiteral("ms"));
    report(figure + QStringLiteral(".program_enter_to_file_written"), to_file, QStringLiteral("ms"));
    report(figure + QStringLiteral(".bare_play_to_first_sound"), bare, QStringLiteral("ms"));
    if (!program.empty() && !bare.empty())
        report_value(figure + QStringLiteral(".ratio"), program.median() / bare.median(), QStringLiteral("x"),
                     QStringLiteral("program / bare, medians, stand-in synthesis taken off; goal <= 1.2"));
    return 0;
}

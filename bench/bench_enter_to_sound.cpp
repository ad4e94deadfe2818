// Enter to first sound: the whole program on the X server against the stand-in process; a
// sentence is typed into it with xdotool, Return is pressed, and the default sink is watched for
// the first sound. The yardstick is the bare player (vantri-bench-bare) playing the very same MP3
// file, timed from its play() to the first sound.
//
// The gap between two queued sentences: in the same run two more sentences are typed at once, the
// second while the first plays, and the sink shows how long it is silent from the end of the one
// to the start of the other. The bare player plays the same two files the way a program queues
// them with it (the next one from the end of medium of the one before). Part of that silence is
// in the files themselves (the voice's pause after a sentence and before the next); it is
// measured from the files and given beside.
//
// The stand-in's own synthesis is taken off by having it make each sentence's audio before the
// program asks for it (it caches by text): the MP3 that this fetch brings back is the bare
// player's file. The time that making took is measured beside it, in this process.

#include "bench_desktop.h"
#include "bench_support.h"
#include "platform/edge/edge_tts_client.h"
#include "sound_analysis.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/mp3_synth.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <optional>
#include <utility>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int DEFAULT_RUNS = 5;
constexpr int SENTENCE_LENGTH = 60;
// The first of the two queued sentences lasts long enough for the second to be typed meanwhile.
constexpr int QUEUED_FIRST_LENGTH = 120;
constexpr int QUEUED_SECOND_LENGTH = 40;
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
// The sink must have been silent this long before a measurement starts...
constexpr int QUIET_MS = 200;
// ...and this long after a sentence, whose own pauses (at a colon) last up to half a second.
constexpr int SENTENCE_DONE_QUIET_MS = 1500;

struct Measured {
    double to_sound_ms = 0;
    double to_file_ms = -1; // the whole program only: Enter to the audio file's last write
    double gap_ms = -1;     // from the end of one queued sentence's sound to the start of the next
};

// Two sentences queued one after the other, as made by the stand-in.
struct QueuedPair {
    QString first_text, second_text;
    QString first_mp3, second_mp3;
    qint64 first_sound_ms = 0, second_sound_ms = 0; // from the first sound in each file to its last
};

// Measures the pair's files: the extent of each one's sound, and the silence in the files
// themselves between the first's sound and the second's (what follows the last sound of the one
// and what comes before the first sound of the other).
std::optional<double> measure_pair(QueuedPair& pair, QString* error) {
    const auto first = test::mp3_as_recorded(pair.first_mp3, error);
    const auto second = first ? test::mp3_as_recorded(pair.second_mp3, error) : std::nullopt;
    if (!first || !second)
        return std::nullopt;
    const auto a = test::sound_segments(*first, test::FINE_WINDOW_MS, test::SOUND_THRESHOLD, 0);
    const auto b = test::sound_segments(*second, test::FINE_WINDOW_MS, test::SOUND_THRESHOLD, 0);
    if (a.isEmpty() || b.isEmpty()) {
        *error = QStringLiteral("a queued sentence holds no sound");
        return std::nullopt;
    }
    pair.first_sound_ms = a.last().end_ms - a.first().begin_ms;
    pair.second_sound_ms = b.last().end_ms - b.first().begin_ms;
    const double first_length_ms = double(first->size() / 2) * 1000.0 / test::PCM_RATE;
    return first_length_ms - double(a.last().end_ms) + double(b.first().begin_ms);
}

constexpr int GAP_TIMEOUT_MS = 30000;
// How far from the end the files tell the first sentence's sound may end on the sink.
constexpr int BOUNDARY_SLACK_MS = 150;

class EnterToSound {
public:
    EnterToSound(test::StandinProcess& standin, SoundWatch& watch, const QString& cache_dir)
        : standin_(standin), watch_(watch), cache_dir_(cache_dir) {}

    // Both X connections are open.
    bool ready() const { return return_key_.ready() && windows_.ready(); }

    std::optional<Measured> program(const QString& text, const QueuedPair& pair, QString* error) {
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

        // Two sentences at once: the second is queued while the first plays.
        if (!watch_.wait_for_silence(SENTENCE_DONE_QUIET_MS, SOUND_TIMEOUT_MS)) {
            *error = QStringLiteral("the sink never fell silent after the first sentence");
            return std::nullopt;
        }
        const double queued_mark = watch_.position_ms();
        if (!xdotool({QStringLiteral("type"), QStringLiteral("--"), pair.first_text}, error))
            return std::nullopt;
        return_key_.press();
        if (!xdotool({QStringLiteral("type"), QStringLiteral("--"), pair.second_text}, error))
            return std::nullopt;
        return_key_.press();
        measured.gap_ms = gap_after(queued_mark, pair);
        run.process().kill();
        run.process().waitForFinished(5000);
        return measured;
    }

    std::optional<Measured> bare(const QString& mp3_path, const QueuedPair& pair, QString* error) {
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
        Measured measured{mark_clock + (*sound - mark) - played_clock};

        if (!watch_.wait_for_silence(SENTENCE_DONE_QUIET_MS, SOUND_TIMEOUT_MS)) {
            *error = QStringLiteral("the sink never fell silent after the first sentence");
            return std::nullopt;
        }
        const double queued_mark = watch_.position_ms();
        run.process().write(QStringLiteral("queue\t%1\t%2\n").arg(pair.first_mp3, pair.second_mp3).toUtf8());
        run.process().waitForBytesWritten(1000);
        measured.gap_ms = gap_after(queued_mark, pair);
        run.process().kill();
        run.process().waitForFinished(5000);
        return measured;
    }

private:
    // Waits for the two sentences queued after from_ms to be heard, and finds where the first
    // one's sound ends and the second one's begins (their sound extents are known from the
    // files; the pauses inside a sentence can be longer than the one between them). The silence
    // between them, or -1 when they were not both heard.
    double gap_after(double from_ms, const QueuedPair& pair) const {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < GAP_TIMEOUT_MS) {
            QThread::msleep(100);
            const auto heard = watch_.sentences_heard(from_ms, 0);
            if (heard.isEmpty() ||
                watch_.position_ms() - double(heard.last().end_ms) < 2 * test::SENTENCE_BRIDGE_MS ||
                heard.last().end_ms - heard.first().begin_ms < pair.first_sound_ms + pair.second_sound_ms / 2)
                continue;
            const qint64 first_ends = heard.first().begin_ms + pair.first_sound_ms;
            // The pause nearest to where the first one's sound should end; none near: no pause.
            qsizetype boundary = -1;
            for (qsizetype i = 0; i + 1 < heard.size(); ++i)
                if (qAbs(heard[i].end_ms - first_ends) <= BOUNDARY_SLACK_MS &&
                    (boundary < 0 ||
                     qAbs(heard[i].end_ms - first_ends) < qAbs(heard[boundary].end_ms - first_ends)))
                    boundary = i;
            return boundary < 0 ? 0 : double(heard[boundary + 1].begin_ms - heard[boundary].end_ms);
        }
        return -1;
    }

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

    Samples making, program, to_file, bare, program_gap, bare_gap, file_silence, program_own_gap,
        bare_own_gap;
    const int runs = repetitions(DEFAULT_RUNS);
    for (int i = 0; i < runs; ++i) {
        const QString text = sentence(500 + i, SENTENCE_LENGTH);
        QueuedPair pair{sentence(700 + i, QUEUED_FIRST_LENGTH), sentence(800 + i, QUEUED_SECOND_LENGTH),
                        QDir(work.path()).filePath(QStringLiteral("queued_a_%1.mp3").arg(i)),
                        QDir(work.path()).filePath(QStringLiteral("queued_b_%1.mp3").arg(i))};
        for (const auto& [queued_text, queued_mp3] :
             {std::pair{pair.first_text, pair.first_mp3}, std::pair{pair.second_text, pair.second_mp3}}) {
            Failure failure;
            if (!client.synthesize(queued_text, QString::fromLatin1(EDGE_VOICE), QString::fromLatin1(RATE),
                                   queued_mp3, &failure)) {
                report_missing(figure, failure.plain());
                return 1;
            }
        }
        const std::optional<double> silence = measure_pair(pair, &error);
        if (silence)
            file_silence.add(*silence);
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
        if (const auto measured = bench.program(text, pair, &error)) {
            program.add(measured->to_sound_ms);
            if (measured->to_file_ms >= 0)
                to_file.add(measured->to_file_ms);
            if (measured->gap_ms >= 0) {
                program_gap.add(measured->gap_ms);
                if (silence)
                    program_own_gap.add(measured->gap_ms - *silence);
            }
        } else {
            std::fprintf(stderr, "program run %d: %s\n", i, qPrintable(error));
        }
        if (const auto measured = bench.bare(mp3, pair, &error)) {
            bare.add(measured->to_sound_ms);
            if (measured->gap_ms >= 0) {
                bare_gap.add(measured->gap_ms);
                if (silence)
                    bare_own_gap.add(measured->gap_ms - *silence);
            }
        } else
            std::fprintf(stderr, "bare run %d: %s\n", i, qPrintable(error));
    }
    report(figure + QStringLiteral(".standin_mp3_making"), making, QStringLiteral("ms"));
    report(figure + QStringLiteral(".program_enter_to_first_sound"), program, QStringLiteral("ms"));
    report(figure + QStringLiteral(".program_enter_to_file_written"), to_file, QStringLiteral("ms"));
    report(figure + QStringLiteral(".bare_play_to_first_sound"), bare, QStringLiteral("ms"));
    if (!program.empty() && !bare.empty())
        report_value(figure + QStringLiteral(".ratio"), program.median() / bare.median(), QStringLiteral("x"),
                     QStringLiteral("program / bare, medians, stand-in synthesis taken off; goal <= 1.2"));
    report(figure + QStringLiteral(".program_gap_between_queued_sentences"), program_gap,
           QStringLiteral("ms"));
    report(figure + QStringLiteral(".bare_gap_between_queued_sentences"), bare_gap, QStringLiteral("ms"));
    report(figure + QStringLiteral(".silence_in_the_files_between_them"), file_silence, QStringLiteral("ms"));
    // What each player adds to the silence in the files (the bare one's includes the start of the
    // second sentence that it does not play).
    report(figure + QStringLiteral(".program_own_gap"), program_own_gap, QStringLiteral("ms"));
    report(figure + QStringLiteral(".bare_own_gap"), bare_own_gap, QStringLiteral("ms"));
    return 0;
}

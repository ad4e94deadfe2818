#include "soak.h"

#include "process_stats.h"
#include "sink_recorder.h"
#include "tools/standin/mp3_synth.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <memory>

namespace vantri::test {
namespace {

// The stand-in's form of Edge audio (24 kHz, 48 kbps): what the program's default voice gets.
constexpr standin::Mp3Format EDGE_FORMAT{24000, 48};
constexpr char SPEAKERS[] = "vantri_speakers";
constexpr int WINDOW_TIMEOUT_MS = 30000;
constexpr int PERSON_MIN_MS = 500;
constexpr int PERSON_MAX_MS = 1500;
constexpr int TYPING_DELAY_MS = 4; // between key strokes
// Done: the audio folder empty and the sink silent this long.
constexpr int QUIET_END_MS = 3000;
// With every file gone, the longest the last sound can still take to reach the speakers.
constexpr int LAST_SOUND_WAIT_MS = 15000;

// Runs the event loop (the processes' output is read there) for ms.
void pump(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(10, ms - clock.elapsed() + 1)));
    }
}

// Into the focused window, as the keyboard does it (everything after "--" is text to type, so
// Return is a call of its own).
bool type_sentence(const QString& text, QString* error) {
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QString::number(TYPING_DELAY_MS),
                    QStringLiteral("--"), text},
                   error) &&
           xdotool({QStringLiteral("key"), QStringLiteral("Return")}, error);
}

QStringList audio_files(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("tts_*.mp3")}, QDir::Files, QDir::Name);
}

// The texts of the sentences the stand-in's Edge synthesis was asked for, in order.
QStringList spoken_texts(const QString& standin_url) {
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(
        network.get(QNetworkRequest(QUrl(standin_url + QStringLiteral("/_standin/requests")))));
    QElapsedTimer clock;
    clock.start();
    while (!reply->isFinished() && clock.elapsed() < 30000)
        pump(10);
    QStringList texts;
    const QJsonArray messages =
        QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("messages")).toArray();
    for (const QJsonValue& value : messages) {
        const QString data = value.toObject().value(QStringLiteral("data")).toString();
        const qsizetype open = data.indexOf(QStringLiteral("<prosody"));
        const qsizetype begin = open < 0 ? -1 : data.indexOf(QLatin1Char('>'), open);
        const qsizetype end = data.indexOf(QStringLiteral("</prosody>"));
        if (begin >= 0 && end > begin)
            texts << data.mid(begin + 1, end - begin - 1);
    }
    return texts;
}

} // namespace

QStringList soak_sentences() {
    return {QStringLiteral("yes"),
            QStringLiteral("ok"),
            QStringLiteral("no"),
            QStringLiteral("sure"),
            QStringLiteral("thank you"),
            QStringLiteral("red apple"),
            QStringLiteral("one moment please"),
            QStringLiteral("I agree with that"),
            QStringLiteral("see you later"),
            QStringLiteral("could you say that again"),
            QStringLiteral("I am on my way now"),
            QStringLiteral("good morning everyone, thanks for waiting"),
            QStringLiteral("let me think about it for a second"),
            QStringLiteral("that sounds like a good plan to me"),
            QStringLiteral("sorry, I did not catch the last part of what you said"),
            QStringLiteral("the meeting starts at ten, so we still have some time")};
}

QStringList short_soak_sentences() {
    return {QStringLiteral("yes"),   QStringLiteral("ok"),        QStringLiteral("no"),
            QStringLiteral("sure"),  QStringLiteral("thank you"), QStringLiteral("red apple"),
            QStringLiteral("right"), QStringLiteral("not now")};
}

SoakResult run_soak(ProgramRun& run, const QString& standin_url, const QString& espeak_voice,
                    const QStringList& pool, const QList<SoakPhase>& phases, quint32 seed,
                    int sample_at_sentence, const std::function<void(const QString&)>& progress) {
    SoakResult result;
    const auto say = [&](const QString& line) {
        if (progress)
            progress(line);
    };

    // The sound of every sentence as the stand-in speaks it, decoded by lame, not by the program.
    QHash<QString, qint64> sound_ms;
    QTemporaryDir references;
    for (const QString& text : pool) {
        QString error;
        const auto mp3 = standin::synthesize_mp3(text, espeak_voice, EDGE_FORMAT, &error);
        if (!mp3) {
            result.failure = QStringLiteral("no reference for %1: %2").arg(text, error);
            return result;
        }
        const QString path = QDir(references.path()).filePath(QStringLiteral("reference.mp3"));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(*mp3) != mp3->size()) {
            result.failure = file.errorString();
            return result;
        }
        file.close();
        const auto pcm = mp3_as_recorded(path, &error);
        if (!pcm) {
            result.failure = error;
            return result;
        }
        sound_ms.insert(text, sound_extent_ms(*pcm));
    }

    SinkRecorder speakers(QString::fromLatin1(SPEAKERS));
    if (!speakers.start()) {
        result.failure = speakers.error_text();
        return result;
    }
    QElapsedTimer clock;
    clock.start();
    run.start();
    const auto window =
        wait_for_window(QStringLiteral("Vantri"), run.process().processId(), WINDOW_TIMEOUT_MS);
    if (!window) {
        result.failure = QStringLiteral("no window: ") + run.standard_error().right(2000);
        return result;
    }
    const qint64 pid = run.process().processId();
    QProcess::execute(QStringLiteral("xdotool"),
                      {QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window->id)});
    pump(300);

    QRandomGenerator random(seed);
    int total = 0;
    for (const SoakPhase& phase : phases)
        total += phase.sentences;
    const int sample_at = std::min(sample_at_sentence, total);
    QElapsedTimer typing;
    typing.start();
    qint64 next_enter = 0;
    for (const SoakPhase& phase : phases) {
        for (int i = 0; i < phase.sentences; ++i) {
            if (phase.pace == SoakPace::Person && typing.elapsed() < next_enter)
                pump(static_cast<int>(next_enter - typing.elapsed()));
            const QString text = pool[random.bounded(pool.size())];
            QString error;
            if (!type_sentence(text, &error)) {
                result.failure = error;
                return result;
            }
            ++result.typed;
            result.typed_texts << text;
            result.expected_ms << sound_ms.value(text);
            next_enter = typing.elapsed() + random.bounded(PERSON_MIN_MS, PERSON_MAX_MS + 1);
            QCoreApplication::processEvents();
            if (result.typed == sample_at) {
                result.rss_kib_at_100 = resident_memory(pid).total_kib;
                result.files_at_100 = open_files(pid);
            }
            if (result.typed >= sample_at) {
                result.rss_kib_peak = std::max(result.rss_kib_peak, resident_memory(pid).total_kib);
                result.files_peak = std::max(result.files_peak, open_files(pid));
            }
            if (result.typed % 50 == 0)
                say(QStringLiteral("%1 of %2 sentences typed").arg(result.typed).arg(total));
        }
    }
    result.typing_ms = typing.elapsed();

    // Done once everything has been heard and every file deleted.
    qint64 still_to_hear = 0;
    for (qint64 ms : result.expected_ms)
        still_to_hear += ms + 1000;
    QElapsedTimer waiting;
    waiting.start();
    for (;;) {
        pump(500);
        const qint64 now = speakers.recorded_ms();
        // Every file played and deleted, and the speakers quiet: all has been heard, or what is
        // missing never will be.
        if (audio_files(run.audio_dir()).isEmpty() && now > LAST_SOUND_WAIT_MS &&
            speakers.sound_ms(now - QUIET_END_MS) == 0 &&
            (speakers.sound_ms(now - LAST_SOUND_WAIT_MS) == 0 ||
             speakers.segments(SENTENCE_BRIDGE_MS, SOUND_THRESHOLD, FINE_WINDOW_MS).size() >= result.typed))
            break;
        if (waiting.elapsed() > still_to_hear + 120000)
            break;
        if (run.process().state() == QProcess::NotRunning)
            break;
        if (waiting.elapsed() % 30000 < 500)
            say(QStringLiteral("waiting for the queue to play out: %1 files left")
                    .arg(audio_files(run.audio_dir()).size()));
    }
    result.total_ms = clock.elapsed();
    result.left_over = audio_files(run.audio_dir());
    result.rss_kib_end = resident_memory(pid).total_kib;
    result.files_end = open_files(pid);
    result.rss_kib_peak = std::max(result.rss_kib_peak, result.rss_kib_end);
    result.files_peak = std::max(result.files_peak, result.files_end);

    result.spoken_texts = spoken_texts(standin_url);
    result.heard = speakers.segments(SENTENCE_BRIDGE_MS, SOUND_THRESHOLD, FINE_WINDOW_MS);
    result.mismatch = compare_bursts(result.heard, result.expected_ms, WHOLE_TOLERANCE_MS);
    for (const QString& line : run.log_text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        if (line.contains(QStringLiteral(" ERROR ")))
            result.error_lines << line;

    request_close(window->id);
    result.ended_cleanly = run.wait_for_exit(20000) && run.ended_cleanly();
    result.end_report = run.end_report();
    return result;
}

} // namespace vantri::test

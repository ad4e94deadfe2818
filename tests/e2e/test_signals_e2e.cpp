// SIGTERM, SIGINT and SIGHUP end the program the way closing its window does: played audio files
// deleted, the worker joined, a fresh private audio folder removed, exit status 0.

#include "program_run.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

using namespace vantri::test;

namespace {

const QString OVERLAY_TITLE = QStringLiteral("Vantri");
const QString PROMPT_TITLE = QStringLiteral("Enter Auth Token");
// Word gaps of the synthetic voice are shorter than this; one sentence is one segment.
constexpr int BRIDGE_MS = 400;
// A played file waits this long for its deletion; the signal must come within it.
constexpr int DELETION_WAIT_MS = 2000;

int xdotool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments);
}

QStringList audio_files(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("tts_*.mp3")}, QDir::Files, QDir::Name);
}

QString name_of(int signal) {
    return signal == SIGTERM  ? QStringLiteral("SIGTERM")
           : signal == SIGINT ? QStringLiteral("SIGINT")
                              : QStringLiteral("SIGHUP");
}

} // namespace

class TestSignalsE2E : public QObject {
    Q_OBJECT
private:
    StandinProcess standin_;

    std::unique_ptr<ProgramRun> prepared_run(bool with_token = true) {
        auto run = std::make_unique<ProgramRun>();
        standin_.point_at_me(run->environment());
        if (with_token) {
            QFile config(run->home() + QStringLiteral("/.vantri_config.json"));
            if (config.open(QIODevice::WriteOnly))
                config.write("{\"token\": \"demo-token\"}");
        }
        return run;
    }

    static void send(ProgramRun& run, int signal) {
        ::kill(static_cast<pid_t>(run.process().processId()), signal);
    }

    static void expect_clean_quit(ProgramRun& run, int signal) {
        QVERIFY2(run.wait_for_exit(30000), "the program did not end after the signal");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        const QString log = run.log_text();
        QVERIFY2(log.contains(QStringLiteral(" INFO %1 received; quitting.").arg(name_of(signal))),
                 qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral(" ERROR ")), qPrintable(log));
    }

private slots:
    void initTestCase() { QVERIFY(standin_.start()); }

    void quits_like_a_closed_window_data() {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    // The usual audio folder is taken, so a fresh private one is used: it goes with the program.
    void quits_like_a_closed_window() {
        QFETCH(int, signal);
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        QFile blocker(run.audio_dir());
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QTemporaryDir temp;
        run.environment().insert(QStringLiteral("TMPDIR"), temp.path());
        const auto fallbacks = [&] {
            return QDir(temp.path()).entryList({QStringLiteral("Vantri-*")}, QDir::Dirs | QDir::Hidden);
        };
        run.start();
        const auto window = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        QCOMPARE(fallbacks().size(), 1);

        send(run, signal);
        expect_clean_quit(run, signal);
        QVERIFY2(fallbacks().isEmpty(), qPrintable(fallbacks().join(QLatin1Char(' '))));
    }

    void a_played_file_is_deleted_at_once() {
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        SinkRecorder speakers(QString::fromUtf8(SPEAKERS_SINK));
        QVERIFY2(speakers.start(), qPrintable(speakers.error_text()));
        run.start();
        const auto window = wait_for_window(OVERLAY_TITLE, run.process().processId(), 20000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        const QString id = QString::number(window->id);
        QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}), 0);

        // The signal must come while the played file waits for its deletion. Should the machine be
        // so slow that the wait is over before the end of the sound is seen, another sentence.
        bool signalled_in_time = false;
        for (int attempt = 1; attempt <= 3 && !signalled_in_time; ++attempt) {
            speakers.mark();
            QCOMPARE(xdotool({QStringLiteral("type"), QStringLiteral("--window"), id,
                              QStringLiteral("Sentence number %1 is spoken.").arg(attempt)}),
                     0);
            QCOMPARE(
                xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Return")}),
                0);
            QTRY_VERIFY_WITH_TIMEOUT(!audio_files(run.audio_dir()).isEmpty(), 30000);
            const QString file = QDir(run.audio_dir()).filePath(audio_files(run.audio_dir()).last());
            // Heard to its end: sound, then silence longer than a gap between words.
            QTRY_VERIFY2_WITH_TIMEOUT(
                [&] {
                    const QList<SoundSegment> heard = speakers.segments(BRIDGE_MS);
                    return !heard.isEmpty() && heard.last().length_ms() > 300 &&
                           speakers.recorded_ms() - heard.last().end_ms > BRIDGE_MS;
                }(),
                qPrintable(speakers.describe(BRIDGE_MS) + run.log_text()), 30000);
            const QList<SoundSegment> heard = speakers.segments(BRIDGE_MS);
            if (QFile::exists(file) &&
                speakers.recorded_ms() - heard.last().end_ms < DELETION_WAIT_MS - 500) {
                send(run, SIGTERM);
                signalled_in_time = true;
            } else {
                QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(file), 10000);
            }
        }
        QVERIFY2(signalled_in_time, "the end of the sound was never seen within the deletion wait");
        expect_clean_quit(run, SIGTERM);
        QVERIFY2(audio_files(run.audio_dir()).isEmpty(),
                 qPrintable(audio_files(run.audio_dir()).join(QLatin1Char(' '))));
    }

    void a_quit_at_the_token_prompt_ends_start_up() {
        auto owned = prepared_run(false);
        ProgramRun& run = *owned;
        const qsizetype key_requests = standin_.request_lines().filter(QStringLiteral("/get-keys")).size();
        run.start();
        const qint64 pid = run.process().processId();
        const auto prompt = wait_for_window(PROMPT_TITLE, pid, 20000);
        QVERIFY2(prompt.has_value(), qPrintable(run.standard_error()));
        send(run, SIGTERM);
        expect_clean_quit(run, SIGTERM);
        // Nothing was asked of the key service, nothing written, no overlay shown.
        QVERIFY(!QFile::exists(run.home() + QStringLiteral("/.vantri_config.json")));
        QVERIFY(!run.log_text().contains(QStringLiteral("AUTH_TOKEN")));
        QVERIFY(!find_window(OVERLAY_TITLE, pid, false).has_value());
        QCOMPARE(standin_.request_lines().filter(QStringLiteral("/get-keys")).size(), key_requests);
    }
};

QTEST_GUILESS_MAIN(TestSignalsE2E)
#include "test_signals_e2e.moc"

#include "program_run.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace vantri::test;

namespace {

int xdotool(const QStringList& arguments) {
    return QProcess::execute(QStringLiteral("xdotool"), arguments);
}

QStringList audio_files(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("tts_*.mp3")}, QDir::Files, QDir::Name);
}

// Word gaps of the synthetic voice are shorter than this; one sentence is one segment.
constexpr int BRIDGE_MS = 400;
constexpr char SENTENCE[] = "Good morning, this sentence goes out through the speakers.";

} // namespace

class TestSpeakE2E : public QObject {
    Q_OBJECT
private:
    StandinProcess standin_;
    QNetworkAccessManager network_;

    // What programs sent on the stand-in's Edge synthesis sockets, as its control endpoint tells.
    QByteArray synthesis_messages() {
        std::unique_ptr<QNetworkReply> reply(
            network_.get(QNetworkRequest(QUrl(standin_.base_url() + QStringLiteral("/_standin/requests")))));
        QElapsedTimer clock;
        clock.start();
        while (!reply->isFinished() && clock.elapsed() < 10000)
            QTest::qWait(10);
        return reply->readAll();
    }

private slots:
    void initTestCase() { QVERIFY(standin_.start()); }

    void typed_sentence_is_heard_and_its_file_removed_after_playing() {
        ProgramRun run;
        standin_.point_at_me(run.environment());
        QFile config(run.home() + QStringLiteral("/.vantri_config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\": \"demo-token\"}");
        config.close();

        SinkRecorder speakers(QString::fromUtf8(SPEAKERS_SINK));
        SinkRecorder headset(QString::fromUtf8(HEADSET_SINK));
        QVERIFY2(speakers.start(), qPrintable(speakers.error_text()));
        QVERIFY2(headset.start(), qPrintable(headset.error_text()));

        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 20000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        const QString id = QString::number(window->id);
        QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}), 0);
        QCOMPARE(
            xdotool({QStringLiteral("type"), QStringLiteral("--window"), id, QString::fromLatin1(SENTENCE)}),
            0);
        QVERIFY(audio_files(run.audio_dir()).isEmpty());
        QCOMPARE(xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Return")}),
                 0);

        // Synthesized through Edge read-aloud into the program's audio directory...
        QTRY_VERIFY_WITH_TIMEOUT(!audio_files(run.audio_dir()).isEmpty(), 20000);
        const QStringList files = audio_files(run.audio_dir());
        QCOMPARE(files, QStringList{QStringLiteral("tts_1.mp3")});
        const QString file = QDir(run.audio_dir()).filePath(files.first());
        QVERIFY(standin_.wait_for_line(
            QStringLiteral("GET /consumer/speech/synthesize/readaloud/edge/v1 101"), 5000));
        // Every typed character arrived.
        QVERIFY(synthesis_messages().contains(SENTENCE));

        // ...heard on the default output, and on no other...
        QTRY_VERIFY2_WITH_TIMEOUT(speakers.sound_ms() > 500,
                                  qPrintable(speakers.describe(BRIDGE_MS) + QLatin1Char('\n') +
                                             run.log_text() + run.standard_error()),
                                  20000);
        // ...and removed about two seconds after the sound has ended, measured on the recording's clock.
        qint64 gone_at = -1;
        for (int n = 0; n < 1500 && gone_at < 0; ++n) {
            const qint64 position = speakers.recorded_ms();
            if (!QFile::exists(file))
                gone_at = position;
            else
                QTest::qWait(10);
        }
        QVERIFY2(gone_at >= 0, "the played file was not removed");
        const QList<SoundSegment> heard = speakers.segments(BRIDGE_MS);
        QVERIFY2(!heard.isEmpty(), qPrintable(speakers.describe(BRIDGE_MS)));
        const qint64 after_sound = gone_at - heard.last().end_ms;
        QVERIFY2(after_sound >= 1500 && after_sound <= 4500,
                 qPrintable(QStringLiteral("removed %1 ms after the sound ended; %2")
                                .arg(after_sound)
                                .arg(speakers.describe(BRIDGE_MS))));
        QVERIFY2(speakers.sound_ms() > 1500, qPrintable(speakers.describe(BRIDGE_MS)));
        QCOMPARE(headset.sound_ms(), 0);

        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QVERIFY2(!run.log_text().contains(QStringLiteral(" ERROR ")), qPrintable(run.log_text()));
    }
};

QTEST_GUILESS_MAIN(TestSpeakE2E)
#include "test_speak_e2e.moc"

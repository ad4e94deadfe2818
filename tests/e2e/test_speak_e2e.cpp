#include "program_run.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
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

// Secrets a user pasted into the configuration file by hand.
constexpr char HAND_TOKEN[] = "tok-SECRET-pasted-41d2";
constexpr char HAND_AZURE_KEY[] = "az-SECRET-pasted-9b07";
constexpr char HAND_ELEVEN_KEY[] = "sk_SECRET_pasted_e5c3";

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QFileDevice::Permissions permissions_of(const QString& path) {
    constexpr QFileDevice::Permissions UNIX_BITS =
        QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser | QFileDevice::ReadGroup |
        QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther |
        QFileDevice::ExeOther;
    return QFileInfo(path).permissions() & UNIX_BITS;
}

int count_lines(StandinProcess& standin, const QString& line) {
    standin.wait_for_line(QString(), 0); // takes what the pipe holds
    return static_cast<int>(standin.request_lines().count(line));
}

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

    // The token and both overrides pasted into the file by hand, readable by all: protected as the
    // program starts, used all the same, and the file is not written again during the session.
    void secrets_written_by_hand_are_protected_at_start() {
        // This stand-in's ElevenLabs takes only the pasted key: its voice list answers 200 only
        // when the override is in force (the key service's demo key is another one).
        QTemporaryDir faults_dir;
        const QString faults = QDir(faults_dir.path()).filePath(QStringLiteral("faults.json"));
        QFile faults_file(faults);
        QVERIFY(faults_file.open(QIODevice::WriteOnly));
        faults_file.write(QByteArray(R"({"settings": {"eleven_key": ")") + HAND_ELEVEN_KEY + "\"}}");
        faults_file.close();
        StandinProcess standin;
        QVERIFY(standin.start({QStringLiteral("--token"), QString::fromLatin1(HAND_TOKEN),
                               QStringLiteral("--faults"), faults}));

        ProgramRun run;
        standin.point_at_me(run.environment());
        const QString config = run.home() + QStringLiteral("/.vantri_config.json");
        const QByteArray hand_written =
            QByteArray("{\n  \"input_device_name\": \"Desk mic\",\n  \"token\": \"") + HAND_TOKEN +
            "\",\n  \"azure_override\": \"" + HAND_AZURE_KEY +
            "\",\n  \"azure_region_override\": \"westeurope\",\n"
            "  \"eleven_override\": \"" +
            HAND_ELEVEN_KEY + "\",\n  \"notes\": [1, {\"a\": null}]\n}\n";
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(hand_written), hand_written.size());
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup |
                                    QFileDevice::ReadOther));
        const QByteArrayList secrets = {HAND_TOKEN, HAND_AZURE_KEY, HAND_ELEVEN_KEY};

        SinkRecorder speakers(QString::fromUtf8(SPEAKERS_SINK));
        QVERIFY2(speakers.start(), qPrintable(speakers.error_text()));
        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 20000);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        // The pasted token fetched the demo keys, and the pasted ElevenLabs key won over the demo one.
        QVERIFY(standin.wait_for_line(QStringLiteral("GET /get-keys 200"), 10000));
        QVERIFY2(standin.wait_for_line(QStringLiteral("GET /v1/voices 200"), 10000),
                 qPrintable(standin.request_lines().join(QLatin1Char('\n'))));

        // Protected by now: only the three secrets changed, in their places; private to the user.
        const QByteArray protected_file = read_file(config);
        for (const QByteArray& secret : secrets)
            QVERIFY2(!protected_file.contains(secret), protected_file.constData());
        QCOMPARE(permissions_of(config), QFileDevice::ReadUser | QFileDevice::WriteUser);
        const QJsonObject before = QJsonDocument::fromJson(hand_written).object();
        const QJsonObject after = QJsonDocument::fromJson(protected_file).object();
        QCOMPARE(after.keys(), before.keys());
        for (const QString& name : before.keys()) {
            const bool secret = name == QLatin1String("token") || name == QLatin1String("azure_override") ||
                                name == QLatin1String("eleven_override");
            if (secret)
                QVERIFY2(after.value(name).toString().startsWith(QLatin1String("protected:")),
                         qPrintable(name));
            else
                QCOMPARE(after.value(name), before.value(name));
        }
        QVERIFY(protected_file.startsWith(
            "{\r\n  \"input_device_name\": \"Desk mic\",\r\n  \"token\": \"protected:"));

        // Two sentences, each heard, played and removed.
        const QString id = QString::number(window->id);
        for (const char* sentence : {"The first sentence of the session.", "And here is the second one."}) {
            const qint64 heard_before = speakers.sound_ms();
            QCOMPARE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), id}), 0);
            QCOMPARE(xdotool({QStringLiteral("type"), QStringLiteral("--window"), id,
                              QString::fromLatin1(sentence)}),
                     0);
            QCOMPARE(
                xdotool({QStringLiteral("key"), QStringLiteral("--window"), id, QStringLiteral("Return")}),
                0);
            QTRY_VERIFY2_WITH_TIMEOUT(speakers.sound_ms() > heard_before + 500,
                                      qPrintable(speakers.describe(BRIDGE_MS) + run.log_text()), 20000);
            QTRY_VERIFY_WITH_TIMEOUT(audio_files(run.audio_dir()).isEmpty(), 20000);
        }
        QCOMPARE(
            count_lines(standin, QStringLiteral("GET /consumer/speech/synthesize/readaloud/edge/v1 101")), 2);

        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        // Nothing saved the file during the session, and no secret was shown anywhere.
        QCOMPARE(read_file(config), protected_file);
        const QString shown = run.log_text() + run.standard_error() + run.standard_output();
        for (const QByteArray& secret : secrets)
            QVERIFY2(!shown.contains(QString::fromLatin1(secret)), qPrintable(shown));
        QVERIFY2(!run.log_text().contains(QStringLiteral(" ERROR ")), qPrintable(run.log_text()));
        // The one warning: no Secret Service on this machine, so the key sits in a file of the user's.
        const QStringList warnings =
            run.log_text().split(QStringLiteral("\r\n")).filter(QStringLiteral(" WARNING "));
        QVERIFY2(warnings.size() == 1 &&
                     warnings.first().contains(QStringLiteral("Secret Service not available")),
                 qPrintable(run.log_text()));

        // The next start reads the protected values back: the same keys in force.
        run.start();
        const auto again = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), 20000);
        QVERIFY2(again.has_value(), qPrintable(run.standard_error()));
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(standin, QStringLiteral("GET /get-keys 200")), 2, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(standin, QStringLiteral("GET /v1/voices 200")), 2, 10000);
        QVERIFY(request_close(again->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QCOMPARE(read_file(config), protected_file);
    }
};

QTEST_GUILESS_MAIN(TestSpeakE2E)
#include "test_speak_e2e.moc"

// Dictation in the whole program on the test X server: the microphone button clicked, speech played
// into the virtual microphone, the phrase in the input line (spoken when Enter is pressed, or at
// once with Auto on) and heard on the speakers.

#include "mic_feed.h"
#include "program_run.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace vantri::test;

namespace {

// Places in the 400 x 180 window: the microphone button and the input line in the bottom row.
constexpr int MIC_X = 38, BOTTOM_ROW_Y = 160, INPUT_X = 200;
// From the input line back to Auto: the microphone button, Help, Auto.
constexpr int TABS_FROM_INPUT_TO_AUTO = 3;
constexpr int WAIT_MS = 20000;
constexpr int BRIDGE_MS = 400;

QJsonObject call(const QString& base, const QString& path, const QByteArray& post = QByteArray()) {
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(base + path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply* reply = post.isNull() ? manager.get(request) : manager.post(request, post);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(10000);
    const QJsonObject object = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return object;
}

} // namespace

class TestDictationE2E : public QObject {
    Q_OBJECT
private:
    StandinProcess standin_;
    MicFeed mic_;

    // The texts of the sentences the program had synthesized, from the stand-in's record.
    QStringList synthesized() {
        QStringList texts;
        const QJsonArray messages = call(standin_.base_url(), QStringLiteral("/_standin/requests"))
                                        .value(QStringLiteral("messages"))
                                        .toArray();
        for (const QJsonValue& m : messages) {
            const QString data = m.toObject().value(QStringLiteral("data")).toString();
            const qsizetype open = data.indexOf(QLatin1String("<prosody"));
            if (open < 0)
                continue;
            const qsizetype start = data.indexOf(QLatin1Char('>'), open) + 1;
            texts << data.mid(start, data.indexOf(QLatin1String("</prosody>"), start) - start);
        }
        return texts;
    }

    bool audio_reached_the_standin() {
        for (const QJsonValue& f : call(standin_.base_url(), QStringLiteral("/_standin/requests"))
                                       .value(QStringLiteral("speech"))
                                       .toArray()) {
            const QJsonObject o = f.toObject();
            if (o.value(QStringLiteral("from_client")).toBool() &&
                o.value(QStringLiteral("kind")) == QLatin1String("binary") &&
                o.value(QStringLiteral("content_type")).toString().isEmpty() &&
                o.value(QStringLiteral("size")).toInt() > 0)
                return true;
        }
        return false;
    }

private slots:
    void initTestCase() { QVERIFY(standin_.start()); }

    void dictated_phrases_reach_the_input_line_and_the_speakers() {
        call(standin_.base_url(), QStringLiteral("/_standin/faults"),
             R"({"speech":{"phrases":["Hello from the microphone.","Auto says this at once."]}})");
        ProgramRun run;
        standin_.point_at_me(run.environment());
        QFile config(run.home() + QStringLiteral("/.vantri_config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\": \"demo-token\"}");
        config.close();
        SinkRecorder speakers(QString::fromLatin1(SPEAKERS_SINK));
        QVERIFY2(speakers.start(), qPrintable(speakers.error_text()));

        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), WAIT_MS);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        const QString log_on = QStringLiteral(" INFO Mic toggled ON");
        QVERIFY(click(window->id, MIC_X, BOTTOM_ROW_Y));
        QTRY_VERIFY2_WITH_TIMEOUT(run.log_text().contains(log_on), qPrintable(run.log_text()), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(run.log_text().contains(QStringLiteral(" INFO Azure STT: session started")),
                                 WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(audio_reached_the_standin(), WAIT_MS);

        // A phrase into the input line; Enter speaks it.
        QString error;
        QVERIFY2(mic_.say(QStringLiteral("Hello from the microphone, can you hear me?"), &error),
                 qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(
            run.log_text().contains(QStringLiteral("Azure STT recognized: Hello from the microphone.")),
            qPrintable(run.log_text()), WAIT_MS);
        QVERIFY(synthesized().isEmpty()); // Auto is off
        QVERIFY(click(window->id, INPUT_X, BOTTOM_ROW_Y));
        speakers.mark();
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        QTRY_COMPARE_WITH_TIMEOUT(synthesized(), QStringList{QStringLiteral("Hello from the microphone.")},
                                  WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers.sound_ms() > 500, qPrintable(speakers.describe(BRIDGE_MS)),
                                  WAIT_MS);

        // Auto on: the next phrase is spoken at once.
        for (int i = 0; i < TABS_FROM_INPUT_TO_AUTO; ++i)
            QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("shift+Tab")}));
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("space")}));
        QTest::qWait(1500); // the first sentence has been played
        speakers.mark();
        QVERIFY2(mic_.say(QStringLiteral("And this one comes out of the speakers by itself."), &error),
                 qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(synthesized(),
                                  (QStringList{QStringLiteral("Hello from the microphone."),
                                               QStringLiteral("Auto says this at once.")}),
                                  WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(speakers.sound_ms() > 500, qPrintable(speakers.describe(BRIDGE_MS)),
                                  WAIT_MS);

        // Off, then the window closed: everything ends, cleanly.
        QVERIFY(click(window->id, MIC_X, BOTTOM_ROW_Y));
        QTRY_VERIFY_WITH_TIMEOUT(run.log_text().contains(QStringLiteral(" INFO Mic toggled OFF")), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(run.log_text().contains(QStringLiteral(" INFO Azure STT: session stopped")),
                                 WAIT_MS);
        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QVERIFY2(!run.log_text().contains(QStringLiteral(" ERROR ")), qPrintable(run.log_text()));
        QVERIFY(!run.log_text().contains(QStringLiteral("standin-azure-key")));
    }

    // Closing the window with the microphone on ends the recognition too.
    void closing_with_the_microphone_on() {
        ProgramRun run;
        standin_.point_at_me(run.environment());
        QFile config(run.home() + QStringLiteral("/.vantri_config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\": \"demo-token\"}");
        config.close();
        run.start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run.process().processId(), WAIT_MS);
        QVERIFY2(window.has_value(), qPrintable(run.standard_error()));
        QVERIFY(click(window->id, MIC_X, BOTTOM_ROW_Y));
        QTRY_VERIFY_WITH_TIMEOUT(run.log_text().contains(QStringLiteral(" INFO Azure STT: session started")),
                                 WAIT_MS);
        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QVERIFY(run.log_text().contains(QStringLiteral(" INFO Azure STT: session stopped")));
    }
};

QTEST_GUILESS_MAIN(TestDictationE2E)
#include "test_dictation_e2e.moc"

// The user's secrets over a whole session of the program: the access token and both key overrides
// in the configuration file, dictation with a phrase recognized, sentences spoken with both
// services, a new Azure key typed into the Help & Settings dialog's masked prompt with real key
// events, and a reset to the demo keys. None of the secrets, nor the new key, may be found in the
// clear or in an encoding a careless write might use (base64, hex, percent-encoding, UTF-16) in the
// log, standard error and output, the configuration file, or any other file under the home folder,
// which holds the program's log, audio and temporary folders too.

#include "mic_feed.h"
#include "program_run.h"
#include "secret_search.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

using namespace vantri::test;

namespace {

// The secrets, each with characters that percent-encoding and base64 would change.
const QString TOKEN = QStringLiteral("tok+e2e/SECRET=91c7%x");
const QString AZURE_OVERRIDE = QStringLiteral("az+old/SECRET=5d2e");
const QString ELEVEN_OVERRIDE = QStringLiteral("sk_eleven+SECRET/4b8a");
const QString NEW_AZURE_KEY = QStringLiteral("az-new+SECRET/e7f3=");
// The demo keys the stand-in's key service hands out: no log line may show them either.
const QString DEMO_AZURE_KEY = QStringLiteral("standin-azure-key-7c1f04b2d9e3");
const QString DEMO_ELEVEN_KEY = QStringLiteral("sk_standin_eleven_5b8e2a91c4d7");

const QString OVERLAY_TITLE = QStringLiteral("Vantri");
const QString DIALOG_TITLE = QStringLiteral("Help & Settings");
const QString AZURE_PROMPT_TITLE = QStringLiteral("Azure API Key");

// Places in the 400 x 180 window: Help at the right end of the top row; the microphone button and
// the input line in the bottom row.
constexpr int HELP_X = 357, TOP_ROW_Y = 20;
constexpr int MIC_X = 38, BOTTOM_ROW_Y = 160, INPUT_X = 200;
// The dialog's keyboard order, from its tab bar, which has the keyboard when it opens: the output
// list, "Modify Azure Key", "Modify ElevenLabs Key", OK, "Reset to Demo Keys".
constexpr int TABS_TO_AZURE_KEY = 2;
constexpr int TABS_FROM_AZURE_KEY_TO_RESET = 3;
constexpr int WAIT_MS = 20000;
constexpr int BRIDGE_MS = 400;
constexpr int QUIET_MS = 1000;
// A window that has just been mapped may not take keys yet.
constexpr int SETTLE_MS = 500;

// Keys go as real key events to whatever has the keyboard, once the window has it.
bool keys(unsigned long window, const QStringList& names) {
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)}) &&
           xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50")} +
                   names);
}

bool type(unsigned long window, const QString& text) {
    return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window)}) &&
           xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"),
                    QStringLiteral("--"), text});
}

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestSecretsE2E : public QObject {
    Q_OBJECT
private:
    StandinProcess standin_;
    MicFeed mic_;

    // The texts of the sentences the program had synthesized with Edge, from the stand-in's record.
    QStringList synthesized() {
        QStringList texts;
        for (const QJsonValue& m : standin_.control(QStringLiteral("/_standin/requests"))
                                       .value(QStringLiteral("messages"))
                                       .toArray()) {
            const QString data = m.toObject().value(QStringLiteral("data")).toString();
            const qsizetype open = data.indexOf(QLatin1String("<prosody"));
            if (open < 0)
                continue;
            const qsizetype start = data.indexOf(QLatin1Char('>'), open) + 1;
            texts << data.mid(start, data.indexOf(QLatin1String("</prosody>"), start) - start);
        }
        return texts;
    }

    // The ElevenLabs synthesis requests answered so far, by the key they carried.
    QStringList eleven_tts_keys() {
        QStringList keys;
        for (const QJsonValue& r : standin_.control(QStringLiteral("/_standin/requests"))
                                       .value(QStringLiteral("requests"))
                                       .toArray()) {
            const QJsonObject request = r.toObject();
            if (request.value(QStringLiteral("route")).toString() != QLatin1String("eleven.tts") ||
                request.value(QStringLiteral("status")).toInt() != 200)
                continue;
            for (const QJsonValue& header : request.value(QStringLiteral("headers")).toArray())
                if (header.toArray().at(0).toString().compare(QLatin1String("xi-api-key"),
                                                              Qt::CaseInsensitive) == 0)
                    keys << header.toArray().at(1).toString();
        }
        return keys;
    }

    // Speaks what the input line holds with Return and waits until it has been heard on the speakers.
    void speak_and_hear(unsigned long window, SinkRecorder& speakers) {
        // The sentence before has been heard out: what is heard next is this one.
        const auto quiet = [&] {
            const QList<SoundSegment> heard = speakers.segments(BRIDGE_MS);
            return heard.isEmpty() || speakers.recorded_ms() - heard.last().end_ms > QUIET_MS;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(quiet(), qPrintable(speakers.describe(BRIDGE_MS)), WAIT_MS);
        speakers.mark();
        QVERIFY(click(window, INPUT_X, BOTTOM_ROW_Y));
        QVERIFY(keys(window, {QStringLiteral("Return")}));
        QTRY_VERIFY2_WITH_TIMEOUT(speakers.sound_ms() > 500, qPrintable(speakers.describe(BRIDGE_MS)),
                                  WAIT_MS);
    }

    // Everything the program wrote and stored so far, searched for every secret.
    void expect_no_secret(ProgramRun& run, const QString& when) {
        const QStringList secrets{TOKEN,         AZURE_OVERRIDE, ELEVEN_OVERRIDE,
                                  NEW_AZURE_KEY, DEMO_AZURE_KEY, DEMO_ELEVEN_KEY};
        QStringList searched;
        QStringList found = secrets_in_files(run.home(), secrets, &searched);
        QVERIFY2(searched.contains(run.log_file()) &&
                     searched.contains(QDir(run.home()).filePath(QStringLiteral(".vantri_config.json"))),
                 qPrintable(searched.join(QLatin1Char('\n'))));
        qInfo("%s: %d files searched", qPrintable(when), int(searched.size()));
        for (const QString& where : secrets_in(run.standard_error().toUtf8(), secrets))
            found << QStringLiteral("standard error: ") + where;
        for (const QString& where : secrets_in(run.standard_output().toUtf8(), secrets))
            found << QStringLiteral("standard output: ") + where;
        QVERIFY2(found.isEmpty(), qPrintable(when + QStringLiteral(":\n") + found.join(QLatin1Char('\n'))));
    }

    QJsonObject config_file(ProgramRun& run) {
        QFile file(QDir(run.home()).filePath(QStringLiteral(".vantri_config.json")));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }

    int log_count(ProgramRun& run, const QString& line) { return int(run.log_text().count(line)); }

private slots:
    void initTestCase() {
        QVERIFY(standin_.start({QStringLiteral("--token"), TOKEN}));
        // The demo keys and the searcher's own forms must be long enough not to be met by chance.
        for (const QString& secret : {TOKEN, AZURE_OVERRIDE, ELEVEN_OVERRIDE, NEW_AZURE_KEY})
            QVERIFY(secret.size() >= 16);
    }

    void no_secret_is_shown_or_stored_in_the_clear_over_a_session() {
        // The service takes the user's keys.
        const QJsonObject faults = standin_.control(
            QStringLiteral("/_standin/faults"),
            json({{QStringLiteral("settings"), QJsonObject{{QStringLiteral("eleven_key"), ELEVEN_OVERRIDE}}},
                  {QStringLiteral("speech"),
                   QJsonObject{
                       {QStringLiteral("settings"), QJsonObject{{QStringLiteral("key"), AZURE_OVERRIDE}}},
                       {QStringLiteral("phrases"), QJsonArray{QStringLiteral("The first dictated phrase."),
                                                              QStringLiteral("Said with the new key.")}}}}}));
        QVERIFY2(faults.value(QStringLiteral("ok")).toBool(), qPrintable(QString::fromUtf8(json(faults))));

        ProgramRun run;
        standin_.point_at_me(run.environment());
        // Whatever the program or its libraries put in a temporary folder is searched too.
        QVERIFY(QDir(run.home()).mkpath(QStringLiteral("tmp")));
        run.environment().insert(QStringLiteral("TMPDIR"), QDir(run.home()).filePath(QStringLiteral("tmp")));
        // The token and both overrides as a hand edit leaves them, in the clear: the program's first
        // save must protect all three.
        QFile config(QDir(run.home()).filePath(QStringLiteral(".vantri_config.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(json({{QStringLiteral("token"), TOKEN},
                           {QStringLiteral("azure_override"), AZURE_OVERRIDE},
                           {QStringLiteral("eleven_override"), ELEVEN_OVERRIDE}}));
        config.close();
        SinkRecorder speakers(QString::fromLatin1(SPEAKERS_SINK));
        QVERIFY2(speakers.start(), qPrintable(speakers.error_text()));

        run.start();
        const auto window = wait_for_window(OVERLAY_TITLE, run.process().processId(), WAIT_MS);
        QVERIFY2(window.has_value(), qPrintable(run.end_report()));
        QVERIFY(standin_.wait_for_line(QStringLiteral("GET /get-keys 200"), WAIT_MS));

        // Dictation with the Azure override: a phrase into the input line, spoken with Edge.
        QVERIFY(click(window->id, MIC_X, BOTTOM_ROW_Y));
        QTRY_VERIFY2_WITH_TIMEOUT(run.log_text().contains(QStringLiteral(" INFO Azure STT: session started")),
                                  qPrintable(run.log_text()), WAIT_MS);
        QString error;
        QVERIFY2(mic_.say(QStringLiteral("Hello there, this is the first thing I say."), &error),
                 qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(
            run.log_text().contains(QStringLiteral(" INFO Azure STT recognized: The first dictated phrase.")),
            qPrintable(run.log_text()), WAIT_MS);
        speak_and_hear(window->id, speakers);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(synthesized(), QStringList{QStringLiteral("The first dictated phrase.")});

        // A sentence with ElevenLabs (Ctrl+M switches the service), with the ElevenLabs override.
        QVERIFY(keys(window->id, {QStringLiteral("ctrl+m")}));
        QVERIFY(click(window->id, INPUT_X, BOTTOM_ROW_Y));
        QVERIFY(type(window->id, QStringLiteral("Spoken by the other service.")));
        speak_and_hear(window->id, speakers);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(eleven_tts_keys(), QStringList{ELEVEN_OVERRIDE}, WAIT_MS);

        // Help & Settings: a new Azure key through the masked prompt, typed. Dictation goes on with it.
        standin_.control(QStringLiteral("/_standin/faults"),
                         json({{QStringLiteral("speech"),
                                QJsonObject{{QStringLiteral("settings"),
                                             QJsonObject{{QStringLiteral("key"), NEW_AZURE_KEY}}}}}}));
        QVERIFY(click(window->id, HELP_X, TOP_ROW_Y));
        const auto dialog = wait_for_window(DIALOG_TITLE, run.process().processId(), WAIT_MS);
        QVERIFY2(dialog.has_value(), qPrintable(run.log_text()));
        QTest::qWait(SETTLE_MS);
        QStringList to_azure_key;
        for (int i = 0; i < TABS_TO_AZURE_KEY; ++i)
            to_azure_key << QStringLiteral("Tab");
        QVERIFY(keys(dialog->id, to_azure_key << QStringLiteral("space")));
        const auto prompt = wait_for_window(AZURE_PROMPT_TITLE, run.process().processId(), WAIT_MS);
        QVERIFY2(prompt.has_value(),
                 "the Azure key prompt did not come up: the dialog's keyboard order is not as "
                 "this test expects");
        QTest::qWait(SETTLE_MS);
        QVERIFY(type(prompt->id, NEW_AZURE_KEY));
        QVERIFY(keys(prompt->id, {QStringLiteral("Return")}));
        QTRY_COMPARE_WITH_TIMEOUT(log_count(run, QStringLiteral(" INFO Mic toggled ON")), 2, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(log_count(run, QStringLiteral(" INFO Azure STT: session started")), 2,
                                  WAIT_MS);
        QCOMPARE(log_count(run, QStringLiteral(" INFO Mic toggled OFF")), 0);
        // The new worker read the key from the file: what it hears proves the stored key is the one typed.
        QVERIFY2(mic_.say(QStringLiteral("And now something after the key was changed."), &error),
                 qPrintable(error));
        QTRY_VERIFY2_WITH_TIMEOUT(
            run.log_text().contains(QStringLiteral(" INFO Azure STT recognized: Said with the new key.")),
            qPrintable(run.log_text()), WAIT_MS);
        // All three secrets are now stored, protected.
        const QJsonObject stored = config_file(run);
        for (const char* member : {"token", "azure_override", "eleven_override"})
            QVERIFY2(stored.value(QLatin1String(member)).toString().startsWith(QLatin1String("protected:")),
                     member);
        expect_no_secret(run, QStringLiteral("after the key change"));
        if (QTest::currentTestFailed())
            return;

        // Reset to the demo keys: the overrides go; ElevenLabs speaks with the demo key.
        standin_.control(QStringLiteral("/_standin/faults"),
                         json({{QStringLiteral("settings"),
                                QJsonObject{{QStringLiteral("eleven_key"), DEMO_ELEVEN_KEY}}}}));
        QStringList to_reset;
        for (int i = 0; i < TABS_FROM_AZURE_KEY_TO_RESET; ++i)
            to_reset << QStringLiteral("Tab");
        QVERIFY(keys(dialog->id, to_reset << QStringLiteral("space")));
        QTRY_VERIFY2_WITH_TIMEOUT(
            run.log_text().contains(QStringLiteral(" INFO Demo keys reloaded")),
            "the reset did not happen: the dialog's keyboard order is not as this test expects", WAIT_MS);
        QVERIFY(keys(dialog->id, {QStringLiteral("Escape")}));
        QTRY_VERIFY_WITH_TIMEOUT(!find_window(DIALOG_TITLE, run.process().processId()).has_value(), WAIT_MS);
        QCOMPARE(config_file(run).keys(), QStringList{QStringLiteral("token")});
        QVERIFY(click(window->id, INPUT_X, BOTTOM_ROW_Y));
        QVERIFY(type(window->id, QStringLiteral("Spoken after the reset.")));
        speak_and_hear(window->id, speakers);
        if (QTest::currentTestFailed())
            return;
        QTRY_COMPARE_WITH_TIMEOUT(eleven_tts_keys(), (QStringList{ELEVEN_OVERRIDE, DEMO_ELEVEN_KEY}),
                                  WAIT_MS);

        // Microphone off, window closed: a clean end.
        QVERIFY(click(window->id, MIC_X, BOTTOM_ROW_Y));
        QTRY_VERIFY_WITH_TIMEOUT(run.log_text().contains(QStringLiteral(" INFO Mic toggled OFF")), WAIT_MS);
        QVERIFY(request_close(window->id));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QVERIFY2(!run.log_text().contains(QStringLiteral(" ERROR ")), qPrintable(run.log_text()));
        expect_no_secret(run, QStringLiteral("at the end"));
    }
};

QTEST_GUILESS_MAIN(TestSecretsE2E)
#include "test_secrets_e2e.moc"

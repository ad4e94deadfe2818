#include "program_run.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

using namespace vantri::test;

namespace {

const QString EDGE_LIST_LINE = QStringLiteral("GET /consumer/speech/synthesize/readaloud/voices/list 200");
const QString ELEVEN_LIST_LINE = QStringLiteral("GET /v1/voices 200");
const QString EDGE_SYNTHESIS_LINE = QStringLiteral("GET /consumer/speech/synthesize/readaloud/edge/v1 101");
// Carter the Mountain King's voice id at the stand-in.
const QString CARTER_TTS_LINE = QStringLiteral("POST /v1/text-to-speech/Qv3hCarterMtnKing8Xz 200");

// The input line's place in the bottom row of the 400 x 180 window.
constexpr int INPUT_X = 200, INPUT_Y = 160;
// From the input line back to the service list: mic button, Help, Auto, voice list, service list.
constexpr int TABS_FROM_INPUT_TO_SERVICES = 5;

constexpr int LINE_WAIT_MS = 20000;
constexpr int SOUND_WAIT_MS = 20000;
constexpr qint64 SPEECH_MS = 300; // a spoken sentence is far longer than this

QString window_arg(unsigned long id) {
    return QString::number(id);
}

bool key(const QString& name) {
    return xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("50"), name});
}

bool type_text(const QString& text) {
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text});
}

// The stand-in's record of what clients sent (its control endpoint).
QJsonObject standin_records(const QString& base_url) {
    QNetworkAccessManager manager;
    QNetworkReply* reply =
        manager.get(QNetworkRequest(QUrl(base_url + QStringLiteral("/_standin/requests"))));
    QSignalSpy finished(reply, &QNetworkReply::finished);
    if (!reply->isFinished())
        finished.wait(10000);
    const QJsonObject records = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return records;
}

// The stand-in's lines add up over the suite: wait for one more of them than there was before.
class LineWatch {
public:
    LineWatch(StandinProcess& standin, QString line)
        : standin_(standin), line_(std::move(line)), before_(count_now()) {}
    bool wait() {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < LINE_WAIT_MS) {
            if (standin_.request_lines().count(line_) > before_)
                return true;
            QTest::qWait(100); // lets the stand-in's output in
        }
        return standin_.request_lines().count(line_) > before_;
    }

private:
    qsizetype count_now() {
        QCoreApplication::processEvents(); // output already in the pipe counts as before
        return standin_.request_lines().count(line_);
    }

    StandinProcess& standin_;
    QString line_;
    qsizetype before_;
};

// Waits until the recording holds speech from the position from_ms on.
bool wait_for_sound(const SinkRecorder& recorder, qint64 from_ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < SOUND_WAIT_MS) {
        if (recorder.sound_ms(from_ms) >= SPEECH_MS)
            return true;
        QThread::msleep(100);
    }
    return recorder.sound_ms(from_ms) >= SPEECH_MS;
}

} // namespace

class TestVoicesE2E : public QObject {
    Q_OBJECT
private:
    StandinProcess standin_;
    std::unique_ptr<ProgramRun> run_;
    SinkRecorder speakers_{QString::fromLatin1(SPEAKERS_SINK)};
    unsigned long window_ = 0;

    // Runs the program against the stand-in with the stand-in's token stored, so that it fetches
    // the demo keys (ElevenLabs among them) and shows no prompt.
    void start_program() {
        run_ = std::make_unique<ProgramRun>();
        standin_.point_at_me(run_->environment());
        QFile config(run_->home() + QStringLiteral("/.vantri_config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\": \"demo-token\"}");
        config.close();
        run_->start();
        const auto window = wait_for_window(QStringLiteral("Vantri"), run_->process().processId(), 20000);
        if (!window) {
            const QString state = program_state(); // first: it collects the output of an ended program
            QFAIL(qPrintable(state + u'\n' + run_->standard_error() + u'\n' + diagnosis()));
        }
        window_ = window->id;
        QVERIFY(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window_arg(window_)}));
    }

    // Types a sentence into the input line and presses Return.
    void speak(const QString& sentence) {
        QVERIFY(click(window_, INPUT_X, INPUT_Y));
        QVERIFY(type_text(sentence));
        QVERIFY(key(QStringLiteral("Return")));
    }

    QString program_state() {
        QProcess& process = run_->process();
        // Waiting also reaps a program that has ended while nobody was looking.
        if (process.state() != QProcess::NotRunning && !process.waitForFinished(500))
            return QStringLiteral("the program is running");
        return QStringLiteral("the program ended: exit code %1, %2, %3")
            .arg(process.exitCode())
            .arg(process.exitStatus() == QProcess::CrashExit ? QStringLiteral("killed or crashed")
                                                             : QStringLiteral("normal exit"))
            .arg(process.errorString());
    }

    QString diagnosis() {
        return QStringLiteral("stand-in:\n%1\nprogram log:\n%2")
            .arg(standin_.request_lines().join(u'\n'), run_ ? run_->log_text() : QString());
    }

    // Speech arrives on the default output after the synthesis line.
    void expect_heard(qint64 from_ms) {
        QVERIFY2(wait_for_sound(speakers_, from_ms),
                 qPrintable(QStringLiteral("nothing heard; recorded: ") + speakers_.describe(200) + u'\n' +
                            diagnosis()));
    }

private slots:
    void initTestCase() {
        QVERIFY(standin_.start());
        QVERIFY2(speakers_.start(), qPrintable(speakers_.error_text()));
    }

    void cleanup() {
        if (run_ && window_ != 0) {
            request_close(window_);
            run_->wait_for_exit(15000);
        }
        run_.reset();
        window_ = 0;
    }

    void starts_with_both_catalogues_and_speaks_with_the_default_edge_voice() {
        LineWatch edge_list(standin_, EDGE_LIST_LINE);
        LineWatch eleven_list(standin_, ELEVEN_LIST_LINE);
        start_program();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(edge_list.wait(), qPrintable(diagnosis()));
        QVERIFY2(eleven_list.wait(), qPrintable(diagnosis()));

        const qint64 mark = speakers_.recorded_ms();
        const QString sentence = QStringLiteral("Hello from the voice list test");
        LineWatch synthesis(standin_, EDGE_SYNTHESIS_LINE);
        speak(sentence);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(synthesis.wait(), qPrintable(diagnosis()));

        // The synthesis asked for the voice selected at start: en-US-BrianMultilingualNeural.
        bool asked = false;
        const QJsonArray messages =
            standin_records(standin_.base_url()).value(QStringLiteral("messages")).toArray();
        for (const QJsonValue& message : messages) {
            const QString data = message.toObject().value(QStringLiteral("data")).toString();
            if (data.contains(sentence))
                asked = data.contains(QStringLiteral("en-US, BrianMultilingualNeural")) ||
                        data.contains(QStringLiteral("en-US-BrianMultilingualNeural"));
        }
        QVERIFY2(asked, qPrintable(QString::fromUtf8(QJsonDocument(messages).toJson())));
        expect_heard(mark);
    }

    void elevenlabs_chosen_with_the_keyboard_speaks_with_carter() {
        LineWatch eleven_list(standin_, ELEVEN_LIST_LINE);
        start_program();
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(eleven_list.wait(), qPrintable(diagnosis()));

        // Into the input line, back along the tab order to the service list, one item down.
        QVERIFY(click(window_, INPUT_X, INPUT_Y));
        for (int i = 0; i < TABS_FROM_INPUT_TO_SERVICES; ++i)
            QVERIFY(key(QStringLiteral("shift+Tab")));
        QVERIFY(key(QStringLiteral("Down")));

        const qint64 mark = speakers_.recorded_ms();
        const QString sentence = QStringLiteral("The mountain king speaks");
        LineWatch carter(standin_, CARTER_TTS_LINE);
        speak(sentence);
        if (QTest::currentTestFailed())
            return;
        QVERIFY2(carter.wait(), qPrintable(diagnosis()));
        bool sent = false;
        const QJsonArray requests =
            standin_records(standin_.base_url()).value(QStringLiteral("requests")).toArray();
        for (const QJsonValue& request : requests)
            sent = sent || request.toObject().value(QStringLiteral("body")).toString().contains(sentence);
        QVERIFY2(sent, "the sentence was not in the ElevenLabs request");
        expect_heard(mark);
    }
};

// A QGuiApplication: the suite itself stays connected to the X server, so the server never sees
// its last client leave between two runs of the program and does not reset (a program that
// connects during a reset fails to start).
QTEST_MAIN(TestVoicesE2E)
#include "test_voices_e2e.moc"

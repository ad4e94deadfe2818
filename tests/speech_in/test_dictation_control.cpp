// Dictation control on the overlay: the microphone button's "on" and "off" with every failure of a
// start, and the phrases put into the input line (and spoken with Auto on). The overlay runs
// against the in-process stand-in; speech is played into the test sound server's microphone.

#include "log_capture.h"
#include "mic_feed.h"
#include "scoped_env.h"

#include "config/config_file.h"
#include "speech_in/azure_stt_worker.h"
#include "speech_in/dictation_control.h"
#include "speech_in/speech_sdk.h"
#include "speech_out/tts_worker.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <optional>

using namespace vantri;
using namespace vantri::test;
using namespace std::chrono_literals;
using vantri::ui::VoiceBotOverlay;

namespace {

constexpr char KEY[] = "standin-azure-key-7c1f04b2d9e3";
const QString DEVICES = QStringLiteral("INFO Qt input devices: ['Vantri Test Microphone']");
const QString NO_KEY = QStringLiteral("ERROR Mic toggle: No Azure key available.");
const QString NO_SDK =
    QStringLiteral("ERROR Mic toggle: the speech recognition module is not available in this build.");
const QString WORKER_NO_SDK = QStringLiteral(
    "ERROR Azure STT disabled: the speech recognition package cannot be loaded in this build.");
const QString WORKER_NO_KEY = QStringLiteral("ERROR Azure STT disabled: missing Azure key.");
const QString NOT_ENABLED =
    QStringLiteral("ERROR Mic toggle error: RuntimeError('Azure STT not enabled (see logs above)')");
const QString ON = QStringLiteral("INFO Mic toggled ON");
const QString OFF = QStringLiteral("INFO Mic toggled OFF");
const QString DEFAULT_MIC = QStringLiteral("INFO Azure STT: using default microphone");
const QString SESSION_STARTED = QStringLiteral("INFO Azure STT: session started");
const QString SESSION_STOPPED = QStringLiteral("INFO Azure STT: session stopped");

// The lines the recognizer logs on its own thread, whenever its session starts and ends, fall
// between those of the button at no set place: each sequence is looked at on its own.
QStringList button_lines(QStringList lines) {
    lines.removeAll(SESSION_STARTED);
    lines.removeAll(SESSION_STOPPED);
    return lines;
}
QStringList session_lines(const QStringList& lines) {
    return lines.filter(QRegularExpression(QStringLiteral("^INFO Azure STT: session (started|stopped)$")));
}

} // namespace

class TestDictationControl : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    std::unique_ptr<ScopedEnv> endpoint_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<VoiceBotOverlay> overlay_;
    MicFeed mic_;

    void store_config(const QString& device, const std::optional<QString>& region_override = std::nullopt) {
        config::ConfigObject stored;
        if (!device.isEmpty())
            config::set_text_member(stored, config::INPUT_DEVICE_NAME, device);
        if (region_override)
            config::set_text_member(stored, config::AZURE_REGION_OVERRIDE, *region_override);
        config::save_config(stored);
    }

    void make_overlay(const QString& cloud_key) {
        config::CloudKeys cloud;
        if (!cloud_key.isEmpty())
            cloud = QJsonObject{{QStringLiteral("azure_key"), cloud_key},
                                {QStringLiteral("azure_region"), QStringLiteral("eastus")}};
        config::EffectiveKeys keys{cloud_key, QStringLiteral("eastus"),
                                   QString::fromLatin1(standin::DEMO_ELEVEN_KEY)};
        overlay_ = std::make_unique<VoiceBotOverlay>(
            cloud, keys, home_.filePath(QStringLiteral("tts_{n}.mp3")), QStringLiteral("demo-token"));
        // The speech queue is looked at here: no worker takes from it (its stop marker goes too).
        overlay_->tts_worker->stop();
        QVERIFY(overlay_->tts_worker->wait(20000));
        while (overlay_->tts_queue.take(0ms)) {
        }
        overlay_->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay_.get()));
        log_->mark();
    }

    QStringList queued_texts() {
        QStringList texts;
        while (auto request = overlay_->tts_queue.take(0ms))
            if (!request->is_stop_marker())
                texts << request->text.value_or(QString());
        return texts;
    }

    static int recognition_threads() {
        return threads_named(QStringLiteral("vantri-stt")) + threads_named(QStringLiteral("vantri-speech"));
    }
    // Whether every recognition thread is gone. QThread::wait returns once a thread's run has
    // ended; the system lets go of the thread itself just after, and so of its name.
    static bool no_recognition_left() {
        return QTest::qWaitFor([] { return recognition_threads() == 0; }, 5000);
    }

    bool wait_for_audio_at_the_standin() {
        return server_.speech().wait_for(
            [](const QList<standin::SpeechFrame>& frames) {
                for (const standin::SpeechFrame& f : frames)
                    if (f.from_client && f.kind == standin::SpeechFrame::Kind::Binary &&
                        f.content_type.isEmpty() && !f.body.isEmpty())
                        return true;
                return false;
            },
            15000);
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        endpoint_ =
            std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", server_.speech_endpoint().toEncoded());
        config::set_config_path(home_.filePath(QStringLiteral(".vantri_config.json")));
        ui::apply_look(*qApp);
        log_ = std::make_unique<LogCapture>();
    }

    void init() {
        speech_in::settle_speech_sdk(true);
        server_.state().reset();
        QFile::remove(config::config_path());
    }

    void cleanup() {
        overlay_.reset();
        QVERIFY(no_recognition_left());
    }

    // Every failed start ends with the button off, no worker and no thread, and these lines.
    void a_failed_start_data() {
        QTest::addColumn<bool>("sdk");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("region");
        QTest::addColumn<QStringList>("lines");
        const QString key = QLatin1String(KEY);
        QTest::newRow("no Azure key") << true << ""
                                      << "" << QStringList{DEVICES, NO_KEY, WORKER_NO_KEY, NOT_ENABLED, OFF};
        QTest::newRow("no speech recognition, key present")
            << false << key << "" << QStringList{DEVICES, NO_SDK, WORKER_NO_SDK, NOT_ENABLED, OFF};
        QTest::newRow("neither key nor speech recognition")
            << false << ""
            << "" << QStringList{DEVICES, NO_KEY, NO_SDK, WORKER_NO_SDK, NOT_ENABLED, OFF};
        QTest::newRow("another set-up failure")
            << true << key << "east us"
            << QStringList{
                   DEVICES,
                   QStringLiteral("ERROR Azure STT init failed: SpeechClientError('The region \"east us\" "
                                  "cannot be part of a host name.')"),
                   NOT_ENABLED, OFF};
    }
    void a_failed_start() {
        QFETCH(bool, sdk);
        QFETCH(QString, key);
        QFETCH(QString, region);
        QFETCH(QStringList, lines);
        // The switch start-up sets.
        speech_in::settle_speech_sdk(sdk);
        std::unique_ptr<ScopedEnv> real_address;
        if (!region.isEmpty()) {
            store_config(QString(), region);
            real_address = std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", QByteArray());
        }
        make_overlay(key);
        QList<bool> toggled; // as the overlay's own handler sees them, in the order it is called
        connect(overlay_->mic_btn, &QPushButton::toggled, this, [&](bool on) { toggled.prepend(on); });
        overlay_->mic_btn->click();
        // The "off" is nested in the "on": a receiver connected after the overlay hears it first.
        QCOMPARE(toggled, (QList<bool>{true, false}));
        QVERIFY(!overlay_->mic_btn->isChecked());
        QVERIFY(!overlay_->stt());
        QCOMPARE(overlay_->dictation().ending_workers(), 0);
        QVERIFY(no_recognition_left());
        QCOMPARE(log_->leveled(), lines);
        QCOMPARE(server_.requests(standin::Route::SpeechRecognition).size(), 0);
    }

    void a_start_then_off() {
        make_overlay(QLatin1String(KEY));
        overlay_->mic_btn->click();
        QVERIFY(overlay_->mic_btn->isChecked());
        QVERIFY(overlay_->stt());
        QVERIFY(overlay_->stt()->isRunning());
        QCOMPARE(button_lines(log_->leveled()), (QStringList{DEVICES, DEFAULT_MIC, ON}));
        QVERIFY(QTest::qWaitFor([&] { return log_->leveled().contains(SESSION_STARTED); }, 10000));
        const QPointer<speech_in::AzureSTTWorker> worker = overlay_->stt();
        overlay_->mic_btn->click();
        QVERIFY(!overlay_->stt());
        // The worker's thread has ended when the click returns (the system lets go of it just after).
        QVERIFY(worker.isNull() || worker->isFinished());
        QVERIFY(QTest::qWaitFor([] { return threads_named(QStringLiteral("vantri-stt")) == 0; }, 5000));
        QVERIFY(log_->leveled().contains(OFF));
        // The click does not wait for the recognizer to end: its session may stop before or after
        // the click logs "off". Once the recognition is over, nothing else has been logged.
        QVERIFY(QTest::qWaitFor([&] { return log_->leveled().contains(SESSION_STOPPED); }, 10000));
        QVERIFY(QTest::qWaitFor(
            [&] { return overlay_->dictation().ending_workers() == 0 && recognition_threads() == 0; }, 5000));
        QCOMPARE(button_lines(log_->leveled()), (QStringList{DEVICES, DEFAULT_MIC, ON, OFF}));
        QCOMPARE(session_lines(log_->leveled()), (QStringList{SESSION_STARTED, SESSION_STOPPED}));
    }

    void the_stored_input_device_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("opens")
            << "Vantri Test Microphone"
            << QStringList{
                   DEVICES,
                   QStringLiteral("INFO Azure STT: trying requested input device: Vantri Test Microphone"),
                   ON};
        QTest::newRow("looks like an output")
            << "Headset output"
            << QStringList{DEVICES,
                           QStringLiteral(
                               "WARNING Requested device looks like an OUTPUT ('Headset output'); ignoring "
                               "and using default mic."),
                           DEFAULT_MIC, ON};
        QTest::newRow("missing")
            << "Gone Mic"
            << QStringList{
                   DEVICES, QStringLiteral("INFO Azure STT: trying requested input device: Gone Mic"),
                   QStringLiteral("WARNING Requested device 'Gone Mic' failed to open (SpeechClientError('No "
                                  "audio input is named \"Gone Mic\".')); falling back to default mic."),
                   DEFAULT_MIC, ON};
    }
    void the_stored_input_device() {
        QFETCH(QString, device);
        QFETCH(QStringList, lines);
        store_config(device);
        make_overlay(QLatin1String(KEY));
        QCOMPARE(overlay_->input_device_name, device);
        overlay_->mic_btn->click();
        QCOMPARE(button_lines(log_->leveled()), lines);
        overlay_->mic_btn->click();
    }

    void off_when_never_on_logs_only_off() {
        make_overlay(QLatin1String(KEY));
        overlay_->_on_mic_toggled(false);
        QCOMPARE(log_->leveled(), QStringList{OFF});
    }

    // What the settings dialog does after a change of the Azure key: the old worker stopped, then
    // the "on" branch run directly, with no "off" line.
    void a_restart_with_the_button_on() {
        make_overlay(QLatin1String(KEY));
        overlay_->mic_btn->click();
        const QPointer<speech_in::AzureSTTWorker> first = overlay_->stt();
        QVERIFY(first);
        log_->mark();
        overlay_->stt()->stop();
        overlay_->_on_mic_toggled(true);
        QVERIFY(overlay_->stt());
        QVERIFY(first.isNull() || overlay_->stt() != first.data());
        QVERIFY(overlay_->mic_btn->isChecked());
        // The old worker's session may stop anywhere among these lines.
        QCOMPARE(button_lines(log_->leveled()).mid(0, 3), (QStringList{DEVICES, DEFAULT_MIC, ON}));
        QVERIFY(!log_->leveled().contains(OFF));
        // The old one goes once its recognition is over.
        QVERIFY(QTest::qWaitFor([&] { return overlay_->dictation().ending_workers() == 0; }, 10000));
        QVERIFY(overlay_->stt()->isRunning());
        // A thread takes its name as it begins to run.
        QVERIFY(QTest::qWaitFor([] { return threads_named(QStringLiteral("vantri-stt")) == 1; }, 5000));
        overlay_->mic_btn->click();
    }

    void append_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QString>("result");
        QTest::newRow("after a word") << "word"
                                      << "Next."
                                      << "word Next.";
        QTest::newRow("after a blank") << "word "
                                       << "Next."
                                       << "word Next.";
        QTest::newRow("into an empty line") << ""
                                            << "Next."
                                            << "Next.";
        QTest::newRow("after a tab") << "word\t"
                                     << "Next."
                                     << "word\t Next.";
        QTest::newRow("after a newline-like blank") << "word\u00a0"
                                                    << "Next."
                                                    << "word\u00a0 Next.";
    }
    void append() {
        QFETCH(QString, line);
        QFETCH(QString, phrase);
        QFETCH(QString, result);
        make_overlay(QLatin1String(KEY));
        overlay_->input->setText(line);
        overlay_->_append(phrase);
        QCOMPARE(overlay_->input->text(), result);
        QCOMPARE(overlay_->input->cursorPosition(), int(result.size()));
        // Auto is off: nothing is spoken.
        QTest::qWait(200);
        QVERIFY(queued_texts().isEmpty());
    }

    void two_phrases_within_100_ms_with_auto_on_are_spoken_together() {
        make_overlay(QLatin1String(KEY));
        overlay_->auto_btn->setChecked(true);
        {
            const QSignalBlocker quiet(overlay_->mic_btn); // the microphone "on" without dictation
            overlay_->mic_btn->setChecked(true);
        }
        overlay_->_append(QStringLiteral("First."));
        overlay_->_append(QStringLiteral("Second."));
        QCOMPARE(overlay_->input->text(), QStringLiteral("First. Second."));
        QVERIFY(queued_texts().isEmpty()); // later, on a timer
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->input->text(), QString(), 2000);
        QTest::qWait(300);
        QCOMPARE(queued_texts(), QStringList{QStringLiteral("First. Second.")});
        QCOMPARE(overlay_->last_text, QStringLiteral("First. Second."));
    }

    void with_the_microphone_off_auto_speaks_nothing() {
        make_overlay(QLatin1String(KEY));
        overlay_->auto_btn->setChecked(true);
        overlay_->_append(QStringLiteral("Typed along."));
        QTest::qWait(300);
        QVERIFY(queued_texts().isEmpty());
        QCOMPARE(overlay_->input->text(), QStringLiteral("Typed along."));
    }

    // Real speech, Auto on: the phrase is spoken; one that comes after the microphone was switched
    // off is appended and not spoken.
    void dictated_phrases_with_auto_on() {
        server_.speech().script_phrases(
            {{"Success", QStringLiteral("Spoken at once.")}, {"Success", QStringLiteral("Came after off.")}});
        make_overlay(QLatin1String(KEY));
        overlay_->auto_btn->setChecked(true);
        overlay_->mic_btn->click();
        QVERIFY(overlay_->stt());
        QVERIFY(wait_for_audio_at_the_standin());
        QString error;
        QVERIFY2(mic_.say(QStringLiteral("Please say this one right away."), &error), qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->last_text, QStringLiteral("Spoken at once."), 20000);
        QCOMPARE(queued_texts(), QStringList{QStringLiteral("Spoken at once.")});
        QCOMPARE(overlay_->input->text(), QString());

        // Switched off in the middle of a sentence: its phrase still comes, later.
        const QString wav =
            mic_.speech_file(QStringLiteral("This sentence is cut off by the button."), &error);
        QVERIFY2(!wav.isEmpty(), qPrintable(error));
        QVERIFY(mic_.start(wav, &error));
        // Switched off once the stand-in hears the sentence: well before its end.
        QVERIFY(server_.speech().wait_for(
            [](const QList<standin::SpeechFrame>& frames) {
                int started = 0;
                for (const standin::SpeechFrame& f : frames)
                    started += !f.from_client && f.path == "speech.startDetected";
                return started >= 2;
            },
            10000));
        QTest::qWait(500);
        // How things stand when the late phrase reaches the input line. It is recognized on the
        // recognizer's thread, maybe before the click has logged "off"; it is put into the line on
        // this thread, after the click.
        std::optional<bool> mic_on_at_append, off_logged_at_append;
        QObject watch; // the connection goes with it
        connect(overlay_->input, &QLineEdit::textChanged, &watch, [&](const QString& text) {
            if (text != QStringLiteral("Came after off."))
                return;
            mic_on_at_append = overlay_->mic_btn->isChecked();
            off_logged_at_append = log_->messages().contains(QStringLiteral("Mic toggled OFF"));
        });
        overlay_->mic_btn->click();
        QVERIFY(!overlay_->mic_btn->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->input->text(), QStringLiteral("Came after off."), 15000);
        QVERIFY(mic_.wait_until_played(30000, &error));
        QTest::qWait(300);
        QVERIFY(queued_texts().isEmpty());
        QCOMPARE(overlay_->input->text(), QStringLiteral("Came after off."));
        QCOMPARE(mic_on_at_append, std::optional<bool>(false));
        QCOMPARE(off_logged_at_append, std::optional<bool>(true));
        QCOMPARE(log_->messages().filter(QStringLiteral("Azure STT recognized: Came after off.")).size(), 1);
    }

    void closing_the_window_ends_dictation() {
        make_overlay(QLatin1String(KEY));
        overlay_->mic_btn->click();
        QVERIFY(QTest::qWaitFor([&] { return log_->leveled().contains(SESSION_STARTED); }, 10000));
        overlay_->close();
        QVERIFY(no_recognition_left());
        QCOMPARE(microphone_streams(QCoreApplication::applicationPid()), 0);
    }
};

QTEST_MAIN(TestDictationControl)
#include "test_dictation_control.moc"

// Dictation when the sound server fails it: a process with no audio input at all, and a microphone
// whose sound server goes away in the middle of recognition. Each case needs a process of its own
// (Qt opens the sound server once per process), so CTest runs one case per entry.

#include "log_capture.h"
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
#include <QAudioDevice>
#include <QDir>
#include <QMediaDevices>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace vantri;
using namespace vantri::test;
using vantri::speech_in::AzureSTTWorker;

namespace {

constexpr char KEY[] = "standin-azure-key-7c1f04b2d9e3";
const QString DEFAULT_MIC = QStringLiteral("INFO Azure STT: using default microphone");
const QString DEFAULT_FAILED = QStringLiteral(
    "ERROR Default microphone failed to open: SpeechClientError('No default audio input is available.')");
const QString NOT_ENABLED =
    QStringLiteral("ERROR Mic toggle error: RuntimeError('Azure STT not enabled (see logs above)')");

// A sound server of this case's own, with a microphone, that the case can take away.
class PrivateSoundServer {
public:
    bool start(QString* error) {
        const QDir dir(dir_.path());
        dir.mkpath(QStringLiteral("pulse"));
        QFile script(dir.filePath(QStringLiteral("server.pa")));
        if (!script.open(QIODevice::WriteOnly))
            return false;
        script.write("load-module module-native-protocol-unix auth-anonymous=1\n"
                     "load-module module-null-sink sink_name=private_feed\n"
                     "load-module module-remap-source source_name=private_mic master=private_feed.monitor "
                     "source_properties=device.description=PrivateMicrophone\n"
                     "set-default-source private_mic\n");
        script.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
        env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir.filePath(QStringLiteral("pulse")));
        env.insert(QStringLiteral("PULSE_STATE_PATH"), dir.filePath(QStringLiteral("pulse")));
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("-F"), script.fileName(),
                        QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                        QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                        QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=error")});
        socket_ = dir.filePath(QStringLiteral("pulse/native"));
        if (QTest::qWaitFor([&] { return QFile::exists(socket_); }, 10000))
            return true;
        *error = QString::fromLocal8Bit(process_.readAll());
        return false;
    }
    QByteArray address() const { return "unix:" + QFile::encodeName(socket_); }
    void kill() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    ~PrivateSoundServer() { kill(); }

private:
    QTemporaryDir dir_;
    QProcess process_;
    QString socket_;
};

} // namespace

class TestSttSoundServer : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<ScopedEnv> endpoint_;

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        endpoint_ =
            std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", server_.speech_endpoint().toEncoded());
        config::set_config_path(home_.filePath(QStringLiteral(".vantri_config.json")));
        speech_in::settle_speech_sdk(true);
        log_ = std::make_unique<LogCapture>();
    }

    // Run with PULSE_SERVER pointing nowhere.
    void no_audio_input_at_all_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QStringList>("lines");
        const QString devices = QStringLiteral("INFO Qt input devices: []");
        QTest::newRow("the default microphone fails")
            << ""
            << QStringList{devices, DEFAULT_MIC, DEFAULT_FAILED, NOT_ENABLED,
                           QStringLiteral("INFO Mic toggled OFF")};
        QTest::newRow("the requested device and the default fail")
            << "Some Mic"
            << QStringList{
                   devices,
                   QStringLiteral("INFO Azure STT: trying requested input device: Some Mic"),
                   QStringLiteral("WARNING Requested device 'Some Mic' failed to open (SpeechClientError('No "
                                  "audio input is named \"Some Mic\".')); falling back to default mic."),
                   DEFAULT_MIC,
                   DEFAULT_FAILED,
                   NOT_ENABLED,
                   QStringLiteral("INFO Mic toggled OFF")};
    }
    void no_audio_input_at_all() {
        QFETCH(QString, device);
        QFETCH(QStringList, lines);
        if (!QMediaDevices::audioInputs().isEmpty())
            QSKIP("needs a process whose sound server is not there");
        // The worker alone: disabled, with its one line.
        log_->mark();
        {
            AzureSTTWorker worker(QLatin1String(KEY), QStringLiteral("eastus"), std::nullopt);
            QVERIFY(!worker._enabled);
            QCOMPARE(log_->leveled(), (QStringList{DEFAULT_MIC, DEFAULT_FAILED}));
        }
        // The button.
        config::ConfigObject stored;
        if (!device.isEmpty())
            config::set_text_member(stored, config::INPUT_DEVICE_NAME, device);
        config::save_config(stored);
        ui::VoiceBotOverlay overlay(QJsonObject{{QStringLiteral("azure_key"), QLatin1String(KEY)}},
                                    {QLatin1String(KEY), QStringLiteral("eastus"), QString()},
                                    home_.filePath(QStringLiteral("tts_{n}.mp3")),
                                    QStringLiteral("demo-token"));
        log_->mark();
        overlay.mic_btn->click();
        QVERIFY(!overlay.mic_btn->isChecked());
        QVERIFY(!overlay.stt());
        QCOMPARE(log_->leveled(), lines);
    }

    // Run with VANTRI_TEST_PRIVATE_SOUND_SERVER=1: the case starts its own sound server.
    void the_microphone_goes_away_during_recognition() {
        if (!qEnvironmentVariableIsSet("VANTRI_TEST_PRIVATE_SOUND_SERVER"))
            QSKIP("needs a process of its own with VANTRI_TEST_PRIVATE_SOUND_SERVER=1");
        PrivateSoundServer sound;
        QString error;
        QVERIFY2(sound.start(&error), qPrintable(error));
        qputenv("PULSE_SERVER", sound.address());
        QTRY_VERIFY_WITH_TIMEOUT(!QMediaDevices::defaultAudioInput().isNull(), 10000);
        QCOMPARE(QMediaDevices::defaultAudioInput().description(), QStringLiteral("PrivateMicrophone"));

        log_->mark();
        AzureSTTWorker worker(QLatin1String(KEY), QStringLiteral("eastus"), std::nullopt);
        QVERIFY(worker._enabled);
        worker.start();
        QVERIFY(server_.speech().wait_for(
            [](const QList<standin::SpeechFrame>& frames) {
                for (const standin::SpeechFrame& f : frames)
                    if (f.from_client && f.kind == standin::SpeechFrame::Kind::Binary &&
                        f.content_type.isEmpty() && !f.body.isEmpty())
                        return true;
                return false;
            },
            20000));
        sound.kill();
        const QString canceled =
            QStringLiteral("ERROR Azure STT canceled: reason=CancellationReason.Error "
                           "details='The microphone stopped: the sound system stopped working.'");
        QVERIFY2(QTest::qWaitFor([&] { return log_->leveled().contains(canceled); }, 15000),
                 qPrintable(log_->text()));
        QVERIFY(QTest::qWaitFor(
            [&] { return log_->leveled().last() == QStringLiteral("INFO Azure STT: session stopped"); },
            10000));
        // The worker goes on idling until it is stopped.
        QVERIFY(worker.isRunning());
        worker.stop();
        // The stream was ended and the connection closed properly (the stand-in records the close
        // on its own thread).
        QVERIFY(server_.speech().wait_for(
            [](const QList<standin::SpeechFrame>& frames) {
                bool ended = false, closed = false;
                for (const standin::SpeechFrame& f : frames) {
                    if (f.from_client && f.kind == standin::SpeechFrame::Kind::Binary &&
                        f.content_type.isEmpty() && f.body.isEmpty())
                        ended = true;
                    if (f.from_client && f.kind == standin::SpeechFrame::Kind::Close && f.close_code == 1000)
                        closed = true;
                }
                return ended && closed;
            },
            10000));
    }
};

QTEST_MAIN(TestSttSoundServer)
#include "test_stt_sound_server.moc"

#include "config/config_file.h"
#include "log_capture.h"
#include "tools/standin/standin_server.h"
#include "ui/help_dialog.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMediaDevices>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/prctl.h>

using namespace vantri;
using vantri::ui::HelpDialog;
using vantri::ui::VoiceBotOverlay;

namespace {

constexpr char SILENT_SOURCE[] = "vantri_silence";

// A PulseAudio of this suite's own that offers no output at all: the sound server of a machine
// with every output unplugged.
class SoundServerWithoutOutputs {
public:
    ~SoundServerWithoutOutputs() {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            if (!process_.waitForFinished(5000))
                process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // Starts it and points this process at it.
    bool start(QString* error) {
        const QString socket = dir_.filePath(QStringLiteral("native"));
        const QString script = dir_.filePath(QStringLiteral("no-outputs.pa"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
            return fail(error, QStringLiteral("cannot write %1").arg(script));
        // One silent input and no output: the input shows that the program talks to this server.
        file.write(
            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + QFile::encodeName(socket) +
            "\nload-module module-null-source source_name=" + SILENT_SOURCE + "\n");
        file.close();
        QDir(dir_.path()).mkpath(QStringLiteral("pulse"));
        QDir(dir_.path()).mkpath(QStringLiteral("state"));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("pulse")));
        environment.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
        environment.remove(QStringLiteral("PULSE_SERVER"));
        process_.setProcessEnvironment(environment);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // It goes with the suite, however the suite ends.
        process_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process_.start(QStringLiteral("pulseaudio"),
                       {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
                        QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                        QStringLiteral("--use-pid-file=no"), QStringLiteral("--system=false"),
                        QStringLiteral("--log-target=stderr"), QStringLiteral("--log-level=error")});
        if (!process_.waitForStarted(10000))
            return fail(error, QStringLiteral("pulseaudio did not start: %1").arg(process_.errorString()));

        const QByteArray server = "unix:" + QFile::encodeName(socket);
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000) {
            QProcess info;
            info.start(QStringLiteral("pactl"), {QStringLiteral("--server=") + QString::fromLocal8Bit(server),
                                                 QStringLiteral("info")});
            if (info.waitForFinished(5000) && info.exitCode() == 0) {
                qputenv("PULSE_SERVER", server);
                return true;
            }
            if (process_.state() == QProcess::NotRunning)
                break;
            QThread::msleep(100);
        }
        return fail(error, QStringLiteral("pulseaudio did not answer: ") +
                               QString::fromLocal8Bit(process_.readAll()));
    }

private:
    static bool fail(QString* error, const QString& why) {
        *error = why;
        return false;
    }

    QTemporaryDir dir_;
    QProcess process_;
};

} // namespace

class TestHelpDialogNoOutputs : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    vantri::test::LogCapture log_;

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        config::set_config_path(home_.filePath(QStringLiteral(".vantri_config.json")));
        ui::apply_look(*qApp);
        QVERIFY2(QMediaDevices::audioOutputs().isEmpty(), "the sound server offers outputs");
        const auto ours = [] {
            for (const QAudioDevice& input : QMediaDevices::audioInputs())
                if (input.id() == SILENT_SOURCE)
                    return true;
            return false;
        };
        QVERIFY2(ours(), "the program does not talk to the sound server without outputs");
    }

    void dialog_opens_with_an_empty_output_list() {
        // A name stored while a device was still there.
        config::ConfigObject stored = config::ConfigObject::object();
        stored["output_device_name"] = "Vantri Test Speakers";
        config::save_config(stored);
        const QByteArray file_before = config::format_config(stored);

        const config::EffectiveKeys keys{QStringLiteral("ak"), QStringLiteral("eastus"),
                                         QString::fromLatin1(standin::DEMO_ELEVEN_KEY)};
        VoiceBotOverlay overlay(config::CloudKeys(), keys, home_.filePath(QStringLiteral("tts_{n}.mp3")),
                                QStringLiteral("tok"));
        overlay.show();
        QVERIFY(QTest::qWaitForWindowExposed(&overlay));
        log_.mark();

        HelpDialog dialog(overlay);
        QVERIFY(dialog.output_dd);
        QCOMPARE(dialog.output_dd->count(), 0);
        QCOMPARE(dialog.output_dd->currentIndex(), -1);
        // Nothing applied or stored.
        QCOMPARE(log_.messages(), QStringList());
        QFile file(config::config_path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), file_before);

        // The controls take the height the empty list asked for as the tab was being built (in the
        // application's look, before the overlay's style sheet reaches it), not the 28 pixels of
        // a list that could not be built.
        QWidget holder;
        const int height = QComboBox(&holder).sizeHint().height();
        QVERIFY(height > 0 && height != 28);
        for (QPushButton* button : {dialog.azure_btn, dialog.eleven_btn, dialog.ok_btn, dialog.reset_btn}) {
            QCOMPARE(button->minimumHeight(), height);
            QCOMPARE(button->maximumHeight(), height);
        }
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(dialog.azure_btn->height(), height);
        dialog.accept();
        QVERIFY(!dialog.isVisible());
    }
};

int main(int argc, char** argv) {
    // The sound server comes first: the program sees the devices of the server it first talks to.
    SoundServerWithoutOutputs sound;
    QString error;
    if (!sound.start(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QApplication app(argc, argv);
    TestHelpDialogNoOutputs test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_help_dialog_no_outputs.moc"

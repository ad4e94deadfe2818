// Hotkeys: from a key press sent through XTEST to the action's effect on the GUI thread (Ctrl+A
// switching "Auto", the chord switching the microphone button), and what the keyboard hook's thread
// costs while no key comes: its CPU time and its wake-ups over a minute. A real overlay on a
// private X server with a window manager, another program holding the focus.

#include "app/log.h"
#include "bench_support.h"
#include "config/config_file.h"
#include "fake_keys.h"
#include "key_client.h"
#include "platform/http/blocking_http.h"
#include "private_desktop.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <unistd.h>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int DEFAULT_PRESSES = 41;
constexpr int EFFECT_TIMEOUT_MS = 5000;
constexpr int BETWEEN_PRESSES_MS = 30;
constexpr int DEFAULT_IDLE_S = 60;
constexpr char IDLE_VARIABLE[] = "VANTRI_BENCH_IDLE_S"; // a shorter idle minute, for a quick look
constexpr char HOOK_THREAD[] = "vantri-keys";

// The id of the process's thread named name, 0 when there is none.
int thread_named(const QString& name) {
    for (const QString& task :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            return task.toInt();
    }
    return 0;
}

struct ThreadUse {
    double cpu_ms = -1;   // time on a CPU (schedstat, nanoseconds)
    qint64 wake_ups = -1; // context switches, voluntary and not
};

ThreadUse thread_use(int thread) {
    ThreadUse use;
    QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(thread));
    if (schedstat.open(QIODevice::ReadOnly))
        use.cpu_ms = schedstat.readAll().split(' ').value(0).toDouble() / 1e6;
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(thread));
    if (status.open(QIODevice::ReadOnly)) {
        use.wake_ups = 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                use.wake_ups += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    return use;
}

// Milliseconds from pressing key (with the modifier held) to the button's toggled signal.
Samples press_to_toggle(QPushButton& button, test::FakeKeys& keys, const QString& modifier,
                        const QString& key, int presses) {
    Samples samples;
    double toggled_at = -1;
    const QMetaObject::Connection connection =
        QObject::connect(&button, &QPushButton::toggled, [&] { toggled_at = now_ms(); });
    keys.press(modifier);
    for (int n = 0; n < presses; ++n) {
        toggled_at = -1;
        QEventLoop loop;
        QTimer::singleShot(EFFECT_TIMEOUT_MS, &loop, &QEventLoop::quit);
        QObject::connect(&button, &QPushButton::toggled, &loop, &QEventLoop::quit);
        const double pressed_at = now_ms();
        keys.press(key);
        if (toggled_at < 0)
            loop.exec();
        keys.release(key);
        if (toggled_at >= 0)
            samples.add(toggled_at - pressed_at);
        QTest::qWait(BETWEEN_PRESSES_MS);
    }
    keys.release(modifier);
    QObject::disconnect(connection);
    return samples;
}

void measure(ui::VoiceBotOverlay& overlay) {
    test::FakeKeys keys;
    test::KeyClient client;
    if (!keys.ready() || !client.start_window(QStringLiteral("Another program")) || !client.focus()) {
        report_missing(QStringLiteral("hotkeys"), QStringLiteral("no key client on the desktop"));
        return;
    }
    const int presses = repetitions(DEFAULT_PRESSES);
    report(
        QStringLiteral("hotkeys.ctrl_a_press_to_auto_switched"),
        press_to_toggle(*overlay.auto_btn, keys, QStringLiteral("Control_L"), QStringLiteral("a"), presses),
        QStringLiteral("ms"));
    // Disconnected from dictation: the button alone is looked at.
    QObject::disconnect(overlay.mic_btn, nullptr, &overlay, nullptr);
    report(QStringLiteral("hotkeys.chord_alt_press_to_mic_switched"),
           press_to_toggle(*overlay.mic_btn, keys, QStringLiteral("Control_L"), QStringLiteral("Alt_L"),
                           presses),
           QStringLiteral("ms"));

    const int thread = thread_named(QString::fromLatin1(HOOK_THREAD));
    if (thread == 0) {
        report_missing(QStringLiteral("hotkeys.hook_thread_idle"), QStringLiteral("no hook thread"));
        return;
    }
    bool ok = false;
    int idle_s = qEnvironmentVariableIntValue(IDLE_VARIABLE, &ok);
    if (!ok || idle_s <= 0)
        idle_s = DEFAULT_IDLE_S;
    QTest::qWait(500); // the last key's events are over
    const ThreadUse before = thread_use(thread);
    QTest::qWait(idle_s * 1000);
    const ThreadUse after = thread_use(thread);
    const QString over = QStringLiteral("over %1 s without a key").arg(idle_s);
    report_value(QStringLiteral("hotkeys.hook_thread_idle_cpu"), after.cpu_ms - before.cpu_ms,
                 QStringLiteral("ms"), over);
    report_value(QStringLiteral("hotkeys.hook_thread_idle_wake_ups"),
                 double(after.wake_ups - before.wake_ups), QStringLiteral("wake-ups"), over);
}

int run(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir work;
    const QDir dir(work.path());
    dir.mkpath(QStringLiteral("log"));
    log::open_file(dir.filePath(QStringLiteral("log")));
    config::set_config_path(dir.filePath(QStringLiteral(".vantri_config.json")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));

    standin::StandinServer server;
    if (!server.start_in_thread()) {
        report_missing(QStringLiteral("hotkeys"), server.error_text());
        return 1;
    }
    qputenv("VANTRI_EDGE_TTS_BASE", server.edge_tts_base().toEncoded());
    qputenv("VANTRI_ELEVENLABS_API_BASE", server.elevenlabs_api_base().toEncoded());
    ui::apply_look(app);
    {
        ui::VoiceBotOverlay overlay(config::CloudKeys(),
                                    config::EffectiveKeys{QString::fromLatin1(standin::DEMO_AZURE_KEY),
                                                          QString::fromLatin1(standin::DEMO_AZURE_REGION),
                                                          QString::fromLatin1(standin::DEMO_ELEVEN_KEY)},
                                    dir.filePath(QStringLiteral("audio/tts_{n}.mp3")),
                                    QStringLiteral("demo-token"));
        overlay.show();
        if (QTest::qWaitForWindowExposed(&overlay))
            measure(overlay);
        else
            report_missing(QStringLiteral("hotkeys"), QStringLiteral("the overlay was never shown"));
        overlay.close();
    }
    http::BlockingHttp::shutdown();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return test::run_on_private_desktop(argc, argv, run);
}

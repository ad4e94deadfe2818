// The whole program's global hotkeys on a private X server with a window manager, with another
// program (our key client) holding the focus.

#include "fake_keys.h"
#include "key_client.h"
#include "private_desktop.h"
#include "program_run.h"
#include "sink_recorder.h"
#include "standin_process.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <atomic>
#include <thread>

using namespace vantri::test;
using namespace Qt::StringLiterals;

namespace {

constexpr int WINDOW_WAIT_MS = 20000;
constexpr int WAIT_MS = 5000;
constexpr int SOUND_WAIT_MS = 20000;
constexpr int BRIDGE_MS = 400; // the synthetic voice's word gaps are shorter
constexpr char SENTENCE[] = "This sentence is spoken while the window is out of sight.";

bool wait_for_state(unsigned long window, WmState state) {
    QElapsedTimer clock;
    clock.start();
    while (wm_state(window) != state) {
        if (clock.elapsed() > WAIT_MS)
            return false;
        QTest::qWait(5);
    }
    return true;
}

QStringList log_lines_at(ProgramRun& run, const QString& level) {
    return run.log_text().split(u"\r\n"_s, Qt::SkipEmptyParts).filter(u' ' + level + u' ');
}

// Why no window came: how the program ended (or that it still runs) and what it logged.
QString no_window_report(ProgramRun& run) {
    const bool ended = run.process().waitForFinished(0) || run.process().state() == QProcess::NotRunning;
    return (ended ? run.end_report() : u"still running"_s) + u"\nlog:\n"_s + run.log_text();
}

} // namespace

class TestHotkeysE2E : public QObject {
    Q_OBJECT
private:
    // A stand-in of its own for each case: what one case does to it cannot spoil the next.
    std::unique_ptr<StandinProcess> standin_;

    // A run pointed at the stand-in, with a stored token so that no prompt is shown.
    std::unique_ptr<ProgramRun> prepared_run() {
        auto run = std::make_unique<ProgramRun>();
        standin_->point_at_me(run->environment());
        QFile config(run->home() + u"/.vantri_config.json"_s);
        if (config.open(QIODevice::WriteOnly))
            config.write("{\"token\": \"demo-token\"}");
        return run;
    }

    static void close_and_expect_status_zero(ProgramRun& run, unsigned long window) {
        QVERIFY(request_close(window));
        QVERIFY2(run.wait_for_exit(15000), "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QVERIFY2(!run.log_text().contains(u" ERROR "_s), qPrintable(run.log_text()));
    }

private slots:
    void init() {
        standin_ = std::make_unique<StandinProcess>();
        QVERIFY(standin_->start());
    }
    void cleanup() { standin_.reset(); }

    // Typed into the overlay, then, with another program in front: Ctrl+Tab hides the overlay and
    // Ctrl+Enter speaks the line, heard whole on the speakers.
    void ctrl_enter_speaks_the_line_while_minimized() {
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        SinkRecorder speakers(QString::fromUtf8(SPEAKERS_SINK));
        QVERIFY2(speakers.start(), qPrintable(speakers.error_text()));
        run.start();
        const auto overlay = wait_for_window(u"Vantri"_s, run.process().processId(), WINDOW_WAIT_MS);
        QVERIFY2(overlay, qPrintable(no_window_report(run)));
        KeyClient client;
        QVERIFY(client.start_window(u"Another program"_s));

        QVERIFY(xdotool({u"windowactivate"_s, u"--sync"_s, QString::number(overlay->id)}));
        QVERIFY(xdotool({u"type"_s, u"--delay"_s, u"10"_s, QString::fromLatin1(SENTENCE)}));
        QVERIFY(client.focus());
        client.clear();
        QVERIFY(xdotool({u"key"_s, u"ctrl+Tab"_s}));
        QVERIFY(wait_for_state(overlay->id, WmState::Iconic));
        QCOMPARE(speakers.sound_ms(), qint64(0));

        QVERIFY(xdotool({u"key"_s, u"ctrl+Return"_s}));
        QVERIFY(standin_->wait_for_line(u"GET /consumer/speech/synthesize/readaloud/edge/v1 101"_s,
                                        SOUND_WAIT_MS));
        // Heard from its start to its end: one utterance, well over a second long.
        QTRY_VERIFY2_WITH_TIMEOUT(speakers.sound_ms() > 1500,
                                  qPrintable(speakers.describe(BRIDGE_MS) + run.log_text()), SOUND_WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(speakers.segments(BRIDGE_MS).size() == 1 &&
                                     speakers.recorded_ms() - speakers.segments(BRIDGE_MS).last().end_ms >
                                         1000,
                                 SOUND_WAIT_MS);
        QCOMPARE(wm_state(overlay->id), WmState::Iconic);
        // The other program got Ctrl+Enter too, but never the Tab.
        QVERIFY(client.wait_for_line(u"press Return 4"_s, WAIT_MS));
        QVERIFY(!client.key_lines().filter(u"press Tab"_s).size());
        close_and_expect_status_zero(run, overlay->id);
    }

    // Another program holds Ctrl+Tab before the program starts: it starts all the same, says so
    // once, and Ctrl+Tab still minimizes it.
    void ctrl_tab_held_by_another_program() {
        KeyClient holder;
        QVERIFY(holder.start_grab(u"all"_s));
        QCOMPARE(holder.lines().filter(u" ok"_s).size(), 4);
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        run.start();
        const auto overlay = wait_for_window(u"Vantri"_s, run.process().processId(), WINDOW_WAIT_MS);
        QVERIFY2(overlay, qPrintable(no_window_report(run)));
        // The stored token is protected at start, which may bring the key file's own warning.
        const QStringList warnings = log_lines_at(run, u"WARNING"_s).filter(u"'ctrl+tab'"_s);
        QCOMPARE(warnings.size(), 1);

        KeyClient client;
        QVERIFY(client.start_window(u"Another program"_s));
        QVERIFY(client.focus());
        QVERIFY(xdotool({u"key"_s, u"ctrl+Tab"_s}));
        QVERIFY(wait_for_state(overlay->id, WmState::Iconic));
        QVERIFY(holder.wait_for_line(u"grabbed press Tab"_s, WAIT_MS));
        QVERIFY(xdotool({u"key"_s, u"ctrl+Tab"_s}));
        QVERIFY(wait_for_state(overlay->id, WmState::Shown));
        QCOMPARE(log_lines_at(run, u"WARNING"_s).filter(u"'ctrl+tab'"_s).size(), 1);
        close_and_expect_status_zero(run, overlay->id);
    }

    // Without an X display (another platform plugin draws the window) there is no way to see keys:
    // start-up ends through the last resort, cleanly, with status 1.
    void no_x_display_ends_start_up() {
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        run.environment().remove(u"DISPLAY"_s);
        run.environment().insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        run.start();
        QVERIFY2(run.wait_for_exit(30000), "the program did not end");
        QVERIFY2(!run.crashed(), qPrintable(run.end_report()));
        QCOMPARE(run.exit_code(), 1);
        const QStringList errors = log_lines_at(run, u"ERROR"_s);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains(u"Uncaught exception: KeyboardHookError('cannot open the X display"_s),
                 qPrintable(errors[0]));
        QVERIFY2(run.standard_error().contains(u"KeyboardHookError: cannot open the X display"_s),
                 qPrintable(run.standard_error()));
    }

    // Closed while hotkeys keep coming: the program ends with status 0.
    void closing_while_keys_arrive_ends_cleanly_data() {
        QTest::addColumn<int>("typing_ms"); // how long keys come before the close
        QTest::newRow("at once") << 0;
        QTest::newRow("after a while") << 700;
    }
    void closing_while_keys_arrive_ends_cleanly() {
        QFETCH(int, typing_ms);
        auto owned = prepared_run();
        ProgramRun& run = *owned;
        run.start();
        const auto overlay = wait_for_window(u"Vantri"_s, run.process().processId(), WINDOW_WAIT_MS);
        QVERIFY2(overlay, qPrintable(no_window_report(run)));
        KeyClient client;
        QVERIFY(client.start_window(u"Another program"_s));
        QVERIFY(client.focus());
        std::atomic<bool> typing{true};
        std::thread typist([&] {
            FakeKeys keys;
            while (typing)
                keys.send(
                    u"+Control_L +a -a +Up -Up +Down -Down +m -m +Shift_L -Shift_L +Tab -Tab -Control_L"_s);
        });
        QTest::qWait(typing_ms);
        QVERIFY(request_close(overlay->id));
        const bool ended = run.wait_for_exit(15000);
        typing = false;
        typist.join();
        FakeKeys().send(u"-Control_L"_s);
        QVERIFY2(ended, "the program did not end after its window was closed");
        QVERIFY2(run.ended_cleanly(), qPrintable(run.end_report()));
        QVERIFY2(!run.log_text().contains(u"Uncaught exception"_s), qPrintable(run.log_text()));
    }
};

VANTRI_TEST_MAIN_ON_PRIVATE_DESKTOP(TestHotkeysE2E)
#include "test_hotkeys_e2e.moc"

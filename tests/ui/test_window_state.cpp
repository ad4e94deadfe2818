// The overlay's minimize toggle against a real window manager (on a private X server), including
// what the user does to the window behind the program's back, and the native event hook on X11.

#include "config/config_file.h"
#include "private_desktop.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QWindowStateChangeEvent>

using namespace vantri;
using namespace vantri::test;
using namespace Qt::StringLiterals;
using vantri::ui::VoiceBotOverlay;

namespace {

constexpr int WAIT_MS = 5000;
// Longer than the toggle's delay with room to spare: a run that was due has happened.
constexpr int PAST_THE_DELAY_MS = 600;

// The window states Qt reports, one entry per change, minimized or not.
class StateLog : public QObject {
public:
    explicit StateLog(QWidget& window) : window_(window) { window.installEventFilter(this); }
    ~StateLog() override { window_.removeEventFilter(this); }
    QList<bool> minimized;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::WindowStateChange)
            minimized << window_.isMinimized();
        return false;
    }

private:
    QWidget& window_;
};

} // namespace

class TestWindowState : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    std::unique_ptr<VoiceBotOverlay> overlay_;

    unsigned long window() const { return static_cast<unsigned long>(overlay_->winId()); }
    QString window_arg() const { return QString::number(window()); }

    bool wait_for(WmState state) {
        QElapsedTimer clock;
        clock.start();
        while (wm_state(window()) != state) {
            if (clock.elapsed() > WAIT_MS)
                return false;
            QTest::qWait(5);
        }
        return true;
    }

    // The toggle as the Ctrl+Tab hotkey runs it, and the time until its run is over.
    void toggle_and_wait() {
        overlay_->toggle_minimize();
        QTest::qWait(PAST_THE_DELAY_MS);
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(u"data"_s)));
        config::set_config_path(home_.filePath(u".vantri_config.json"_s));
        ui::apply_look(*qApp);
    }

    void init() {
        const config::EffectiveKeys keys{u"ak"_s, u"westeurope"_s,
                                         QString::fromLatin1(standin::DEMO_ELEVEN_KEY)};
        overlay_ = std::make_unique<VoiceBotOverlay>(config::CloudKeys(), keys,
                                                     home_.filePath(u"tts_{n}.mp3"_s), u"tok"_s);
        overlay_->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay_.get()));
        QVERIFY(wait_for(WmState::Shown));
    }

    void cleanup() { overlay_.reset(); }

    // The toggle acts 100 ms after it is called, not at once; the second call restores the window
    // at the geometry it had.
    void the_toggle_minimizes_after_100_ms_and_restores() {
        const std::optional<QRect> before = screen_geometry(window());
        QVERIFY(before);
        const QRect qt_before = overlay_->geometry();
        QElapsedTimer clock;
        clock.start();
        overlay_->toggle_minimize();
        QVERIFY(!overlay_->is_minimized);
        QVERIFY(!overlay_->normal_geometry);
        QVERIFY(wait_for(WmState::Iconic));
        QVERIFY2(clock.elapsed() >= 100, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(overlay_->is_minimized);
        QCOMPARE(overlay_->normal_geometry, std::optional<QRect>(qt_before));
        QVERIFY(has_net_wm_state(window(), "_NET_WM_STATE_HIDDEN"));
        QTRY_VERIFY_WITH_TIMEOUT(overlay_->isMinimized(), WAIT_MS);

        clock.restart();
        overlay_->toggle_minimize();
        QVERIFY(overlay_->is_minimized);
        QVERIFY(wait_for(WmState::Shown));
        QVERIFY2(clock.elapsed() >= 100, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!overlay_->is_minimized);
        QTRY_COMPARE_WITH_TIMEOUT(screen_geometry(window()), before, WAIT_MS);
        QCOMPARE(overlay_->geometry(), qt_before);
        QVERIFY(!overlay_->isMinimized());
    }

    // Two presses within 100 ms give two runs: minimized, then restored.
    void two_presses_within_100_ms_minimize_then_restore() {
        const std::optional<QRect> before = screen_geometry(window());
        StateLog states(*overlay_);
        overlay_->toggle_minimize();
        QTest::qWait(40);
        overlay_->toggle_minimize();
        QTRY_VERIFY_WITH_TIMEOUT(states.minimized.size() >= 2, WAIT_MS);
        QTest::qWait(PAST_THE_DELAY_MS);
        QCOMPARE(states.minimized.first(), true);
        QCOMPARE(states.minimized.last(), false);
        QVERIFY(!overlay_->is_minimized);
        QVERIFY(wait_for(WmState::Shown));
        QTRY_COMPARE_WITH_TIMEOUT(screen_geometry(window()), before, WAIT_MS);
    }

    // Restored by the user through the window manager: the program's record still says minimized,
    // so the next toggle shows the window and puts the saved geometry back (a window moved since
    // jumps back), and only the one after that minimizes it.
    void restored_behind_the_programs_back() {
        const std::optional<QRect> before = screen_geometry(window());
        toggle_and_wait();
        QVERIFY(wait_for(WmState::Iconic));
        QVERIFY(xdotool({u"windowactivate"_s, u"--sync"_s, window_arg()}));
        QVERIFY(wait_for(WmState::Shown));
        QTRY_VERIFY_WITH_TIMEOUT(!overlay_->isMinimized(), WAIT_MS);
        QVERIFY(overlay_->is_minimized);
        // Moved by the user.
        QVERIFY(xdotool({u"windowmove"_s, u"--sync"_s, window_arg(), u"300"_s, u"400"_s}));
        QTRY_VERIFY_WITH_TIMEOUT(screen_geometry(window()) != before, WAIT_MS);

        toggle_and_wait();
        QVERIFY(!overlay_->is_minimized);
        QCOMPARE(wm_state(window()), WmState::Shown);
        QTRY_COMPARE_WITH_TIMEOUT(screen_geometry(window()), before, WAIT_MS);

        toggle_and_wait();
        QVERIFY(overlay_->is_minimized);
        QVERIFY(wait_for(WmState::Iconic));
    }

    // Minimized by the user through the window manager: the record still says shown, so the next
    // toggle saves the geometry and minimizes (nothing to see), and the one after restores.
    void minimized_behind_the_programs_back() {
        const std::optional<QRect> before = screen_geometry(window());
        const QRect qt_before = overlay_->geometry();
        QVERIFY(xdotool({u"windowminimize"_s, u"--sync"_s, window_arg()}));
        QVERIFY(wait_for(WmState::Iconic));
        QTRY_VERIFY_WITH_TIMEOUT(overlay_->isMinimized(), WAIT_MS);
        QVERIFY(!overlay_->is_minimized);

        toggle_and_wait();
        QVERIFY(overlay_->is_minimized);
        QCOMPARE(overlay_->normal_geometry, std::optional<QRect>(qt_before));
        QCOMPARE(wm_state(window()), WmState::Iconic);

        toggle_and_wait();
        QVERIFY(!overlay_->is_minimized);
        QVERIFY(wait_for(WmState::Shown));
        QTRY_COMPARE_WITH_TIMEOUT(screen_geometry(window()), before, WAIT_MS);
    }

    // On X11 the native events are xcb events, never Windows messages: every one goes to the
    // standard handling, minimized or not, and the window keeps taking the mouse.
    void native_events_go_to_the_standard_handling_on_x11_data() {
        QTest::addColumn<bool>("minimized");
        QTest::newRow("shown") << false;
        QTest::newRow("minimized") << true;
    }
    void native_events_go_to_the_standard_handling_on_x11() {
        QFETCH(bool, minimized);
        if (minimized) {
            toggle_and_wait();
            QTRY_VERIFY_WITH_TIMEOUT(overlay_->isMinimized(), WAIT_MS);
        }
        // What a Windows hit test would look like, to be sure it is not read as one here.
        struct {
            quint32 bytes[12] = {0, 132, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        } message;
        for (const QByteArray& type :
             {QByteArray("xcb_generic_event_t"), QByteArray("windows_generic_MSG")}) {
            qintptr result = 12345;
            QVERIFY(!overlay_->nativeEvent(type, &message, &result));
            QCOMPARE(result, qintptr(12345));
        }
    }
};

VANTRI_TEST_MAIN_ON_PRIVATE_DESKTOP(TestWindowState)
#include "test_window_state.moc"

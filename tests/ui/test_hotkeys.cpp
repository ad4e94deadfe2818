// The overlay's global hotkeys and the Ctrl+Alt chord with real keys: a private X server with a
// window manager, another program (our key client) holding the focus, the overlay built against the
// in-process stand-ins.

#include "app/failure.h"
#include "config/config_file.h"
#include "fake_keys.h"
#include "key_client.h"
#include "log_capture.h"
#include "private_desktop.h"
#include "speech_out/tts_worker.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <thread>

using namespace vantri;
using namespace vantri::test;
using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using vantri::ui::VoiceBotOverlay;

namespace {

constexpr int WAIT_MS = 5000;
// Long enough for a key that was sent to have had every effect it would have.
constexpr int SETTLE_MS = 400;

QStringList item_texts(const QComboBox& list) {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i)
        texts << list.itemText(i);
    return texts;
}

QStringList edge_short_names() {
    QStringList names;
    for (const standin::EdgeVoice& voice : standin::edge_voices())
        names << voice.short_name;
    return names;
}

QStringList eleven_names() {
    QStringList names;
    for (const standin::ElevenVoice& voice : standin::eleven_voices())
        names << voice.name;
    return names;
}

// The ids of the process's threads named name (the keyboard hook names its thread).
int threads_named(const QString& name) {
    int count = 0;
    for (const QString& task : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(u"/proc/self/task/%1/comm"_s.arg(task));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ++count;
    }
    return count;
}

// Watches every queued call the application delivers, and to which object.
class QueuedCallWatch : public QObject {
public:
    QueuedCallWatch() { qApp->installEventFilter(this); }
    ~QueuedCallWatch() override { qApp->removeEventFilter(this); }
    bool delivered_to(const void* receiver) const { return receivers_.contains(receiver); }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            receivers_.insert(receiver);
        return false;
    }

private:
    QSet<const void*> receivers_;
};

} // namespace

class TestHotkeys : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    LogCapture log_;
    KeyClient client_;
    FakeKeys keys_;
    std::unique_ptr<VoiceBotOverlay> overlay_;
    // The microphone button's toggled signal, and whether each came on the GUI thread.
    QList<bool> mic_toggles_;
    bool mic_toggled_elsewhere_ = false;

    unsigned long overlay_window() const { return static_cast<unsigned long>(overlay_->winId()); }

    bool press(const QString& combination) { return xdotool({u"key"_s, combination}); }

    QStringList client_presses() {
        QStringList out;
        for (const QString& line : client_.key_lines())
            if (line.startsWith(u"press "_s))
                out << line.section(u' ', 1, 1);
        return out;
    }

    bool wait_for_state(WmState state) {
        QElapsedTimer clock;
        clock.start();
        while (wm_state(overlay_window()) != state) {
            if (clock.elapsed() > WAIT_MS)
                return false;
            QTest::qWait(5);
        }
        return true;
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(u"data"_s)));
        config::set_config_path(home_.filePath(u".vantri_config.json"_s));
        ui::apply_look(*qApp);
        QVERIFY(keys_.ready());
        QVERIFY(client_.start_window(u"Another program"_s));
    }

    void init() {
        const config::EffectiveKeys keys{u"ak"_s, u"westeurope"_s,
                                         QString::fromLatin1(standin::DEMO_ELEVEN_KEY)};
        overlay_ = std::make_unique<VoiceBotOverlay>(config::CloudKeys(), keys,
                                                     home_.filePath(u"tts_{n}.mp3"_s), u"demo-token"_s);
        // What the chord does to the button is looked at here, not the dictation it starts.
        QObject::disconnect(overlay_->mic_btn, nullptr, overlay_.get(), nullptr);
        mic_toggles_.clear();
        mic_toggled_elsewhere_ = false;
        connect(overlay_->mic_btn, &QPushButton::toggled, this, [this](bool checked) {
            mic_toggles_ << checked;
            if (QThread::currentThread() != qApp->thread())
                mic_toggled_elsewhere_ = true;
        });
        overlay_->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay_.get()));
        QVERIFY(wait_for_state(WmState::Shown));
        // Another program has the keyboard.
        QVERIFY(client_.focus());
        client_.clear();
        log_.mark();
    }

    void cleanup() {
        overlay_.reset();
        // Whatever a failed case left held goes up again.
        keys_.send(u"-Control_L -Control_R -Alt_L -Tab"_s);
    }

    // Ctrl+Tab in another program: the program never gets it; about 100 ms later the overlay is
    // minimized (the window manager says iconic), and a second Ctrl+Tab brings it back where it was.
    void ctrl_tab_minimizes_and_restores() {
        const std::optional<QRect> before = screen_geometry(overlay_window());
        QVERIFY(before);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(press(u"ctrl+Tab"_s));
        QVERIFY(wait_for_state(WmState::Iconic));
        QVERIFY2(clock.elapsed() >= 100, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(has_net_wm_state(overlay_window(), "_NET_WM_STATE_HIDDEN"));
        QTRY_VERIFY_WITH_TIMEOUT(overlay_->isMinimized(), WAIT_MS);
        QVERIFY(overlay_->is_minimized);
        QCOMPARE(overlay_->normal_geometry, std::optional<QRect>(overlay_->geometry()));

        QVERIFY(client_.focus());
        QVERIFY(press(u"ctrl+Tab"_s));
        QVERIFY(wait_for_state(WmState::Shown));
        QVERIFY(!overlay_->is_minimized);
        QTRY_COMPARE_WITH_TIMEOUT(screen_geometry(overlay_window()), before, WAIT_MS);
        QVERIFY(!has_net_wm_state(overlay_window(), "_NET_WM_STATE_HIDDEN"));

        QTest::qWait(SETTLE_MS);
        QVERIFY2(!client_presses().contains(u"Tab"_s), qPrintable(client_.key_lines().join(u'\n')));
        QVERIFY(client_presses().contains(u"Control_L"_s));
    }

    // Tab repeating while Ctrl is held: one toggle, so the window ends up minimized.
    void a_repeating_ctrl_tab_toggles_once() {
        QVERIFY(keys_.send(u"+Control_L +Tab +Tab +Tab +Tab -Tab -Control_L"_s));
        QVERIFY(wait_for_state(WmState::Iconic));
        QTest::qWait(SETTLE_MS);
        QCOMPARE(wm_state(overlay_window()), WmState::Iconic);
        QVERIFY(overlay_->is_minimized);
    }

    // Ctrl+A reaches the focused program and also switches "Auto", on the GUI thread.
    void ctrl_a_reaches_the_program_and_switches_auto() {
        QSignalSpy toggled(overlay_->auto_btn, &QPushButton::toggled);
        bool elsewhere = false;
        connect(overlay_->auto_btn, &QPushButton::toggled, this,
                [&] { elsewhere = elsewhere || QThread::currentThread() != qApp->thread(); });
        QVERIFY(!overlay_->auto_btn->isChecked());
        QVERIFY(press(u"ctrl+a"_s));
        QTRY_VERIFY_WITH_TIMEOUT(overlay_->auto_btn->isChecked(), WAIT_MS);
        QVERIFY(client_.wait_for_line(u"press a 4"_s, WAIT_MS));
        QVERIFY(press(u"ctrl+a"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!overlay_->auto_btn->isChecked(), WAIT_MS);
        QTest::qWait(SETTLE_MS);
        QCOMPARE(toggled.count(), 2);
        QVERIFY(!elsewhere);
        QCOMPARE(client_presses().count(u"a"_s), 2);
    }

    // Two presses of Ctrl+M return to the first service; each refills the voice list.
    void ctrl_m_twice_returns_to_the_first_service() {
        QSignalSpy switched(overlay_->svc_dd, &QComboBox::currentTextChanged);
        QCOMPARE(overlay_->current_service, u"Azure"_s);
        QVERIFY(press(u"ctrl+m"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->current_service, u"ElevenLabs"_s, WAIT_MS);
        QCOMPARE(overlay_->svc_dd->currentText(), u"ElevenLabs"_s);
        QCOMPARE(item_texts(*overlay_->voice_dd), eleven_names());
        QVERIFY(press(u"ctrl+m"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->current_service, u"Azure"_s, WAIT_MS);
        QCOMPARE(item_texts(*overlay_->voice_dd), edge_short_names());
        QCOMPARE(overlay_->voice_dd->currentData().toString(), u"en-US-BrianMultilingualNeural"_s);
        QTest::qWait(SETTLE_MS);
        QCOMPARE(switched.count(), 2);
        QCOMPARE(client_presses().count(u"m"_s), 2);
    }

    void ctrl_up_and_down_step_the_voices() {
        overlay_->voice_dd->setCurrentIndex(1);
        QVERIFY(press(u"ctrl+Up"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->voice_dd->currentIndex(), 2, WAIT_MS);
        QVERIFY(press(u"ctrl+Down"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->voice_dd->currentIndex(), 1, WAIT_MS);
        QVERIFY(press(u"ctrl+Down"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->voice_dd->currentIndex(), 0, WAIT_MS);
        // No wrapping at the first voice.
        QVERIFY(press(u"ctrl+Down"_s));
        QTest::qWait(SETTLE_MS);
        QCOMPARE(overlay_->voice_dd->currentIndex(), 0);
    }

    void ctrl_shift_puts_the_last_sentence_back() {
        overlay_->last_text = u"The sentence spoken last"_s;
        QVERIFY(overlay_->input->text().isEmpty());
        QVERIFY(press(u"ctrl+shift"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->input->text(), u"The sentence spoken last"_s, WAIT_MS);
    }

    // Ctrl+Enter speaks the input line while the overlay is minimized and another program types.
    void ctrl_enter_speaks_while_minimized() {
        // The queue is looked at here, so the worker must not take from it.
        overlay_->tts_worker->stop();
        QVERIFY(overlay_->tts_worker->wait(20000));
        while (overlay_->tts_queue.take(0ms)) {
        }
        overlay_->input->setText(u"Spoken unseen"_s);
        QVERIFY(press(u"ctrl+Tab"_s));
        QVERIFY(wait_for_state(WmState::Iconic));
        QVERIFY(press(u"ctrl+Return"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->display->text(), u"Spoken unseen"_s, WAIT_MS);
        QCOMPARE(overlay_->input->text(), QString());
        const auto request = overlay_->tts_queue.take(0ms);
        QVERIFY(request);
        QCOMPARE(request->text, std::optional<QString>(u"Spoken unseen"_s));
        QCOMPARE(wm_state(overlay_window()), WmState::Iconic);
        QVERIFY(client_.wait_for_line(u"press Return 4"_s, WAIT_MS));
    }

    // The chord with real keys (the X server sends no repeats of modifier keys, and drops a press
    // of one that is down: the repeated presses below are what a held key comes to).
    void the_chord_toggles_the_microphone_data() {
        QTest::addColumn<QStringList>("steps"); // key steps, or a pause "wait <ms>"
        QTest::addColumn<QList<bool>>("toggles");
        QTest::newRow("ctrl and alt held, repeating")
            << QStringList{u"+Control_L +Alt_L"_s, u"wait 300"_s, u"+Alt_L +Control_L +Alt_L"_s,
                           u"wait 300"_s, u"-Alt_L -Control_L"_s}
            << QList<bool>{true};
        QTest::newRow("ctrl held, alt tapped twice")
            << QStringList{u"+Control_L +Alt_L -Alt_L"_s, u"wait 100"_s, u"+Alt_L -Alt_L -Control_L"_s}
            << QList<bool>{true, false};
        QTest::newRow("alt first") << QStringList{u"+Alt_L"_s, u"wait 100"_s,
                                                  u"+Control_L -Control_L -Alt_L"_s}
                                   << QList<bool>{true};
        QTest::newRow("one of two ctrl keys released")
            << QStringList{u"+Control_L +Control_R +Alt_L -Control_R"_s,
                           u"wait 100"_s,
                           u"-Alt_L +Alt_L"_s,
                           u"wait 300"_s,
                           u"+Control_R"_s,
                           u"wait 100"_s,
                           u"-Control_R -Alt_L -Control_L"_s}
            << QList<bool>{true, false};
        QTest::newRow("shift and other keys in between")
            << QStringList{u"+Control_L +Shift_L +Alt_L -Shift_L +b -b -Alt_L -Control_L"_s}
            << QList<bool>{true};
    }
    void the_chord_toggles_the_microphone() {
        QFETCH(QStringList, steps);
        QFETCH(QList<bool>, toggles);
        for (const QString& step : steps) {
            if (step.startsWith(u"wait "_s))
                QTest::qWait(step.mid(5).toInt());
            else
                QVERIFY(keys_.send(step));
        }
        QTRY_COMPARE_WITH_TIMEOUT(mic_toggles_.size(), toggles.size(), WAIT_MS);
        QTest::qWait(SETTLE_MS);
        QCOMPARE(mic_toggles_, toggles);
        QCOMPARE(overlay_->mic_btn->isChecked(), toggles.last());
        QVERIFY(!mic_toggled_elsewhere_);
    }

    // A toggle that fails is logged; the chord still counts as fired.
    void a_failing_microphone_toggle_is_logged() {
        connect(overlay_->mic_btn, &QPushButton::toggled, this, [] {
            vantri::raise(Failure{u"DictationError"_s, u"no microphone"_s});
        });
        QVERIFY(keys_.send(u"+Control_L +Alt_L"_s));
        QTRY_COMPARE_WITH_TIMEOUT(mic_toggles_.size(), 1, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(
            log_.text().contains(u" ERROR Modifier mic toggle failed: DictationError('no microphone')"_s),
            WAIT_MS);
        // Fired: Alt again without a release does nothing; after a release it toggles again.
        QVERIFY(keys_.send(u"+Alt_L"_s));
        QTest::qWait(SETTLE_MS);
        QCOMPARE(mic_toggles_.size(), 1);
        QVERIFY(keys_.send(u"-Alt_L +Alt_L -Alt_L -Control_L"_s));
        QTRY_COMPARE_WITH_TIMEOUT(mic_toggles_.size(), 2, WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(log_.text().count(u"Modifier mic toggle failed"_s), 2, WAIT_MS);
        QVERIFY(!log_.text().contains(u"Hotkey hook error"_s));
    }

    void hotkeys_work_while_minimized() {
        QVERIFY(press(u"ctrl+Tab"_s));
        QVERIFY(wait_for_state(WmState::Iconic));
        QVERIFY(press(u"ctrl+a"_s));
        QTRY_VERIFY_WITH_TIMEOUT(overlay_->auto_btn->isChecked(), WAIT_MS);
        QVERIFY(press(u"ctrl+m"_s));
        QTRY_COMPARE_WITH_TIMEOUT(overlay_->current_service, u"ElevenLabs"_s, WAIT_MS);
        QVERIFY(keys_.send(u"+Control_L +Alt_L -Alt_L -Control_L"_s));
        QTRY_COMPARE_WITH_TIMEOUT(mic_toggles_, QList<bool>{true}, WAIT_MS);
        QCOMPARE(wm_state(overlay_window()), WmState::Iconic);
    }

    // Closed right after Ctrl+Tab, before the toggle's run is due: the window stays closed (the run
    // would map it again, and the program would not end), and hotkeys do nothing any more.
    void a_closed_window_stays_closed_data() {
        QTest::addColumn<bool>("minimized_first");
        QTest::newRow("shown") << false;
        QTest::newRow("minimized") << true;
    }
    void a_closed_window_stays_closed() {
        QFETCH(bool, minimized_first);
        if (minimized_first) {
            QVERIFY(press(u"ctrl+Tab"_s));
            QVERIFY(wait_for_state(WmState::Iconic));
        }
        const unsigned long window = overlay_window();
        overlay_->toggle_minimize();
        QVERIFY(overlay_->close());
        QVERIFY(press(u"ctrl+a"_s));
        QVERIFY(press(u"ctrl+Tab"_s));
        QTest::qWait(SETTLE_MS);
        QVERIFY(!overlay_->isVisible());
        QVERIFY(wm_state(window) != WmState::Shown && wm_state(window) != WmState::Iconic);
        QVERIFY(!overlay_->auto_btn->isChecked());
        QCOMPARE(threads_named(u"vantri-keys"_s), 0);
    }

    // The window goes while keys keep coming: the hook has ended before it is gone, and nothing
    // handed over reaches it afterwards.
    void no_action_reaches_the_window_once_it_is_gone() {
        QCOMPARE(threads_named(u"vantri-keys"_s), 1);
        std::atomic<bool> typing{true};
        std::thread typist([&] {
            FakeKeys keys;
            while (typing)
                keys.send(u"+Control_L +a -a +Up -Up +m -m +Shift_L -Shift_L +Alt_L -Alt_L -Control_L"_s);
        });
        QTest::qWait(300);
        const void* gone = overlay_.get();
        QueuedCallWatch watch;
        overlay_.reset();
        QCOMPARE(threads_named(u"vantri-keys"_s), 0);
        QTest::qWait(SETTLE_MS);
        typing = false;
        typist.join();
        QTest::qWait(100);
        QVERIFY(!watch.delivered_to(gone));
        keys_.send(u"-Control_L"_s);
    }
};

VANTRI_TEST_MAIN_ON_PRIVATE_DESKTOP(TestHotkeys)
#include "test_hotkeys.moc"

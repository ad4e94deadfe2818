// The X11 keyboard hook against a real X server with a real window manager, another program (our
// key client) holding the focus, and real key events sent through XTEST.

#include "app/failure.h"
#include "fake_keys.h"
#include "key_client.h"
#include "log_capture.h"
#include "platform/keyboard_hook/keyboard_hook.h"
#include "private_desktop.h"
#include "scoped_env.h"
#include "xdotool.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include <atomic>
#include <mutex>
#include <thread>

using namespace vantri;
using namespace vantri::test;
using namespace Qt::StringLiterals;

namespace {

constexpr int WAIT_MS = 5000;
// Long enough for a key that was sent to have arrived anywhere it would arrive.
constexpr int SETTLE_MS = 300;

// What the hook called, from whichever thread it called.
class Calls {
public:
    void add(const QString& call) {
        if (inside_.fetch_add(1) != 0)
            overlapped_ = true;
        if (QThread::currentThread() == qApp->thread())
            on_gui_thread_ = true;
        {
            const std::lock_guard lock(mutex_);
            calls_ << call;
        }
        inside_.fetch_sub(1);
    }
    QStringList calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        const std::lock_guard lock(mutex_);
        calls_.clear();
    }
    int count(const QString& call) const { return int(calls().count(call)); }
    bool wait_for(const QString& call, int times = 1) const {
        QElapsedTimer clock;
        clock.start();
        while (count(call) < times && clock.elapsed() < WAIT_MS)
            QTest::qWait(5);
        return count(call) >= times;
    }
    bool overlapped() const { return overlapped_; }
    bool on_gui_thread() const { return on_gui_thread_; }

    std::function<void()> action(const QString& name) {
        return [this, name] {
            add(u"fired "_s + name);
        };
    }
    std::function<void(const platform::KeyEvent&)> raw() {
        return [this](const platform::KeyEvent& event) {
            add(QString::fromStdString(event.name.value_or("<none>")) + u' ' +
                QString::fromStdString(event.direction));
        };
    }

private:
    mutable std::mutex mutex_;
    QStringList calls_;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
    std::atomic<bool> on_gui_thread_{false};
};

// The ids of the process's threads named name (the hook names its thread).
QList<int> threads_named(const QString& name) {
    QList<int> ids;
    for (const QString& task : QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(u"/proc/self/task/%1/comm"_s.arg(task));
        if (comm.open(QIODevice::ReadOnly) && QString::fromUtf8(comm.readAll()).trimmed() == name)
            ids << task.toInt();
    }
    return ids;
}

// How often a thread of the process has gone to sleep and been woken since it started.
qint64 wake_ups(int thread) {
    QFile status(u"/proc/self/task/%1/status"_s.arg(thread));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    qint64 total = 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
            total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    return total;
}

} // namespace

class TestKeyboardHookX11 : public QObject {
    Q_OBJECT
private:
    KeyClient client_;
    FakeKeys keys_;
    LogCapture log_;
    Calls calls_;
    std::unique_ptr<platform::KeyboardHook> hook_;

    // The hook with the overlay's withheld hotkey and one that is not withheld.
    void start_hook() {
        hook_ = platform::make_keyboard_hook();
        hook_->add_hotkey("ctrl+tab", calls_.action(u"ctrl+tab"_s), true);
        hook_->add_hotkey("ctrl+a", calls_.action(u"ctrl+a"_s), false);
        hook_->hook(calls_.raw(), false);
    }

    QStringList presses() {
        QStringList out;
        for (const QString& line : client_.key_lines())
            if (line.startsWith(u"press "_s))
                out << line.section(u' ', 1, 1);
        return out;
    }

    // Switches Caps Lock and Num Lock over as the row wants them, and waits until the focused
    // program has seen it (so that those keys are not taken for the row's own).
    void switch_locks(bool caps, bool num) {
        if (caps) {
            QVERIFY(keys_.send(u"+Caps_Lock -Caps_Lock"_s));
            QVERIFY(client_.wait_for_prefix(u"release Caps_Lock"_s, WAIT_MS));
        }
        if (num) {
            QVERIFY(keys_.send(u"+Num_Lock -Num_Lock"_s));
            QVERIFY(client_.wait_for_prefix(u"release Num_Lock"_s, WAIT_MS));
        }
        client_.clear();
    }

private slots:
    void initTestCase() {
        QVERIFY(keys_.ready());
        QVERIFY(client_.start_window(u"Another program"_s));
    }

    void init() {
        calls_.clear();
        log_.mark();
        QVERIFY(client_.focus());
        client_.clear();
    }

    void cleanup() {
        if (hook_)
            hook_->stop();
        hook_.reset();
    }

    void keys_are_named_data() {
        QTest::addColumn<QString>("keysym");
        QTest::addColumn<QString>("name");
        QTest::newRow("left ctrl") << u"Control_L"_s << u"ctrl"_s;
        QTest::newRow("right ctrl") << u"Control_R"_s << u"right ctrl"_s;
        QTest::newRow("left alt") << u"Alt_L"_s << u"alt"_s;
        QTest::newRow("left shift") << u"Shift_L"_s << u"shift"_s;
        QTest::newRow("right shift") << u"Shift_R"_s << u"right shift"_s;
        QTest::newRow("tab") << u"Tab"_s << u"tab"_s;
        QTest::newRow("return") << u"Return"_s << u"enter"_s;
        QTest::newRow("keypad enter") << u"KP_Enter"_s << u"enter"_s;
        QTest::newRow("up") << u"Up"_s << u"up"_s;
        QTest::newRow("down") << u"Down"_s << u"down"_s;
        QTest::newRow("letter") << u"m"_s << u"m"_s;
        QTest::newRow("digit") << u"5"_s << u"5"_s;
        QTest::newRow("comma") << u"comma"_s << u","_s;
        QTest::newRow("function key") << u"F5"_s << u"f5"_s;
        QTest::newRow("space") << u"space"_s << u"space"_s;
        QTest::newRow("escape") << u"Escape"_s << u"esc"_s;
    }
    void keys_are_named() {
        QFETCH(QString, keysym);
        QFETCH(QString, name);
        start_hook();
        QVERIFY(keys_.send(u"+%1 -%1"_s.arg(keysym)));
        QVERIFY(calls_.wait_for(name + u" up"_s));
        QCOMPARE(calls_.calls(), (QStringList{name + u" down"_s, name + u" up"_s}));
    }

    // Every press and release, from the hook's own thread, one call at a time, in order; the
    // keys go on to the focused program unchanged.
    void every_key_arrives_in_order_on_the_hook_thread() {
        start_hook();
        constexpr int ROUNDS = 40;
        const QString round = u"+Control_L +a -a -Control_L +b -b "_s;
        QVERIFY(keys_.send(round.repeated(ROUNDS)));
        QStringList expected;
        for (int n = 0; n < ROUNDS; ++n)
            expected << u"ctrl down"_s << u"fired ctrl+a"_s << u"a down"_s << u"a up"_s << u"ctrl up"_s
                     << u"b down"_s << u"b up"_s;
        QVERIFY(calls_.wait_for(u"b up"_s, ROUNDS));
        QCOMPARE(calls_.calls(), expected);
        QVERIFY(!calls_.on_gui_thread());
        QVERIFY(!calls_.overlapped());
        // The focused program got every key too (b comes last in each round).
        QTRY_COMPARE_WITH_TIMEOUT(presses().count(u"b"_s), ROUNDS, WAIT_MS);
        QCOMPARE(presses().count(u"a"_s), ROUNDS);
    }

    // Another program's releases of keys that are not down (xdotool sends one after each
    // modifier) are no key events.
    void releases_of_keys_not_down_are_not_reported() {
        start_hook();
        QVERIFY(keys_.send(u"-Control_L -Tab +Control_L -Control_L -Control_L"_s));
        QVERIFY(calls_.wait_for(u"ctrl up"_s));
        QTest::qWait(SETTLE_MS);
        QCOMPARE(calls_.calls(), (QStringList{u"ctrl down"_s, u"ctrl up"_s}));
    }

    void the_withheld_combination_never_reaches_the_focused_program_data() {
        QTest::addColumn<bool>("caps_lock");
        QTest::addColumn<bool>("num_lock");
        QTest::newRow("no lock") << false << false;
        QTest::newRow("caps lock") << true << false;
        QTest::newRow("num lock") << false << true;
        QTest::newRow("caps and num lock") << true << true;
    }
    void the_withheld_combination_never_reaches_the_focused_program() {
        QFETCH(bool, caps_lock);
        QFETCH(bool, num_lock);
        start_hook();
        switch_locks(caps_lock, num_lock);
        const auto locks_off = qScopeGuard([&] { switch_locks(caps_lock, num_lock); });
        client_.clear();
        calls_.clear();

        QVERIFY(xdotool({u"key"_s, u"ctrl+Tab"_s}));
        QVERIFY(calls_.wait_for(u"fired ctrl+tab"_s));
        // The raw events still came, and the focused program got Ctrl but not Tab.
        QVERIFY(calls_.wait_for(u"tab up"_s));
        QVERIFY(client_.wait_for_line(
            u"press Control_L %1"_s.arg((caps_lock ? 2 : 0) | (num_lock ? 16 : 0), 0, 16), WAIT_MS));
        QTest::qWait(SETTLE_MS);
        QCOMPARE(presses(), QStringList{u"Control_L"_s});

        // A hotkey that is not withheld reaches the focused program as well.
        client_.clear();
        QVERIFY(xdotool({u"key"_s, u"ctrl+a"_s}));
        QVERIFY(calls_.wait_for(u"fired ctrl+a"_s));
        QVERIFY(client_.wait_for_line(
            u"press a %1"_s.arg(4 | (caps_lock ? 2 : 0) | (num_lock ? 16 : 0), 0, 16), WAIT_MS));
        QCOMPARE(calls_.count(u"fired ctrl+tab"_s), 1);
    }

    // Tab repeating while Ctrl is held: one firing, and none of the repeats reaches the program.
    void a_repeating_key_fires_once() {
        start_hook();
        QVERIFY(keys_.send(u"+Control_L +Tab +Tab +Tab +Tab -Tab -Control_L"_s));
        QVERIFY2(calls_.wait_for(u"ctrl up"_s), qPrintable(calls_.calls().join(u", "_s)));
        QCOMPARE(calls_.calls(),
                 (QStringList{u"ctrl down"_s, u"fired ctrl+tab"_s, u"tab down"_s, u"tab down"_s,
                              u"tab down"_s, u"tab down"_s, u"tab up"_s, u"ctrl up"_s}));
        QTest::qWait(SETTLE_MS);
        QCOMPARE(presses(), QStringList{u"Control_L"_s});
    }

    // Another program holds Ctrl+Tab: one warning names the combination, the hotkey works from
    // the raw events, and nothing of ours is left grabbed.
    void a_combination_another_program_holds_data() {
        QTest::addColumn<QString>("held");
        QTest::newRow("every lock variant") << u"all"_s;
        QTest::newRow("the plain one only") << u"none"_s;
        QTest::newRow("the num lock ones only") << u"num,both"_s;
    }
    void a_combination_another_program_holds() {
        QFETCH(QString, held);
        KeyClient holder;
        QVERIFY(holder.start_grab(held));
        QVERIFY2(!holder.lines().filter(u" failed"_s).size(), qPrintable(holder.lines().join(u'\n')));
        start_hook();
        const QStringList warnings = log_.text().split(u"\r\n"_s).filter(u" WARNING "_s);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(u"'ctrl+tab'"_s), qPrintable(warnings[0]));

        // Every variant the holder left free is free: ours were released.
        KeyClient probe;
        QVERIFY(probe.start_grab(u"all"_s));
        const QStringList probed = probe.lines();
        for (const QString& variant : {u"none"_s, u"caps"_s, u"num"_s, u"both"_s}) {
            const bool holder_has_it = held == u"all"_s || held.split(u',').contains(variant);
            QVERIFY2(probed.contains(u"grab %1 %2"_s.arg(variant, holder_has_it ? u"failed"_s : u"ok"_s)),
                     qPrintable(probed.join(u'\n')));
        }
        probe.stop();

        QVERIFY(client_.focus());
        QVERIFY(xdotool({u"key"_s, u"ctrl+Tab"_s}));
        QVERIFY(calls_.wait_for(u"fired ctrl+tab"_s));
        QVERIFY(calls_.wait_for(u"ctrl up"_s));
        QCOMPARE(calls_.count(u"fired ctrl+tab"_s), 1);
        // Adding more hotkeys adds no warning.
        hook_->add_hotkey("ctrl+m", calls_.action(u"ctrl+m"_s), false);
        QCOMPARE(log_.text().split(u"\r\n"_s).filter(u" WARNING "_s).size(), 1);
    }

    void once_stopped_nothing_more_is_called() {
        start_hook();
        QCOMPARE(threads_named(u"vantri-keys"_s).size(), 1);
        QVERIFY(keys_.send(u"+Control_L +Tab -Tab -Control_L"_s));
        QVERIFY(calls_.wait_for(u"ctrl up"_s));
        // Keys keep coming from another thread while the hook stops.
        std::atomic<bool> typing{true};
        std::thread typist([&] {
            FakeKeys keys;
            while (typing)
                keys.send(u"+Control_L +a -a -Control_L"_s);
        });
        QTest::qWait(50);
        hook_->stop();
        const int calls_at_stop = int(calls_.calls().size());
        QVERIFY(threads_named(u"vantri-keys"_s).isEmpty());
        QTest::qWait(SETTLE_MS);
        typing = false;
        typist.join();
        QCOMPARE(int(calls_.calls().size()), calls_at_stop);
        hook_->stop(); // twice is fine
        // With the connection closed, the combination is free for others again.
        KeyClient probe;
        QVERIFY(probe.start_grab(u"all"_s));
        QCOMPARE(probe.lines().filter(u" ok"_s).size(), 4);
    }

    // The hook waits on its connection: with no key, its thread is never woken.
    void idle_it_sleeps() {
        start_hook();
        QTest::qWait(SETTLE_MS);
        const QList<int> threads = threads_named(u"vantri-keys"_s);
        QCOMPARE(threads.size(), 1);
        const qint64 before = wake_ups(threads[0]);
        QTest::qWait(1500);
        QCOMPARE(wake_ups(threads[0]), before);
    }

    void malformed_or_unknown_combinations_are_refused_data() {
        QTest::addColumn<QString>("combination");
        QTest::addColumn<bool>("suppress");
        QTest::newRow("malformed") << u"ctrl+"_s << false;
        QTest::newRow("unknown key") << u"ctrl+nokey"_s << false;
        QTest::newRow("modifiers alone, withheld") << u"ctrl+shift"_s << true;
        QTest::newRow("two keys to withhold") << u"ctrl+a+b"_s << true;
    }
    void malformed_or_unknown_combinations_are_refused() {
        QFETCH(QString, combination);
        QFETCH(bool, suppress);
        start_hook();
        try {
            hook_->add_hotkey(
                combination.toStdString(), [] {}, suppress);
            QFAIL("the combination was taken");
        } catch (const VantriError& error) {
            QCOMPARE(error.kind(), u"KeyboardHookError"_s);
        }
        // The hook goes on.
        QVERIFY(keys_.send(u"+Control_L +Tab -Tab -Control_L"_s));
        QVERIFY(calls_.wait_for(u"fired ctrl+tab"_s));
    }

    void withholding_every_key_is_refused() {
        start_hook();
        QVERIFY_THROWS_EXCEPTION(VantriError, hook_->hook([](const platform::KeyEvent&) {}, true));
    }

    void no_display_is_a_failure_of_the_set_up() {
        const ScopedEnv display("DISPLAY", ":9999");
        try {
            platform::make_keyboard_hook();
            QFAIL("a hook without a display");
        } catch (const VantriError& error) {
            QCOMPARE(error.kind(), u"KeyboardHookError"_s);
            QVERIFY2(error.message().contains(u"':9999'"_s), qPrintable(error.message()));
        }
    }

    // A server that cannot send XInput 2 events (no Generic Event extension).
    void no_xinput2_events_is_a_failure_of_the_set_up() {
        PrivateDesktop bare;
        QVERIFY2(bare.start({u"-extension"_s, u"Generic Event Extension"_s}, false),
                 qPrintable(bare.error_text()));
        const ScopedEnv display("DISPLAY", bare.display().toLocal8Bit());
        try {
            platform::make_keyboard_hook();
            QFAIL("a hook that cannot see keys");
        } catch (const VantriError& error) {
            QCOMPARE(error.kind(), u"KeyboardHookError"_s);
            QVERIFY2(error.message().contains(u"XInput 2"_s), qPrintable(error.message()));
        }
    }
};

VANTRI_TEST_MAIN_ON_PRIVATE_DESKTOP(TestKeyboardHookX11)
#include "test_keyboard_hook_x11.moc"

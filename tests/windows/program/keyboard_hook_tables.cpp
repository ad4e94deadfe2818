#include <windows.h>

#include "platform/keyboard_hook/low_level_hook_win.h"
#include "tests/windows/program/keyboard_test_bed.h"
#include "tests/windows/program/windows_test.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

// The keyboard hook for real: keys sent with SendInput while a window of the test has the focus,
// the hook's calls recorded, and what the window receives recorded by its own message loop.

using namespace vantri::wintest;
using namespace vantri::wintest::keyboard;
using vantri::platform::KeyboardHook;
using vantri::platform::KeyEvent;
using vantri::platform::make_low_level_keyboard_hook;

namespace {

using Lines = std::vector<std::string>;

// A callback held up by a test waits at most this long, so that a hook that waits for its
// callbacks cannot hold the run for ever.
constexpr DWORD HELD_UP_MS = 60000;
// Under a hook procedure that waited for its callbacks, each key would wait for the system's hook
// time-out (Windows: at most 1 s, and the hook is removed; Wine: 2 s); the keys of the hand-over
// row would take minutes.
constexpr DWORD HAND_OVER_WAIT_MS = 20000;

Lines repeated(const Lines& lines, int times) {
    Lines out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), lines.begin(), lines.end());
    return out;
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

std::size_t count_of(const Lines& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A row's window gets the focus, and forgets what it received before.
bool ready(Row& row, FocusedWindow& window) {
    const bool focused = window.focus();
    row.check(focused, "the test's window has the focus");
    window.clear();
    return focused;
}

// Sends the script and waits until every key of it has arrived.
void send_and_settle(Row& row, FocusedWindow& window, Calls* calls, const std::string& script) {
    row.check(send_keys(script), "SendInput took every key of " + printable(script));
    row.check(settle(window, calls), "the keys arrived");
}

bool none_from(const std::set<DWORD>& threads, DWORD thread) {
    return threads.count(thread) == 0;
}

// Threads that were not there before, opened so that their end can be seen.
struct StartedThreads {
    std::vector<HANDLE> handles;
    ~StartedThreads() {
        for (HANDLE handle : handles)
            CloseHandle(handle);
    }
    bool all_ended() const {
        return std::all_of(handles.begin(), handles.end(),
                           [](HANDLE handle) { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; });
    }
};
void open_new_threads(const std::set<DWORD>& before, StartedThreads& started) {
    for (const DWORD id : process_threads())
        if (!before.count(id))
            if (HANDLE handle = OpenThread(SYNCHRONIZE, FALSE, id))
                started.handles.push_back(handle);
}

struct NameRow {
    const char* key;
    const char* name;
};

struct FiringRow {
    const char* description;
    const char* script;
    Lines fired;
};

struct WithholdingRow {
    const char* description;
    const char* script;
    Lines window;
};

} // namespace

// Every key reaches the raw callback, down and up, by the name the Linux hook gives the same key.
VANTRI_WINDOWS_TABLE(keyboard_hook_names) {
    FocusedWindow window;
    const NameRow rows[] = {
        // The keys of the Linux suite, as a Windows keyboard gives them.
        {"Control_L", "ctrl"},
        {"Control_R", "right ctrl"},
        {"Alt_L", "alt"},
        {"Shift_L", "shift"},
        {"Shift_R", "right shift"},
        {"Tab", "tab"},
        {"Return", "enter"},
        {"KP_Enter", "enter"},
        {"Up", "up"},
        {"Down", "down"},
        {"m", "m"},
        {"5", "5"},
        {"comma", ","},
        {"F5", "f5"},
        {"space", "space"},
        {"Escape", "esc"},
        // More keys whose code or extended flag tells the name.
        {"Alt_R", "right alt"},
        {"Prior", "page up"},
        {"Delete", "delete"},
        {"KP_7", "7"},
        {"BackSpace", "backspace"},
        // The generic codes, with the extended flag telling the side.
        {"VK_CONTROL", "ctrl"},
        {"VK_CONTROL_EXT", "right ctrl"},
        {"VK_MENU", "alt"},
        {"VK_MENU_EXT", "right alt"},
        {"VK_SHIFT", "shift"},
    };
    for (const NameRow& data : rows) {
        table.row(std::string(data.key) + " is " + printable(data.name), [&](Row& row) {
            if (!ready(row, window))
                return;
            Calls calls;
            const auto hook = overlay_hook(calls);
            send_and_settle(row, window, &calls, std::string("+") + data.key + " -" + data.key);
            row.compare(calls.calls(),
                        Lines{std::string(data.name) + " down", std::string(data.name) + " up"},
                        "the raw calls");
            // The key went on to the focused window, pressed and released.
            const Lines keys = window.keys();
            row.check(keys.size() == 2 && keys[0].rfind("press ", 0) == 0 &&
                          keys[1].rfind("release ", 0) == 0,
                      "the window got the key: " + printable(keys));
        });
    }
}

// The overlay's seven combinations fire once per press, by the hook's firing rules, on the hook's
// own thread.
VANTRI_WINDOWS_TABLE(keyboard_hook_hotkeys) {
    FocusedWindow window;
    const FiringRow rows[] = {
        {"ctrl+tab", "+Control_L +Tab -Tab -Control_L", {"fired ctrl+tab"}},
        {"ctrl+shift", "+Control_L +Shift_L -Shift_L -Control_L", {"fired ctrl+shift"}},
        {"ctrl+enter", "+Control_L +Return -Return -Control_L", {"fired ctrl+enter"}},
        {"ctrl+m", "+Control_L +m -m -Control_L", {"fired ctrl+m"}},
        {"ctrl+a", "+Control_L +a -a -Control_L", {"fired ctrl+a"}},
        {"ctrl+up", "+Control_L +Up -Up -Control_L", {"fired ctrl+up"}},
        {"ctrl+down", "+Control_L +Down -Down -Control_L", {"fired ctrl+down"}},
        {"ctrl+enter with the keypad's enter",
         "+Control_L +KP_Enter -KP_Enter -Control_L",
         {"fired ctrl+enter"}},
        {"the right ctrl key", "+Control_R +Up -Up -Control_R", {"fired ctrl+up"}},
        {"the generic ctrl code", "+VK_CONTROL +a -a -VK_CONTROL", {"fired ctrl+a"}},
        {"ctrl+shift, shift first", "+Shift_L +Control_L -Control_L -Shift_L", {"fired ctrl+shift"}},
        {"ctrl+shift with the right-hand keys",
         "+Shift_R +Control_R -Control_R -Shift_R",
         {"fired ctrl+shift"}},
        {"tab, then ctrl: nothing", "+Tab +Control_L -Control_L -Tab", {}},
        {"ctrl released before the a: nothing", "+Control_L -Control_L +a -a", {}},
        {"a repeating key fires once",
         "+Control_L +Return +Return +Return -Return -Control_L",
         {"fired ctrl+enter"}},
        {"a repeating last modifier fires once",
         "+Control_L +Shift_L +Shift_L +Shift_L -Shift_L -Control_L",
         {"fired ctrl+shift"}},
        {"ctrl held, pressed twice: twice",
         "+Control_L +m -m +m -m -Control_L",
         {"fired ctrl+m", "fired ctrl+m"}},
        {"with alt held as well", "+Control_L +Alt_L +Down -Down -Alt_L -Control_L", {"fired ctrl+down"}},
        {"ctrl+shift+tab: both, each on its own press",
         "+Control_L +Shift_L +Tab -Tab -Shift_L -Control_L",
         {"fired ctrl+shift", "fired ctrl+tab"}},
        {"the seven in a row",
         "+Control_L +Tab -Tab +Shift_L -Shift_L +Return -Return +m -m +a -a +Up -Up +Down -Down -Control_L",
         {"fired ctrl+tab", "fired ctrl+shift", "fired ctrl+enter", "fired ctrl+m", "fired ctrl+a",
          "fired ctrl+up", "fired ctrl+down"}},
    };
    for (const FiringRow& data : rows) {
        table.row(data.description, [&](Row& row) {
            if (!ready(row, window))
                return;
            Calls calls;
            const auto hook = overlay_hook(calls);
            send_and_settle(row, window, &calls, data.script);
            row.compare(calls.fired(), data.fired, "the hotkeys fired");
            row.check(none_from(calls.threads(), GetCurrentThreadId()),
                      "nothing was called on the caller's thread");
        });
    }
}

// Ctrl+Tab, the one withheld combination, never reaches the window that has the focus; every other
// key does, Ctrl+A included.
VANTRI_WINDOWS_TABLE(keyboard_hook_withholding) {
    FocusedWindow window;
    table.row("without the hook, ctrl+tab reaches the window", [&](Row& row) {
        if (!ready(row, window))
            return;
        send_and_settle(row, window, nullptr, "+Control_L +Tab -Tab -Control_L");
        row.compare(window.keys(), Lines{"press Control", "press Tab", "release Tab", "release Control"},
                    "the window's keys");
    });
    table.row("ctrl+tab: the raw events still come, and the window gets ctrl alone", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        const auto hook = overlay_hook(calls);
        send_and_settle(row, window, &calls, "+Control_L +Tab -Tab -Control_L");
        row.compare(calls.calls(), Lines{"ctrl down", "fired ctrl+tab", "tab down", "tab up", "ctrl up"},
                    "the hook's calls");
        row.compare(window.keys(), Lines{"press Control", "release Control"}, "the window's keys");
    });
    table.row("ctrl+a reaches the window as well as the hotkey", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        const auto hook = overlay_hook(calls);
        send_and_settle(row, window, &calls, "+Control_L +a -a -Control_L");
        row.compare(calls.calls(), Lines{"ctrl down", "fired ctrl+a", "a down", "a up", "ctrl up"},
                    "the hook's calls");
        row.compare(window.keys(), Lines{"press Control", "press A", "release A", "release Control"},
                    "the window's keys");
    });
    const WithholdingRow rows[] = {
        {"tab repeating while ctrl is held: no repeat reaches the window",
         "+Control_L +Tab +Tab +Tab -Tab -Control_L",
         {"press Control", "release Control"}},
        {"the right ctrl key", "+Control_R +Tab -Tab -Control_R", {"press Control", "release Control"}},
        {"ctrl+shift+tab: only the tab is withheld",
         "+Control_L +Shift_L +Tab -Tab -Shift_L -Control_L",
         {"press Control", "press Shift", "release Shift", "release Control"}},
        {"tab repeating after ctrl went up reaches the window",
         "+Control_L +Tab -Control_L +Tab -Tab",
         {"press Control", "release Control", "press Tab", "release Tab"}},
        {"tab before ctrl is not withheld",
         "+Tab +Control_L -Control_L -Tab",
         {"press Tab", "press Control", "release Control", "release Tab"}},
        {"ctrl+enter and ctrl+up reach the window",
         "+Control_L +Return -Return +Up -Up -Control_L",
         {"press Control", "press Return", "release Return", "press Up", "release Up", "release Control"}},
    };
    for (const WithholdingRow& data : rows) {
        table.row(data.description, [&](Row& row) {
            if (!ready(row, window))
                return;
            Calls calls;
            const auto hook = overlay_hook(calls);
            send_and_settle(row, window, &calls, data.script);
            row.compare(window.keys(), data.window, "the window's keys");
        });
    }
}

// The hook procedure decides and hands over: whatever the callbacks do, the keys go on at once, and
// the calls follow one at a time, in order, on a thread of the hook's own.
VANTRI_WINDOWS_TABLE(keyboard_hook_hand_over) {
    FocusedWindow window;
    table.row(
        "every key arrives in order, one call at a time, on one thread of the hook's own", [&](Row& row) {
            if (!ready(row, window))
                return;
            Calls calls;
            const auto hook = overlay_hook(calls);
            constexpr int ROUNDS = 40;
            send_and_settle(row, window, &calls, repeated("+Control_L +a -a -Control_L +b -b ", ROUNDS));
            row.compare(calls.calls(),
                        repeated({"ctrl down", "fired ctrl+a", "a down", "a up", "ctrl up", "b down", "b up"},
                                 ROUNDS),
                        "the hook's calls");
            row.check(!calls.overlapped(), "no call overlapped another");
            row.compare(calls.threads().size(), std::size_t{1}, "threads the calls came from");
            row.check(none_from(calls.threads(), GetCurrentThreadId()),
                      "nothing was called on the caller's thread");
            const Lines keys = window.keys();
            row.compare(count_of(keys, "press A"), std::size_t{ROUNDS}, "presses of a in the window");
            row.compare(count_of(keys, "press B"), std::size_t{ROUNDS}, "presses of b in the window");
        });

    table.row("callbacks that are held up hold up no key; their calls follow, in order", [&](Row& row) {
        if (!ready(row, window))
            return;
        const HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Calls calls;
        auto hook = make_low_level_keyboard_hook(reporting());
        hook->add_hotkey("ctrl+tab", calls.action("ctrl+tab"), true);
        hook->add_hotkey(
            "ctrl+a",
            [&] {
                WaitForSingleObject(release, HELD_UP_MS);
                calls.add("fired ctrl+a");
            },
            false);
        hook->hook(
            [&](const KeyEvent& event) {
                WaitForSingleObject(release, HELD_UP_MS);
                calls.add(event.name.value_or("<none>") + " " + event.direction);
            },
            false);
        constexpr std::size_t ROUNDS = 20;
        row.check(send_keys(repeated("+Control_L +a -a -Control_L ", ROUNDS)), "SendInput took every key");
        const bool arrived = wait_until([&] { return count_of(window.keys(), "release Control") == ROUNDS; },
                                        HAND_OVER_WAIT_MS);
        row.check(arrived, "every key reached the window while the callbacks were held up: " +
                               printable(window.keys()));
        row.check(calls.calls().empty(), "no call had returned yet");
        SetEvent(release);
        row.check(settle(window, &calls), "the keys arrived");
        row.compare(calls.calls(),
                    repeated({"ctrl down", "fired ctrl+a", "a down", "a up", "ctrl up"}, ROUNDS),
                    "the hook's calls, once released");
        // Still installed: a hook the system had timed out would have been removed (Windows 7 and
        // later), and the tab would reach the window.
        window.clear();
        send_and_settle(row, window, &calls, "+Control_L +Tab -Tab -Control_L");
        row.compare(window.keys(), Lines{"press Control", "release Control"},
                    "the window's keys of ctrl+tab");
        hook.reset();
        CloseHandle(release);
    });

    table.row("what a callback lets escape is reported, and the next key still comes", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        auto hook = make_low_level_keyboard_hook(reporting());
        hook->add_hotkey(
            "ctrl+m", [] { throw std::logic_error("the action's own failure"); }, false);
        hook->hook(
            [&](const KeyEvent& event) {
                if (event.name == "x" && event.direction == "down")
                    throw std::runtime_error("the callback's own failure");
                calls.add(event.name.value_or("<none>") + " " + event.direction);
            },
            false);
        const int escapes_before = escapes();
        send_and_settle(row, window, &calls, "+x -x +Control_L +m -m -Control_L +b -b");
        row.compare(calls.calls(), Lines{"x up", "ctrl down", "m down", "m up", "ctrl up", "b down", "b up"},
                    "the hook's calls");
        const Lines messages = escaped_messages();
        row.compare(escapes() - escapes_before, 2, "failures reported");
        if (messages.size() >= 2)
            row.compare(Lines(messages.end() - 2, messages.end()),
                        Lines{"the callback's own failure", "the action's own failure"}, "what was reported");
    });

    table.row("releases of keys that are not down are no key events", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        const auto hook = overlay_hook(calls);
        send_and_settle(row, window, &calls, "-Control_L -Tab +Control_L -Control_L -Control_L");
        row.compare(calls.calls(), Lines{"ctrl down", "ctrl up"}, "the hook's calls");
    });
}

// The hook stops: its threads end and are joined, the keys are no longer withheld, and nothing is
// called once stop() has returned.
VANTRI_WINDOWS_TABLE(keyboard_hook_lifetime) {
    FocusedWindow window;
    table.row("stopped: its two threads have ended, and ctrl+tab reaches the window again", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        const std::set<DWORD> before = process_threads();
        auto hook = overlay_hook(calls);
        StartedThreads started;
        open_new_threads(before, started);
        row.compare(started.handles.size(), std::size_t{2}, "threads the hook started");
        send_and_settle(row, window, &calls, "+Control_L +Tab -Tab -Control_L");
        row.compare(window.keys(), Lines{"press Control", "release Control"}, "the window's keys, hooked");
        hook->stop();
        row.check(started.all_ended(), "the hook's threads have ended once stop() returned");
        const std::size_t calls_at_stop = calls.calls().size();
        window.clear();
        send_and_settle(row, window, nullptr, "+Control_L +Tab -Tab -Control_L");
        row.compare(window.keys(), Lines{"press Control", "press Tab", "release Tab", "release Control"},
                    "the window's keys, unhooked");
        row.compare(calls.calls().size(), calls_at_stop, "calls after the stop");
        hook->stop(); // twice is fine
    });

    table.row("nothing is called once stop() has returned, while keys keep coming", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        auto hook = overlay_hook(calls);
        std::atomic<bool> typing{true};
        std::thread typist([&] {
            while (typing)
                send_keys("+Control_L +a -a -Control_L");
        });
        row.check(calls.wait_for("fired ctrl+a", 3), "the typist's keys arrive");
        hook->stop();
        const std::size_t calls_at_stop = calls.calls().size();
        typing = false;
        typist.join();
        row.check(settle(window, nullptr), "the keys arrived");
        row.compare(calls.calls().size(), calls_at_stop, "calls after the stop");
    });

    table.row("destroyed without a stop, it stops and its threads end", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        const std::set<DWORD> before = process_threads();
        auto hook = overlay_hook(calls);
        StartedThreads started;
        open_new_threads(before, started);
        send_and_settle(row, window, &calls, "+Control_L +a -a -Control_L");
        hook.reset();
        row.check(!started.handles.empty() && started.all_ended(), "the hook's threads have ended");
    });

    table.row("one hook at a time: a second is refused, and one can be made once the first stopped",
              [&](Row& row) {
                  if (!ready(row, window))
                      return;
                  Calls first_calls, second_calls;
                  auto first = overlay_hook(first_calls);
                  try {
                      make_low_level_keyboard_hook(reporting());
                      row.fail("a second hook was made");
                  } catch (const Refused& refusal) {
                      row.compare(std::string(refusal.what()),
                                  std::string("a keyboard hook is installed already"), "the refusal");
                  }
                  first->stop();
                  const auto second = overlay_hook(second_calls);
                  send_and_settle(row, window, &second_calls, "+Control_L +a -a -Control_L");
                  row.compare(second_calls.fired(), Lines{"fired ctrl+a"}, "the second hook fired");
                  row.check(first_calls.calls().empty(), "the first hook called nothing");
              });

    // stop() from inside a callback: the raw callback of the b's press, or the action of ctrl+a,
    // which comes before the raw event of its a.
    struct StopRow {
        const char* description;
        bool from_action;
        const char* script;
        Lines calls;
        Lines window;
    };
    const StopRow stop_rows[] = {
        {"a raw callback that stops the hook is the last call",
         false,
         "+a -a +b -b +c -c",
         {"a down", "a up", "b down"},
         {"press A", "release A", "press B", "release B", "press C", "release C"}},
        {"an action that stops the hook is the last call, before its key's raw event",
         true,
         "+Control_L +a -a -Control_L +c -c",
         {"ctrl down", "fired ctrl+a"},
         {"press Control", "press A", "release A", "release Control", "press C", "release C"}},
    };
    for (const StopRow& data : stop_rows) {
        table.row(data.description, [&](Row& row) {
            if (!ready(row, window))
                return;
            Calls calls;
            const std::set<DWORD> before = process_threads();
            auto hook = make_low_level_keyboard_hook(reporting());
            KeyboardHook* self = hook.get();
            hook->add_hotkey(
                "ctrl+a",
                [&] {
                    calls.add("fired ctrl+a");
                    if (data.from_action)
                        self->stop();
                },
                false);
            hook->hook(
                [&](const KeyEvent& event) {
                    calls.add(event.name.value_or("<none>") + " " + event.direction);
                    if (!data.from_action && event.name == "b" && event.direction == "down")
                        self->stop();
                },
                false);
            StartedThreads started;
            open_new_threads(before, started);
            row.check(send_keys(data.script), "SendInput took every key");
            row.check(calls.wait_for(data.calls.back()), "the callback that stops was called");
            row.check(settle(window, nullptr), "the keys reached the window");
            row.compare(window.keys(), data.window, "the window's keys");
            hook.reset();
            row.check(!started.handles.empty() && started.all_ended(),
                      "the hook's threads have ended once it was destroyed");
            row.compare(calls.calls(), data.calls, "the hook's calls");
        });
    }
}

// What the hook refuses, and that it goes on after a refusal.
VANTRI_WINDOWS_TABLE(keyboard_hook_refusals) {
    FocusedWindow window;
    struct Refusal {
        const char* description;
        const char* combination;
        bool withheld;
        const char* message;
    };
    const Refusal refusals[] = {
        {"malformed", "ctrl+", false, "malformed key combination 'ctrl+'"},
        {"an unknown key", "ctrl+nokey", false, "unknown key 'nokey' in the combination 'ctrl+nokey'"},
        {"modifiers alone, withheld", "ctrl+shift", true,
         "the combination 'ctrl+shift' cannot be withheld: it needs exactly one key besides its modifiers"},
        {"two keys to withhold", "ctrl+a+b", true,
         "the combination 'ctrl+a+b' cannot be withheld: it needs exactly one key besides its modifiers"},
        {"a letter of another alphabet", "ctrl+\xd0\xb6", false,
         "this keyboard has no key '\xd0\xb6' (combination 'ctrl+\xd0\xb6')"},
        {"a character typed only with shift", "ctrl+<", false,
         "this keyboard has no key '<' (combination 'ctrl+<')"},
    };
    for (const Refusal& data : refusals) {
        table.row(std::string("refused: ") + data.description, [&](Row& row) {
            if (!ready(row, window))
                return;
            Calls calls;
            const auto hook = overlay_hook(calls);
            try {
                hook->add_hotkey(data.combination, calls.action(data.combination), data.withheld);
                row.fail("the combination was taken");
            } catch (const Refused& refusal) {
                row.compare(std::string(refusal.what()), std::string(data.message), "the refusal");
            }
            // The hook goes on.
            send_and_settle(row, window, &calls, "+Control_L +Tab -Tab -Control_L");
            row.compare(calls.fired(), Lines{"fired ctrl+tab"}, "the hotkeys fired");
            row.compare(window.keys(), Lines{"press Control", "release Control"}, "the window's keys");
        });
    }
    table.row("refused: withholding every key", [&](Row& row) {
        Calls calls;
        const auto hook = overlay_hook(calls);
        try {
            hook->hook(calls.raw(), true);
            row.fail("the hook took it");
        } catch (const Refused& refusal) {
            row.compare(std::string(refusal.what()),
                        std::string("withholding every key from the focused program is not offered"),
                        "the refusal");
        }
    });
    table.row("taken: a character of the layout, which the hook names that key by", [&](Row& row) {
        if (!ready(row, window))
            return;
        Calls calls;
        const auto hook = overlay_hook(calls);
        hook->add_hotkey("ctrl+,", calls.action("ctrl+,"), false);
        send_and_settle(row, window, &calls, "+Control_L +comma -comma -Control_L");
        row.compare(calls.calls(), Lines{"ctrl down", "fired ctrl+,", ", down", ", up", "ctrl up"},
                    "the hook's calls");
    });
}

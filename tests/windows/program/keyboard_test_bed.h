#pragma once

#include <windows.h>

#include "platform/keyboard_hook/keyboard_hook.h"
#include "platform/keyboard_hook/low_level_hook_win.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// What the keyboard hook's tables need of the system: a window of the test that has the focus and
// records the keys it gets, real keys sent with SendInput, and a record of what the hook calls.
namespace vantri::wintest::keyboard {

// Long enough for any key that was sent to have arrived wherever it arrives, on a loaded machine.
constexpr DWORD WAIT_MS = 10000;

// A window of the test, on a thread of its own whose message loop records every key message the
// window receives: "press Tab", "release Control" (the window's virtual-key code, as the program
// that has the focus sees it; a repeat is a press again).
class FocusedWindow {
public:
    FocusedWindow();
    ~FocusedWindow();
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;

    // Makes it the foreground window with the keyboard focus; true when it is.
    bool focus();
    std::vector<std::string> keys() const;
    void clear();
    void erase(const std::string& line);
    bool wait_for(const std::string& line, DWORD timeout_ms = WAIT_MS) const;

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void run();
    void record(std::string line);

    HWND window_ = nullptr;
    HANDLE created_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> keys_;
    std::thread thread_;
};

// Sends keys for real: a script of "+Control_L" (down) and "-Control_L" (up), by the X keysym names
// the Linux suite sends, each turned into what a Windows keyboard gives for that key (its virtual
// key and extended flag); "VK_CONTROL", "VK_CONTROL_EXT", "VK_MENU", "VK_MENU_EXT" and "VK_SHIFT"
// are the generic codes other programs inject. The whole script goes in one SendInput call, which
// nothing else interrupts. False when a name is unknown or the system took fewer events.
bool send_keys(const std::string& script);

// The hook's calls, from whichever thread they come: "ctrl down", "fired ctrl+tab".
class Calls {
public:
    void add(const std::string& call);
    std::vector<std::string> calls() const;
    // Only the firings ("fired ctrl+tab").
    std::vector<std::string> fired() const;
    void clear();
    void erase(const std::string& call);
    std::size_t count(const std::string& call) const;
    bool wait_for(const std::string& call, std::size_t times = 1, DWORD timeout_ms = WAIT_MS) const;
    bool overlapped() const { return overlapped_; }
    // The threads the calls came from.
    std::set<DWORD> threads() const;

    std::function<void()> action(const std::string& name);
    std::function<void(const platform::KeyEvent&)> raw();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::set<DWORD> threads_;
    std::atomic<int> inside_{0};
    std::atomic<bool> overlapped_{false};
};

// What the hook refuses, as the tables' reporting raises it.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The hook's reporting for the tables: refusals throw Refused, and what escapes a callback is
// counted with its message.
platform::LowLevelHookReporting reporting();
int escapes();
std::vector<std::string> escaped_messages();

// The seven hotkeys of the overlay, in the order it registers them.
struct OverlayHotkey {
    const char* combination;
    bool withheld;
};
inline constexpr OverlayHotkey OVERLAY_HOTKEYS[] = {
    {"ctrl+tab", true}, {"ctrl+shift", false}, {"ctrl+enter", false}, {"ctrl+m", false},
    {"ctrl+a", false},  {"ctrl+up", false},    {"ctrl+down", false},
};

// A hook with the overlay's hotkeys, each recording its firing, and the raw hook recording every
// key.
std::unique_ptr<platform::KeyboardHook> overlay_hook(Calls& calls);

// Sends a key nobody uses (F24) and waits until the focused window, and the hook when there is one,
// have seen it: every key sent before it has then arrived wherever it arrives. The sentinel is
// taken out of both records.
bool settle(FocusedWindow& window, Calls* calls);

// Waits until condition holds; false when it still does not after the time given.
bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms = WAIT_MS);

// The threads of this process, by id.
std::set<DWORD> process_threads();

} // namespace vantri::wintest::keyboard

#include <windows.h>
#include <tlhelp32.h>

#include "tests/windows/program/keyboard_test_bed.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace vantri::wintest::keyboard {
namespace {

constexpr wchar_t WINDOW_CLASS[] = L"VantriTestFocusedWindow";
constexpr wchar_t WINDOW_TITLE[] = L"Another program";
constexpr UINT TAKE_FOCUS = WM_APP + 1;
constexpr DWORD POLL_MS = 5;
constexpr char SENTINEL_KEY[] = "F24";

// What a keyboard gives for a key: its virtual-key code and whether it is an extended key.
struct Key {
    const char* name;
    WORD virtual_key;
    bool extended;
};

constexpr Key NAMED_KEYS[] = {
    {"Control_L", VK_LCONTROL, false},
    {"Control_R", VK_RCONTROL, true},
    {"Alt_L", VK_LMENU, false},
    {"Alt_R", VK_RMENU, true},
    {"Shift_L", VK_LSHIFT, false},
    {"Shift_R", VK_RSHIFT, false},
    {"Tab", VK_TAB, false},
    {"Return", VK_RETURN, false},
    {"KP_Enter", VK_RETURN, true},
    {"Up", VK_UP, true},
    {"Down", VK_DOWN, true},
    {"Left", VK_LEFT, true},
    {"Right", VK_RIGHT, true},
    {"Prior", VK_PRIOR, true},
    {"Next", VK_NEXT, true},
    {"Delete", VK_DELETE, true},
    {"Escape", VK_ESCAPE, false},
    {"space", VK_SPACE, false},
    {"BackSpace", VK_BACK, false},
    {"comma", VK_OEM_COMMA, false},
    {"KP_7", VK_NUMPAD7, false},
    {"VK_CONTROL", VK_CONTROL, false},
    {"VK_CONTROL_EXT", VK_CONTROL, true},
    {"VK_MENU", VK_MENU, false},
    {"VK_MENU_EXT", VK_MENU, true},
    {"VK_SHIFT", VK_SHIFT, false},
};

std::optional<Key> key_named(const std::string& name) {
    for (const Key& key : NAMED_KEYS)
        if (name == key.name)
            return key;
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z')
        return Key{nullptr, static_cast<WORD>('A' + (name[0] - 'a')), false};
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9')
        return Key{nullptr, static_cast<WORD>(name[0]), false};
    if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
        const int number = std::atoi(name.c_str() + 1);
        if (number >= 1 && number <= 24)
            return Key{nullptr, static_cast<WORD>(VK_F1 + number - 1), false};
    }
    return std::nullopt;
}

// A key as the window's messages give it.
std::string key_text(WPARAM virtual_key) {
    switch (virtual_key) {
    case VK_CONTROL:
        return "Control";
    case VK_SHIFT:
        return "Shift";
    case VK_MENU:
        return "Alt";
    case VK_TAB:
        return "Tab";
    case VK_RETURN:
        return "Return";
    case VK_UP:
        return "Up";
    case VK_DOWN:
        return "Down";
    case VK_ESCAPE:
        return "Escape";
    case VK_SPACE:
        return "space";
    case VK_OEM_COMMA:
        return "comma";
    default:
        break;
    }
    if ((virtual_key >= 'A' && virtual_key <= 'Z') || (virtual_key >= '0' && virtual_key <= '9'))
        return std::string(1, static_cast<char>(virtual_key));
    if (virtual_key >= VK_F1 && virtual_key <= VK_F24)
        return "F" + std::to_string(virtual_key - VK_F1 + 1);
    char text[16];
    std::snprintf(text, sizeof text, "vk 0x%02X", static_cast<unsigned>(virtual_key));
    return text;
}

std::mutex escapes_mutex;
std::vector<std::string> escape_messages;

} // namespace

bool wait_until(const std::function<bool()>& condition, DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        if (condition())
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(POLL_MS);
    }
}

FocusedWindow::FocusedWindow() {
    created_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { run(); });
    WaitForSingleObject(created_, WAIT_MS);
}

FocusedWindow::~FocusedWindow() {
    if (window_)
        PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable())
        thread_.join();
    CloseHandle(created_);
}

void FocusedWindow::run() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    if (!GetClassInfoW(instance, WINDOW_CLASS, &window_class)) {
        window_class.lpfnWndProc = &FocusedWindow::procedure;
        window_class.hInstance = instance;
        window_class.lpszClassName = WINDOW_CLASS;
        RegisterClassW(&window_class);
    }
    // A popup has no system menu, so that Alt pressed alone opens nothing that takes the keys.
    window_ = CreateWindowExW(0, WINDOW_CLASS, WINDOW_TITLE, WS_POPUP | WS_VISIBLE, 100, 100, 300, 200,
                              nullptr, nullptr, instance, this);
    SetEvent(created_);
    if (!window_)
        return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
}

LRESULT CALLBACK FocusedWindow::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(
            window, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
    auto* self = reinterpret_cast<FocusedWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        self->record("press " + key_text(wparam));
        return 0;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        self->record("release " + key_text(wparam));
        return 0;
    case TAKE_FOCUS:
        SetForegroundWindow(window);
        SetFocus(window);
        return GetFocus() == window;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

void FocusedWindow::record(std::string line) {
    const std::lock_guard lock(mutex_);
    keys_.push_back(std::move(line));
}

bool FocusedWindow::focus() {
    return window_ && SendMessageW(window_, TAKE_FOCUS, 0, 0) != 0 && GetForegroundWindow() == window_;
}

std::vector<std::string> FocusedWindow::keys() const {
    const std::lock_guard lock(mutex_);
    return keys_;
}

void FocusedWindow::clear() {
    const std::lock_guard lock(mutex_);
    keys_.clear();
}

void FocusedWindow::erase(const std::string& line) {
    const std::lock_guard lock(mutex_);
    keys_.erase(std::remove(keys_.begin(), keys_.end(), line), keys_.end());
}

bool FocusedWindow::wait_for(const std::string& line, DWORD timeout_ms) const {
    return wait_until(
        [&] {
            const auto seen = keys();
            return std::find(seen.begin(), seen.end(), line) != seen.end();
        },
        timeout_ms);
}

bool send_keys(const std::string& script) {
    std::vector<INPUT> inputs;
    std::istringstream tokens(script);
    std::string token;
    while (tokens >> token) {
        if (token.size() < 2 || (token[0] != '+' && token[0] != '-'))
            return false;
        const auto key = key_named(token.substr(1));
        if (!key)
            return false;
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key->virtual_key;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(key->virtual_key, MAPVK_VK_TO_VSC));
        input.ki.dwFlags =
            (token[0] == '-' ? KEYEVENTF_KEYUP : 0) | (key->extended ? KEYEVENTF_EXTENDEDKEY : 0);
        inputs.push_back(input);
    }
    if (inputs.empty())
        return true;
    const UINT count = static_cast<UINT>(inputs.size());
    return SendInput(count, inputs.data(), sizeof(INPUT)) == count;
}

void Calls::add(const std::string& call) {
    if (inside_.fetch_add(1) != 0)
        overlapped_ = true;
    {
        const std::lock_guard lock(mutex_);
        calls_.push_back(call);
        threads_.insert(GetCurrentThreadId());
    }
    inside_.fetch_sub(1);
}

std::vector<std::string> Calls::calls() const {
    const std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> Calls::fired() const {
    std::vector<std::string> out;
    for (const std::string& call : calls())
        if (call.rfind("fired ", 0) == 0)
            out.push_back(call);
    return out;
}

void Calls::clear() {
    const std::lock_guard lock(mutex_);
    calls_.clear();
    threads_.clear();
}

void Calls::erase(const std::string& call) {
    const std::lock_guard lock(mutex_);
    calls_.erase(std::remove(calls_.begin(), calls_.end(), call), calls_.end());
}

std::size_t Calls::count(const std::string& call) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
}

bool Calls::wait_for(const std::string& call, std::size_t times, DWORD timeout_ms) const {
    return wait_until([&] { return count(call) >= times; }, timeout_ms);
}

std::set<DWORD> Calls::threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
}

std::function<void()> Calls::action(const std::string& name) {
    return [this, name] {
        add("fired " + name);
    };
}

std::function<void(const platform::KeyEvent&)> Calls::raw() {
    return [this](const platform::KeyEvent& event) {
        add(event.name.value_or("<none>") + " " + event.direction);
    };
}

platform::LowLevelHookReporting reporting() {
    platform::LowLevelHookReporting out;
    out.fail = [](const std::string& message) {
        throw Refused(message);
    };
    out.report_escaped = [] {
        std::string message = "an exception of an unknown kind";
        try {
            throw;
        } catch (const std::exception& error) {
            message = error.what();
        } catch (...) {
        }
        const std::lock_guard lock(escapes_mutex);
        escape_messages.push_back(message);
    };
    return out;
}

int escapes() {
    const std::lock_guard lock(escapes_mutex);
    return static_cast<int>(escape_messages.size());
}

std::vector<std::string> escaped_messages() {
    const std::lock_guard lock(escapes_mutex);
    return escape_messages;
}

std::unique_ptr<platform::KeyboardHook> overlay_hook(Calls& calls) {
    auto hook = platform::make_low_level_keyboard_hook(reporting());
    for (const OverlayHotkey& hotkey : OVERLAY_HOTKEYS)
        hook->add_hotkey(hotkey.combination, calls.action(hotkey.combination), hotkey.withheld);
    hook->hook(calls.raw(), false);
    return hook;
}

bool settle(FocusedWindow& window, Calls* calls) {
    const std::string key = SENTINEL_KEY;
    const std::string name = "f24";
    if (!send_keys("+" + key + " -" + key))
        return false;
    bool arrived = window.wait_for("release " + key);
    if (calls)
        arrived = calls->wait_for(name + " up") && arrived;
    window.erase("press " + key);
    window.erase("release " + key);
    if (calls) {
        calls->erase(name + " down");
        calls->erase(name + " up");
    }
    return arrived;
}

std::set<DWORD> process_threads() {
    std::set<DWORD> threads;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return threads;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            threads.insert(entry.th32ThreadID);
    CloseHandle(snapshot);
    return threads;
}

} // namespace vantri::wintest::keyboard

#pragma once

#include "platform/keyboard_hook/keyboard_hook.h"

#include <functional>
#include <memory>
#include <string>

// The keyboard hook on Windows, in Win32 and the standard library alone, so that it also links
// into a Windows program without Qt: a low-level keyboard hook (WH_KEYBOARD_LL) installed by a
// thread of its own, whose message loop is where the system calls the hook procedure. The
// procedure only decides (the key's name, which hotkey fires, whether the key is withheld) and
// hands the calls over to a second thread: it returns well within the system's hook time-out
// whatever the callbacks do, and the keys it does not withhold go on at once.
namespace vantri::platform {

// How the hook's failures leave it; the program's adaptor (keyboard_hook_win.cpp) raises them as
// its own failures and reports them through its last resort.
struct LowLevelHookReporting {
    // Throws the failure of the set-up or of a request the hook refuses; never returns.
    std::function<void(const std::string& message)> fail;
    // Called inside a catch block with what a callback let escape; the hook goes on with the next
    // key.
    std::function<void()> report_escaped;
};

// The hook, running. One per process (the system hands the hook procedure nothing to find its
// hook by): a second one while the first runs is refused. A combination is refused when it is
// malformed, names a key the keyboard does not have on its current layout, or is to be withheld
// without exactly one key besides its modifiers. stop() may be called from inside a callback:
// nothing more is called after that callback returns, and a later stop() (or the destructor, on
// another thread) joins the threads.
std::unique_ptr<KeyboardHook> make_low_level_keyboard_hook(LowLevelHookReporting reporting);

} // namespace vantri::platform

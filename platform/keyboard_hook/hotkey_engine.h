#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// What the keyboard hook decides about each key event, the same on every platform: which keys are
// held, which registered combination a press sets off, and which key the focused program must not
// get. Standard library only, so that every platform's hook (and a test program on that platform)
// links the same logic.
namespace vantri::platform::keys {

// A combination text ("ctrl+tab", "ctrl+shift") as its key names, lower-cased, in their order.
// Throws std::invalid_argument for an empty text or an empty name ("ctrl+", "ctrl++a").
std::vector<std::string> parse_combination(std::string_view combination);

// Ctrl, Alt, Shift and the Windows key, on either side.
bool is_modifier(std::string_view name);

// Whether a key named `pressed` counts as the key `wanted` of a combination: the same name, or the
// right-hand key of a modifier named without a side ("ctrl" is either Ctrl key, "right ctrl" only
// the right one).
bool key_matches(std::string_view wanted, std::string_view pressed);

// The firing rules:
// - A combination with a key that is not a modifier fires on the press of that key while every
//   other key of the combination is held ("ctrl+tab": Ctrl held, then Tab). Pressed the other way
//   round (Tab held, then Ctrl) it does not fire.
// - A combination of modifiers alone ("ctrl+shift") fires when the last of them goes down, in any
//   order.
// - It fires once per press: a key that repeats while held fires nothing more.
// - Further keys held as well do not keep it from firing (Ctrl+Shift+Tab fires "ctrl+tab").
// - The press that fires a withheld combination, that key's repeats while the combination is held,
//   and its release are withheld from the focused program.
class HotkeyEngine {
public:
    using HotkeyId = std::size_t;

    // What one key event comes to.
    struct Outcome {
        bool repeat = false;   // a press of a key already held
        bool spurious = false; // a release of a key that is not held: nothing happened
        bool withhold = false; // keep this event from the focused program
        std::vector<HotkeyId> fired;
    };

    // Registers a combination; ids count up from 0 in the order of registration. Throws
    // std::invalid_argument for a malformed combination, and for a combination to withhold that
    // has not exactly one key besides its modifiers (the key kept back).
    HotkeyId add(std::string_view combination, bool withhold);
    const std::vector<std::string>& keys_of(HotkeyId id) const { return hotkeys_.at(id).keys; }
    std::size_t size() const { return hotkeys_.size(); }

    // One key event. `key` tells keys apart (a key code); `name` is the key's name, empty when it
    // has none.
    Outcome on_key(std::uint32_t key, const std::string& name, bool down);

    bool is_held(std::uint32_t key) const { return held_.count(key) != 0; }
    std::size_t held_count() const { return held_.size(); }

private:
    struct Hotkey {
        std::vector<std::string> keys;
        bool withhold = false;
        bool modifiers_only = false;
    };

    // Whether every key of the hotkey is held, the one that was just pressed included.
    bool all_held(const Hotkey& hotkey) const;

    std::vector<Hotkey> hotkeys_;
    std::map<std::uint32_t, std::string> held_; // key -> name
    std::set<std::uint32_t> withheld_;          // held keys whose press was withheld
};

} // namespace vantri::platform::keys

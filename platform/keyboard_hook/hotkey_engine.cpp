#include "platform/keyboard_hook/hotkey_engine.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace vantri::platform::keys {
namespace {

constexpr std::array<std::string_view, 4> MODIFIERS = {"ctrl", "alt", "shift", "windows"};
constexpr std::string_view RIGHT_PREFIX = "right ";

std::string lower_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return std::string();
    const auto last = text.find_last_not_of(' ');
    std::string out(text.substr(first, last - first + 1));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

std::vector<std::string> parse_combination(std::string_view combination) {
    std::vector<std::string> keys;
    std::size_t start = 0;
    for (;;) {
        const std::size_t plus = combination.find('+', start);
        const std::string key =
            lower_trimmed(combination.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (key.empty())
            throw std::invalid_argument("malformed key combination '" + std::string(combination) + "'");
        keys.push_back(key);
        if (plus == std::string_view::npos)
            return keys;
        start = plus + 1;
    }
}

bool is_modifier(std::string_view name) {
    if (name.substr(0, RIGHT_PREFIX.size()) == RIGHT_PREFIX)
        name.remove_prefix(RIGHT_PREFIX.size());
    return std::find(MODIFIERS.begin(), MODIFIERS.end(), name) != MODIFIERS.end();
}

bool key_matches(std::string_view wanted, std::string_view pressed) {
    if (wanted.empty())
        return false;
    if (wanted == pressed)
        return true;
    const bool sideless_modifier = std::find(MODIFIERS.begin(), MODIFIERS.end(), wanted) != MODIFIERS.end();
    return sideless_modifier && pressed.size() == RIGHT_PREFIX.size() + wanted.size() &&
           pressed.substr(0, RIGHT_PREFIX.size()) == RIGHT_PREFIX &&
           pressed.substr(RIGHT_PREFIX.size()) == wanted;
}

HotkeyEngine::HotkeyId HotkeyEngine::add(std::string_view combination, bool withhold) {
    Hotkey hotkey;
    hotkey.keys = parse_combination(combination);
    hotkey.withhold = withhold;
    const auto main_keys = std::count_if(hotkey.keys.begin(), hotkey.keys.end(),
                                         [](const std::string& key) { return !is_modifier(key); });
    hotkey.modifiers_only = main_keys == 0;
    // The one key besides the modifiers is the one kept back.
    if (withhold && main_keys != 1)
        throw std::invalid_argument("the combination '" + std::string(combination) +
                                    "' cannot be withheld: it needs exactly one key besides its modifiers");
    hotkeys_.push_back(std::move(hotkey));
    return hotkeys_.size() - 1;
}

bool HotkeyEngine::all_held(const Hotkey& hotkey) const {
    return std::all_of(hotkey.keys.begin(), hotkey.keys.end(), [this](const std::string& wanted) {
        return std::any_of(held_.begin(), held_.end(),
                           [&](const auto& held) { return key_matches(wanted, held.second); });
    });
}

HotkeyEngine::Outcome HotkeyEngine::on_key(std::uint32_t key, const std::string& name, bool down) {
    Outcome outcome;
    if (!down) {
        const auto held = held_.find(key);
        if (held == held_.end()) {
            outcome.spurious = true;
            return outcome;
        }
        held_.erase(held);
        outcome.withhold = withheld_.erase(key) != 0;
        return outcome;
    }

    outcome.repeat = held_.count(key) != 0;
    held_[key] = name;
    for (HotkeyId id = 0; id < hotkeys_.size(); ++id) {
        const Hotkey& hotkey = hotkeys_[id];
        const auto is_pressed = [&](const std::string& wanted) {
            return key_matches(wanted, name);
        };
        const bool main_key_pressed =
            std::any_of(hotkey.keys.begin(), hotkey.keys.end(), [&](const std::string& k) {
                return (hotkey.modifiers_only || !is_modifier(k)) && is_pressed(k);
            });
        if (!main_key_pressed || !all_held(hotkey))
            continue;
        if (!outcome.repeat)
            outcome.fired.push_back(id);
        if (hotkey.withhold)
            outcome.withhold = true;
    }
    if (outcome.withhold)
        withheld_.insert(key);
    else
        withheld_.erase(key);
    return outcome;
}

} // namespace vantri::platform::keys

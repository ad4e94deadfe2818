#include "platform/keyboard_hook/key_names.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vantri::platform::keys {
namespace {

// X keysyms (the X protocol's keysym encoding) of the keys named here. Where a name has two keys,
// the main key comes before the keypad's, so that a name's keysym is the main key's.
constexpr std::pair<std::uint32_t, std::string_view> KEYSYM_NAMES[] = {
    {0xffe3, "ctrl"},
    {0xffe4, "right ctrl"},
    {0xffe9, "alt"},
    {0xffea, "right alt"},
    {0xffe7, "alt"},
    {0xffe8, "right alt"}, // Meta_L, Meta_R
    {0xfe03, "right alt"}, // ISO_Level3_Shift (AltGr)
    {0xffe1, "shift"},
    {0xffe2, "right shift"},
    {0xffeb, "windows"},
    {0xffec, "right windows"},
    {0xff09, "tab"},
    {0xfe20, "tab"}, // ISO_Left_Tab
    {0xff0d, "enter"},
    {0x0020, "space"},
    {0xff08, "backspace"},
    {0xff1b, "esc"},
    {0xffff, "delete"},
    {0xff63, "insert"},
    {0xff50, "home"},
    {0xff57, "end"},
    {0xff55, "page up"},
    {0xff56, "page down"},
    {0xff51, "left"},
    {0xff52, "up"},
    {0xff53, "right"},
    {0xff54, "down"},
    {0xffe5, "caps lock"},
    {0xff7f, "num lock"},
    {0xff14, "scroll lock"},
    {0xff61, "print screen"},
    {0xff13, "pause"},
    {0xff67, "menu"},
    {0xff0b, "clear"},
    {0x002b, "plus"},
    // The keypad, by the same names as the main keys it stands for.
    {0xff8d, "enter"},
    {0xff95, "home"},
    {0xff96, "left"},
    {0xff97, "up"},
    {0xff98, "right"},
    {0xff99, "down"},
    {0xff9a, "page up"},
    {0xff9b, "page down"},
    {0xff9c, "end"},
    {0xff9d, "clear"},
    {0xff9e, "insert"},
    {0xff9f, "delete"},
    {0xffaa, "*"},
    {0xffab, "plus"},
    {0xffac, ","},
    {0xffad, "-"},
    {0xffae, "."},
    {0xffaf, "/"},
    {0xffb0, "0"},
    {0xffb1, "1"},
    {0xffb2, "2"},
    {0xffb3, "3"},
    {0xffb4, "4"},
    {0xffb5, "5"},
    {0xffb6, "6"},
    {0xffb7, "7"},
    {0xffb8, "8"},
    {0xffb9, "9"},
    {0xff80, "space"},
    {0xff89, "tab"},       // KP_Space, KP_Tab
    {0xffbd, "="},         // KP_Equal
    {0xfe08, "right alt"}, // ISO_Level3_Lock
    {0xff7e, "right alt"}, // Mode_switch
    {0xff6b, "pause"},     // Break
    {0xff15, "sys req"},
    {0xff62, "execute"},
    {0xff6a, "help"},
    {0xff69, "cancel"},
    {0xff60, "select"},
    {0xff65, "undo"},
    {0xff66, "redo"},
    {0xff68, "find"},
};

constexpr std::uint32_t KEYSYM_F1 = 0xffbe; // F1 to F24 follow one another
constexpr std::uint32_t UNICODE_KEYSYM = 0x01000000;

// Windows virtual-key codes (the documented values) of the keys named here.
constexpr std::pair<std::uint32_t, std::string_view> VIRTUAL_KEY_NAMES[] = {
    {0xa2, "ctrl"},
    {0xa3, "right ctrl"}, // VK_LCONTROL, VK_RCONTROL
    {0xa4, "alt"},
    {0xa5, "right alt"}, // VK_LMENU, VK_RMENU
    {0xa0, "shift"},
    {0xa1, "right shift"}, // VK_LSHIFT, VK_RSHIFT
    {0x10, "shift"},       // VK_SHIFT
    {0x5b, "windows"},
    {0x5c, "right windows"},
    {0x09, "tab"},
    {0x0d, "enter"},
    {0x20, "space"},
    {0x08, "backspace"},
    {0x1b, "esc"},
    {0x2e, "delete"},
    {0x2d, "insert"},
    {0x24, "home"},
    {0x23, "end"},
    {0x21, "page up"},
    {0x22, "page down"},
    {0x25, "left"},
    {0x26, "up"},
    {0x27, "right"},
    {0x28, "down"},
    {0x14, "caps lock"},
    {0x90, "num lock"},
    {0x91, "scroll lock"},
    {0x2c, "print screen"},
    {0x13, "pause"},
    {0x5d, "menu"},
    {0x0c, "clear"},
    {0x6a, "*"},
    {0x6b, "plus"}, // the keypad's operators
    {0x6c, ","},
    {0x6d, "-"},
    {0x6e, "."},
    {0x6f, "/"},
    {0x2f, "help"},
    {0x29, "select"},
    {0x2b, "execute"},
};

constexpr std::uint32_t VK_CONTROL = 0x11;
constexpr std::uint32_t VK_MENU = 0x12;
constexpr std::uint32_t VK_0 = 0x30, VK_9 = 0x39, VK_A = 0x41, VK_Z = 0x5a;
constexpr std::uint32_t VK_NUMPAD0 = 0x60, VK_NUMPAD9 = 0x69;
constexpr std::uint32_t VK_F1 = 0x70, VK_F24 = 0x87;

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    return out;
}

// Lower case for the letters of ASCII and Latin-1, which is what keys type without Shift.
char32_t lower(char32_t c) {
    if (c >= U'A' && c <= U'Z')
        return c + 0x20;
    if (c >= 0xc0 && c <= 0xde && c != 0xd7)
        return c + 0x20;
    return c;
}

// The name of a key that types character c.
std::optional<std::string> name_of_character(char32_t c) {
    if (c == U'+')
        return std::string("plus");
    if (c == U' ')
        return std::string("space");
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c > 0x10ffff)
        return std::nullopt;
    return utf8(lower(c));
}

// The number of a function key's name ("f1" to "f24"), 0 for every other name.
int function_key_number(std::string_view name) {
    if (name.size() < 2 || name.size() > 3 || name[0] != 'f' ||
        !std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    const int number = std::stoi(std::string(name.substr(1)));
    return number >= 1 && number <= 24 ? number : 0;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

} // namespace

std::optional<std::string> name_of_keysym(std::uint32_t keysym, std::string_view x_name) {
    if (keysym == 0)
        return std::nullopt;
    for (const auto& [sym, name] : KEYSYM_NAMES)
        if (sym == keysym)
            return std::string(name);
    if (keysym >= KEYSYM_F1 && keysym < KEYSYM_F1 + 24)
        return "f" + std::to_string(keysym - KEYSYM_F1 + 1);
    // Latin-1 keysyms are the characters themselves; others carry their Unicode code point.
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        return name_of_character(static_cast<char32_t>(keysym));
    if (keysym >= UNICODE_KEYSYM + 0xa0 && keysym <= UNICODE_KEYSYM + 0x10ffff)
        return name_of_character(static_cast<char32_t>(keysym - UNICODE_KEYSYM));
    if (x_name.empty())
        return std::nullopt;
    return ascii_lower(x_name);
}

std::uint32_t keysym_of_name(std::string_view name) {
    for (const auto& [sym, known] : KEYSYM_NAMES)
        if (known == name)
            return sym;
    if (const int number = function_key_number(name))
        return KEYSYM_F1 + static_cast<std::uint32_t>(number - 1);
    // One character, in UTF-8.
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(name[i]);
    };
    char32_t c = 0;
    if (name.size() == 1 && byte(0) > 0x20 && byte(0) < 0x7f)
        c = byte(0);
    else if (name.size() == 2 && (byte(0) & 0xe0) == 0xc0 && (byte(1) & 0xc0) == 0x80)
        c = (char32_t(byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    else if (name.size() == 3 && (byte(0) & 0xf0) == 0xe0)
        c = (char32_t(byte(0) & 0x0f) << 12) | (char32_t(byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    else if (name.size() == 4 && (byte(0) & 0xf8) == 0xf0)
        c = (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3f) << 12) |
            (char32_t(byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    if (c == 0)
        return 0;
    if (c <= 0xff)
        return c;
    return UNICODE_KEYSYM + c;
}

std::optional<std::string> name_of_virtual_key(std::uint32_t virtual_key, bool extended, char32_t character) {
    if (virtual_key == VK_CONTROL)
        return std::string(extended ? "right ctrl" : "ctrl");
    if (virtual_key == VK_MENU)
        return std::string(extended ? "right alt" : "alt");
    for (const auto& [vk, name] : VIRTUAL_KEY_NAMES)
        if (vk == virtual_key)
            return std::string(name);
    if (virtual_key >= VK_A && virtual_key <= VK_Z)
        return std::string(1, static_cast<char>('a' + (virtual_key - VK_A)));
    if (virtual_key >= VK_0 && virtual_key <= VK_9)
        return std::string(1, static_cast<char>('0' + (virtual_key - VK_0)));
    if (virtual_key >= VK_NUMPAD0 && virtual_key <= VK_NUMPAD9)
        return std::string(1, static_cast<char>('0' + (virtual_key - VK_NUMPAD0)));
    if (virtual_key >= VK_F1 && virtual_key <= VK_F24)
        return "f" + std::to_string(virtual_key - VK_F1 + 1);
    if (character != 0)
        return name_of_character(character);
    return std::nullopt;
}

std::uint32_t virtual_key_of_name(std::string_view name) {
    for (const auto& [vk, known] : VIRTUAL_KEY_NAMES)
        if (known == name)
            return vk;
    if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z')
        return VK_A + static_cast<std::uint32_t>(name[0] - 'a');
    if (name.size() == 1 && name[0] >= '0' && name[0] <= '9')
        return VK_0 + static_cast<std::uint32_t>(name[0] - '0');
    if (const int number = function_key_number(name))
        return VK_F1 + static_cast<std::uint32_t>(number - 1);
    return 0;
}

} // namespace vantri::platform::keys

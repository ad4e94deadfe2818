#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The names the keyboard hook gives keys, spelt the same on every platform: "ctrl", "right ctrl",
// "alt", "right alt", "shift", "right shift", "windows", "right windows", "tab", "enter", "space",
// "backspace", "esc", "up", "down", "left", "right", "page up", "f1"…, letters and digits as
// themselves ("a", "7"), other keys by the character they type without Shift (",", "ß"), "plus" for
// the "+" key (a combination text joins names with "+"). Standard library only.
namespace vantri::platform::keys {

// X11: the name of the key whose first symbol (no Shift, first group) is keysym. x_name is the
// symbol's name as Xlib spells it; keys without a name of ours take it lower-cased. No name for
// NoSymbol (0).
std::optional<std::string> name_of_keysym(std::uint32_t keysym, std::string_view x_name);

// X11: the keysym of the key a name of ours stands for (its main key, not the keypad's), 0 when the
// name is none of ours.
std::uint32_t keysym_of_name(std::string_view name);

// Windows: the name of a virtual-key code from a low-level keyboard hook. extended is the event's
// extended-key flag (the right Ctrl and Alt keys when the code does not tell the side). character is
// what the key types on the current layout without Shift (MapVirtualKey's VK-to-char answer), 0 when
// it types nothing; it names the punctuation keys, which move with the layout.
std::optional<std::string> name_of_virtual_key(std::uint32_t virtual_key, bool extended, char32_t character);

// Windows: a virtual-key code of the key a name of ours stands for where the layout does not place
// it (letters, digits, "enter", "f5", the modifiers; the keypad's key for "*", ",", "-", ".", "/"
// and "plus"), 0 for any other name: the other characters are wherever the layout puts them.
std::uint32_t virtual_key_of_name(std::string_view name);

} // namespace vantri::platform::keys

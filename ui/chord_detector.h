#pragma once

#include <QString>

#include <optional>

// The Ctrl+Alt chord, told from the raw key events: it fires when Ctrl and Alt are both down, once
// per press. Used on the keyboard hook's thread only.
namespace vantri::ui {

// A key name as the hook reports it, reduced for the chord: a missing name gives empty text, a name
// containing "ctrl" (case ignored) gives "ctrl", else one containing "alt" gives "alt", and any
// other name comes back lower-cased. Left and right keys of a modifier count as one.
QString normalize_key_name(const std::optional<QString>& name);

class ChordDetector {
public:
    // Both modifiers up, not fired.
    void reset();

    // One raw key event (direction "down" or "up"; any other changes nothing). True when the chord
    // fires with it: the fired flag is set already, and the caller toggles the microphone.
    bool on_key_event(const std::optional<QString>& name, const QString& direction);

    bool ctrl() const { return _mods.ctrl; }
    bool alt() const { return _mods.alt; }
    bool fired() const { return _mods_fired; }

private:
    // Whether each modifier is down, as the last event for it said.
    struct Mods {
        bool ctrl = false;
        bool alt = false;
    };
    Mods _mods;
    // Whether the chord has fired since a Ctrl or Alt key was last released.
    bool _mods_fired = false;
};

} // namespace vantri::ui

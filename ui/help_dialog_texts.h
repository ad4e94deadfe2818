#pragma once

#include <array>

// The texts of the Help & Settings dialog, its key prompts and its log lines.
namespace vantri::ui {

inline constexpr char HELP_DIALOG_TITLE[] = "Help & Settings";
inline constexpr char SETTINGS_TAB_TITLE[] = "Settings";
inline constexpr char SHORTCUTS_TAB_TITLE[] = "Shortcuts";

inline constexpr char AUDIO_OUTPUT_LABEL[] = "Audio Output:";
inline constexpr char AZURE_KEY_ROW_LABEL[] = "Azure API Key:";
inline constexpr char ELEVEN_KEY_ROW_LABEL[] = "ElevenLabs API Key:";
inline constexpr char MODIFY_AZURE_KEY_TEXT[] = "Modify Azure Key";
inline constexpr char MODIFY_ELEVEN_KEY_TEXT[] = "Modify ElevenLabs Key";
inline constexpr char OK_TEXT[] = "OK";
inline constexpr char RESET_DEMO_KEYS_TEXT[] = "Reset to Demo Keys";
// The output list's row when the list could not be built: the failure's message goes between.
inline constexpr char UNAVAILABLE_PREFIX[] = "Unavailable (";
inline constexpr char UNAVAILABLE_SUFFIX[] = ")";

inline constexpr char AZURE_KEY_PROMPT_TITLE[] = "Azure API Key";
inline constexpr char AZURE_KEY_PROMPT_LABEL[] = "Enter Azure API Key (blank=keep demo):";
inline constexpr char ELEVEN_KEY_PROMPT_TITLE[] = "ElevenLabs API Key";
inline constexpr char ELEVEN_KEY_PROMPT_LABEL[] = "Enter ElevenLabs API Key (blank=keep demo):";

inline constexpr char OUTPUT_DEVICE_SET_LINE[] = "Output device set to: %1";
inline constexpr char OUTPUT_CHANGE_FAILED_LINE[] = "Output change failed: %1";
inline constexpr char DEMO_KEYS_RELOADED_LINE[] = "Demo keys reloaded";

struct ShortcutEntry {
    const char* keys;
    const char* description;
};

// The global hotkeys as the Shortcuts tab lists them: the first SHORTCUTS_IN_LEFT_COLUMN entries in
// the left column, the rest in the right one. Fixed text, not read from the registered hotkeys.
inline constexpr std::array<ShortcutEntry, 8> SHORTCUTS = {{
    {"Ctrl+Tab", "Min/Restore"},
    {"Ctrl+Shift", "Restore"},
    {"Ctrl+Enter", "Speak"},
    {"Ctrl+Alt", "Toggle Mic"},
    {"Ctrl+M", "Toggle Service"},
    {"Ctrl+A", "Toggle Auto"},
    {"Ctrl+Up", "Next Voice"},
    {"Ctrl+Down", "Prev Voice"},
}};
inline constexpr int SHORTCUTS_IN_LEFT_COLUMN = 4;

} // namespace vantri::ui

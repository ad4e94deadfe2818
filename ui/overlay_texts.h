#pragma once

// The overlay's own texts and names.
namespace vantri::ui {

inline constexpr char WINDOW_TITLE[] = "Vantri";
inline constexpr char SERVICE_AZURE[] = "Azure";
inline constexpr char SERVICE_ELEVENLABS[] = "ElevenLabs";
inline constexpr char AUTO_TEXT[] = "Auto";
inline constexpr char HELP_TEXT[] = "Help";
inline constexpr char MIC_TEXT[] = "\U0001F3A4";
inline constexpr char SPEAK_TEXT[] = "\u23CE";
inline constexpr char RESTORE_TEXT[] = "\u21BB";
inline constexpr char INPUT_PLACEHOLDER[] = "Type here\u2026";
inline constexpr char DISPLAY_AREA_NAME[] = "displayArea";
inline constexpr char DEFAULT_AZURE_VOICE[] = "en-US-BrianMultilingualNeural";
inline constexpr char DEFAULT_ELEVEN_NAME[] = "Carter the Mountain King";
inline constexpr char SPEAKING_RATE[] = "+0%";

} // namespace vantri::ui

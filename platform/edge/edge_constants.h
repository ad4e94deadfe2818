#pragma once

// Fixed values of the Edge read-aloud protocol and of this client's own limits.
namespace vantri::edge {

// The key every Edge browser sends; public and unchanged since 2021.
inline constexpr char TRUSTED_CLIENT_TOKEN[] = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
// Prepended to the tick string for the v2 token.
inline constexpr char V2_TOKEN_PREFIX[] = "Copyright (C) Microsoft Corporation. All rights reserved.";

inline constexpr char VOICE_LIST_PATH[] = "/consumer/speech/synthesize/readaloud/voices/list";
inline constexpr char SYNTHESIS_PATH[] = "/consumer/speech/synthesize/readaloud/edge/v1";
inline constexpr char REAL_HOST[] = "speech.platform.bing.com";
inline constexpr char ORIGIN[] = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
inline constexpr char OUTPUT_FORMAT[] = "audio-24khz-48kbitrate-mono-mp3";
inline constexpr char DEFAULT_PITCH[] = "+0Hz";
inline constexpr char DEFAULT_VOLUME[] = "+0%";

// Seconds between the Windows file-time epoch (1601) and the UNIX epoch (1970).
inline constexpr long long WINDOWS_EPOCH_OFFSET_S = 11644473600LL;
// The token changes on these wall-clock boundaries.
inline constexpr long long TOKEN_WINDOW_S = 300;

// Longest SSML text of one turn, in bytes of escaped UTF-8.
inline constexpr int MAX_TURN_TEXT_BYTES = 4096;

// Our own limits: opening the connection (TCP, TLS and the upgrade reply), and silence after it.
inline constexpr int CONNECT_TIMEOUT_MS = 10'000;
inline constexpr int DATA_TIMEOUT_MS = 30'000;
// A piece of the voice list, for the data time-out: less in that time is a trickle, which times
// out as a stall would.
inline constexpr long long VOICE_LIST_MIN_PROGRESS_BYTES = 1024;
// The voice list is held whole; the service's is about 300 KB.
inline constexpr long long MAX_VOICE_LIST_BYTES = 8LL * 1024 * 1024;
// The audio of one turn: the service stops a turn after about ten minutes, some 4 MB at 48 kbit/s.
inline constexpr long long MAX_TURN_AUDIO_BYTES = 16LL * 1024 * 1024;

inline constexpr char FAILURE_KIND[] = "EdgeTtsError";
inline constexpr char NO_AUDIO_MESSAGE[] =
    "No audio was received. Please verify that your parameters are correct.";

} // namespace vantri::edge

#pragma once

#include <QtGlobal>

namespace vantri::speech_out {

// Synthesis worker.
inline constexpr int TAKE_WAIT_MS = 500;
inline constexpr char SERVICE_AZURE[] = "Azure";
inline constexpr char FILE_NUMBER_PLACEHOLDER[] = "{n}";
inline constexpr char DEFAULT_AZURE_REGION[] = "eastus";

// ElevenLabs text-to-speech.
inline constexpr int ELEVENLABS_ATTEMPTS = 3;
inline constexpr int ELEVENLABS_TIMEOUT_MS = 5000;
// A piece of a reply, for that time-out: less in 5 s is a trickle, and times out as a stall would.
inline constexpr qint64 ELEVENLABS_MIN_PROGRESS_BYTES = 1024;
// The voice list is held whole: the largest accounts list a few MB of voices.
inline constexpr qint64 ELEVENLABS_VOICES_MAX_REPLY_BYTES = 16 * 1024 * 1024;
// The audio of one request: the longest text the service takes (10,000 characters) gives about
// 16 MB at its default 128 kbit/s even when spoken slowly.
inline constexpr qint64 ELEVENLABS_MAX_AUDIO_BYTES = 32 * 1024 * 1024;
inline constexpr int ELEVENLABS_RATE_LIMIT_WAIT_MS = 2000;
inline constexpr int ELEVENLABS_RETRY_WAIT_MS = 1000;
inline constexpr int ELEVENLABS_PIECE_BYTES = 1024;
inline constexpr double ELEVENLABS_STABILITY = 0.75;
inline constexpr double ELEVENLABS_SIMILARITY_BOOST = 0.75;

// Playback queue.
inline constexpr int DELETE_AFTER_PLAY_MS = 2000;
// How long the player may take to settle after reporting a file it cannot play.
inline constexpr int PASS_OVER_SETTLE_MS = 300;
inline constexpr int PASS_OVER_CHECKS = 10;
// How much longer than its length a file started again may take before the queue moves on.
inline constexpr int RESTART_SLACK_MS = 3000;

} // namespace vantri::speech_out

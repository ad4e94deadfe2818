#pragma once

namespace vantri::speech_out {

// Synthesis worker.
inline constexpr int TAKE_WAIT_MS = 500;
inline constexpr char SERVICE_AZURE[] = "Azure";
inline constexpr char FILE_NUMBER_PLACEHOLDER[] = "{n}";
inline constexpr char DEFAULT_AZURE_REGION[] = "eastus";

// ElevenLabs text-to-speech.
inline constexpr int ELEVENLABS_ATTEMPTS = 3;
inline constexpr int ELEVENLABS_TIMEOUT_MS = 5000;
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

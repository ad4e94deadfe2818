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

// Player. The device's buffer: enough to ride out a busy machine (200 ms was not: with the CPU
// taken twice over, the audio thread or the sound server missed that long now and then, and a
// sentence had a gap). It costs no start-up time: a file fills it at once and the device starts.
inline constexpr int OUTPUT_BUFFER_MS = 500;
// The audio thread tops the buffer up this often while sound goes out.
inline constexpr int FEED_INTERVAL_MS = 10;
inline constexpr int DECODE_CHUNK_MS = 50;
// A device that takes nothing this long while sound waits is given silence to start on (only a
// file shorter than the buffer needs it; a busy sound server may pause this long without it)...
inline constexpr int OUTPUT_STALL_MS = 100;
// ...and one that takes nothing this long has stopped playing.
inline constexpr int OUTPUT_DEAD_MS = 3000;
// Idle this long, the device is let go (the stream stays open).
inline constexpr int OUTPUT_IDLE_SUSPEND_MS = 2000;
// While a file plays, the audio thread says so this often...
inline constexpr int PROGRESS_REPORT_MS = 500;
// ...and the player gives up on a file when it has not heard from it this long.
inline constexpr int PLAYER_ANSWER_TIMEOUT_MS = 5000;
inline constexpr int AUDIO_THREAD_JOIN_MS = 3000;

// Resampler: a Kaiser-windowed sinc, flat to this fraction of the lower Nyquist frequency.
inline constexpr double RESAMPLER_PASSBAND = 0.95;
inline constexpr int RESAMPLER_ZERO_CROSSINGS = 16; // on either side
inline constexpr double RESAMPLER_KAISER_BETA = 8.6;
inline constexpr int RESAMPLER_KERNEL_STEPS = 512; // table entries per input frame

} // namespace vantri::speech_out

#pragma once

// Fixed values of the speech recognition client: the service's address and audio shape, and the
// client's own limits.
namespace vantri::speech {

// wss://{region}.stt.speech.microsoft.com, ".azure.cn" for regions starting "china", ".azure.us"
// for regions starting "usgov"; continuous recognition on the conversation path.
inline constexpr char HOST_PREFIX[] = ".stt.speech.";
inline constexpr char HOST_SUFFIX_PUBLIC[] = "microsoft.com";
inline constexpr char HOST_SUFFIX_CHINA[] = "azure.cn";
inline constexpr char HOST_SUFFIX_US_GOVERNMENT[] = "azure.us";
inline constexpr char CONVERSATION_PATH[] = "/speech/recognition/conversation/cognitiveservices/v1";
inline constexpr char DEFAULT_LANGUAGE[] = "en-US";
inline constexpr char OUTPUT_FORMAT[] = "simple";

inline constexpr char KEY_HEADER[] = "Ocp-Apim-Subscription-Key";
inline constexpr char CONNECTION_ID_HEADER[] = "X-ConnectionId";
inline constexpr char CLIENT_CLOSE_REASON[] = "Normal closure by client";

// The audio the service takes: PCM, 16 kHz, 16-bit signed little-endian, mono.
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int BYTES_PER_SAMPLE = 2;
inline constexpr int BYTES_PER_SECOND = SAMPLE_RATE * BYTES_PER_SAMPLE;
// Offsets are counted in 100-ns ticks: 10,000,000 a second, 312.5 a byte.
inline constexpr long long TICKS_PER_SECOND = 10'000'000;
// Audio goes out in pieces of 100 ms.
inline constexpr int CHUNK_BYTES = BYTES_PER_SECOND / 10;

// The first 5 s of audio on a connection go out at once; after that, at most twice real time
// (a piece every 50 ms), so that a replay after a reconnect catches up without flooding.
inline constexpr int UNTHROTTLED_BYTES = 5 * BYTES_PER_SECOND;
inline constexpr int THROTTLED_INTERVAL_MS = 50;
// Audio since the end of the last recognized phrase is kept for a replay after a reconnect; never
// more than this much (the oldest goes first).
inline constexpr int REPLAY_BUFFER_BYTES = 30 * BYTES_PER_SECOND;

// A connection that drops is opened again at once, with no backoff; this many times in a row
// without a phrase in between, then recognition is canceled.
inline constexpr int MAX_RECONNECT_ATTEMPTS = 4;
// Longest wait for a connection to open (and its upgrade to be answered).
inline constexpr int CONNECT_TIMEOUT_MS = 10000;
// The longest message taken from the service. Its messages are a few hundred bytes of JSON (a
// phrase in the detailed format, with every word's timing, a few tens of kilobytes); a longer one is
// a broken connection, and is not held beyond this.
inline constexpr int MAX_SERVICE_MESSAGE_BYTES = 1024 * 1024;
// After the end of the audio, the longest wait for the service to end its turn before the
// connection is closed anyway.
inline constexpr int TURN_END_TIMEOUT_MS = 5000;

// The microphone is read every 20 ms: a short period keeps the delay from speech to the service low.
inline constexpr int CAPTURE_PERIOD_MS = 20;

} // namespace vantri::speech

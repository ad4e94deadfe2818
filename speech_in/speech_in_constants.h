#pragma once

// Fixed values of dictation.
namespace vantri::speech_in {

// The region used when the keys in force give an empty one.
inline constexpr char DEFAULT_AZURE_REGION[] = "eastus";
// A requested input device whose name holds this (in any case) is taken for an output and ignored.
inline constexpr char OUTPUT_MARKER[] = "output";
// With Auto on, a dictated phrase is spoken this long after it was appended.
inline constexpr int AUTO_SPEAK_DELAY_MS = 100;
// How often released workers are looked at, to free those whose recognition has ended.
inline constexpr int RETIRE_POLL_MS = 100;
// When the window closes, the longest wait for recognitions still ending (the close of their
// connection); whatever is still running then is ended at once.
inline constexpr int SHUTDOWN_WAIT_MS = 2000;

// The recognition worker's thread, as the system shows it.
inline constexpr char WORKER_THREAD_NAME[] = "vantri-stt";

// The failure that ends a start whose worker cannot run.
inline constexpr char NOT_ENABLED_KIND[] = "RuntimeError";
inline constexpr char NOT_ENABLED_MESSAGE[] = "Azure STT not enabled (see logs above)";

} // namespace vantri::speech_in

#pragma once

#include "speech_out/speech_request.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace vantri::speech_out {

// The unbounded, thread-safe FIFO of speech requests shared by the overlay (the only producer)
// and the current synthesis worker (the only consumer). It outlives every worker.
class RequestQueue {
public:
    // Never waits: the queue has no size limit.
    void put(SpeechRequest request);
    // The oldest item, or nothing when none arrives within max_wait.
    std::optional<SpeechRequest> take(std::chrono::milliseconds max_wait);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<SpeechRequest> items_;
};

} // namespace vantri::speech_out

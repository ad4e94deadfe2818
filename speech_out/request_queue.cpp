#include "speech_out/request_queue.h"

namespace vantri::speech_out {

void RequestQueue::put(SpeechRequest request) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(request));
    }
    arrived_.notify_one();
}

std::optional<SpeechRequest> RequestQueue::take(std::chrono::milliseconds max_wait) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, max_wait, [this] { return !items_.empty(); }))
        return std::nullopt;
    SpeechRequest request = std::move(items_.front());
    items_.pop_front();
    return request;
}

std::size_t RequestQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace vantri::speech_out

#pragma once

#include "platform/http/blocking_http.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantri::http::detail {

// One request handed from a waiting caller to the network thread, and its answer handed back.
class Exchange {
public:
    Exchange(const Request& request, const StreamHandler* stream) : request_(request), stream_(stream) {}

    const Request& request() const { return request_; }
    // The caller's handler; valid until finish(), never touched after it.
    const StreamHandler* stream() const { return stream_; }

    // Network thread, exactly once.
    void finish(Response response) {
        {
            std::lock_guard lock(mutex_);
            response_ = std::move(response);
        }
        finished_.notify_all();
    }

    // Caller's thread: blocks (no event loop) until finish().
    Response wait() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [this] { return response_.has_value(); });
        return std::move(*response_);
    }

private:
    const Request request_;
    const StreamHandler* const stream_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<Response> response_;
};

} // namespace vantri::http::detail

#pragma once

#include "app/last_resort.h"

#include <functional>
#include <mutex>
#include <vector>

namespace vantri::speech {

// One event of the recognizer: a list of handlers, raised on the client's own thread. Connecting
// and disconnecting are safe from any thread; disconnect_all returns only once no handler of this
// event runs any more.
template <typename Args> class EventSignal {
public:
    using Handler = std::function<void(const Args&)>;

    void connect(Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_.push_back(std::move(handler));
    }

    void disconnect_all() {
        std::lock_guard lock(mutex_);
        handlers_.clear();
    }

    // Calls every handler in turn. A failure that escapes a handler is reported and does not stop
    // the client.
    void raise(const Args& args) {
        std::lock_guard lock(mutex_);
        const std::vector<Handler> handlers = handlers_; // a handler may change the list
        for (const Handler& handler : handlers)
            last_resort::guard([&] { handler(args); });
    }

private:
    // Held while handlers run, so that disconnect_all waits for them; recursive, so that a handler
    // may connect or disconnect.
    std::recursive_mutex mutex_;
    std::vector<Handler> handlers_;
};

} // namespace vantri::speech

#pragma once

#include <QString>

#include <memory>

namespace vantri {

// Takes the call stack of another thread of this process while it runs or hangs, for a report
// about a thread that has stopped making progress.
class ThreadStack {
public:
    // Made on the thread whose stack will be wanted.
    static std::unique_ptr<ThreadStack> of_current_thread();
    virtual ~ThreadStack() = default;

    // The thread's stack, one frame a line; empty when it cannot be had within timeout_ms.
    // Called from another thread than the one watched.
    virtual QString capture(int timeout_ms) = 0;
};

} // namespace vantri

#pragma once

#include <QObject>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vantri {

class ThreadStack;

// A GUI thread whose event loop makes no progress for this long is reported.
inline constexpr std::chrono::milliseconds WATCHDOG_STALL{10000};
// The event loop shows its progress this often.
inline constexpr std::chrono::milliseconds WATCHDOG_BEAT{1000};
// How long the stalled thread may take to hand over its stack.
inline constexpr int WATCHDOG_STACK_TIMEOUT_MS = 2000;

// Watches the event loop of the thread it is made on (the GUI thread) from a thread of its own.
// A loop that makes no progress for `stall` is logged at ERROR once, with the stalled thread's
// stack where it can be had; a later stall, after the loop has moved on, is logged again. A
// freeze is never silent. While the loop runs it costs one timer event per beat, and the
// watching thread wakes about once per stall period. The watching thread is joined when the
// watchdog is destroyed.
class GuiWatchdog : public QObject {
    Q_OBJECT
public:
    explicit GuiWatchdog(std::chrono::milliseconds stall = WATCHDOG_STALL,
                         std::chrono::milliseconds beat = WATCHDOG_BEAT, QObject* parent = nullptr);
    ~GuiWatchdog() override;

private:
    void watch();
    void report(std::int64_t silent_ms);

    const std::int64_t stall_ms_;
    const std::int64_t beat_ms_;
    QTimer beat_timer_;
    std::atomic<std::int64_t> last_beat_ms_;
    std::unique_ptr<ThreadStack> stack_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread watcher_;
};

} // namespace vantri

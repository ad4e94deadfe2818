#include "app/gui_watchdog.h"

#include "app/last_resort.h"
#include "app/log.h"
#include "app/thread_stack.h"

namespace vantri {
namespace {

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

GuiWatchdog::GuiWatchdog(std::chrono::milliseconds stall, std::chrono::milliseconds beat, QObject* parent)
    : QObject(parent), stall_ms_(stall.count()), beat_ms_(beat.count()), beat_timer_(this),
      last_beat_ms_(steady_ms()), stack_(ThreadStack::of_current_thread()) {
    beat_timer_.setInterval(static_cast<int>(beat_ms_));
    connect(&beat_timer_, &QTimer::timeout, this, [this] { last_beat_ms_.store(steady_ms()); });
    beat_timer_.start();
    watcher_ = std::thread([this] { last_resort::guard([this] { watch(); }); });
}

GuiWatchdog::~GuiWatchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void GuiWatchdog::watch() {
    std::int64_t reported_beat = -1;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::int64_t beat = last_beat_ms_.load();
        const std::int64_t now = steady_ms();
        // The beat after the last one was due beat_ms_ later: from then on nothing has moved.
        const std::int64_t silent_ms = now - beat - beat_ms_;
        if (beat != reported_beat && silent_ms >= stall_ms_) {
            reported_beat = beat;
            lock.unlock();
            report(silent_ms);
            lock.lock();
            continue;
        }
        // Asleep until the loop would have been silent for a whole stall; during a stall already
        // reported, until the next beat would show that it has moved on.
        const std::int64_t until = beat == reported_beat ? now + beat_ms_ : beat + beat_ms_ + stall_ms_;
        wake_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(until)),
                         [this] { return stopping_; });
    }
}

void GuiWatchdog::report(std::int64_t silent_ms) {
    const QString stack = stack_->capture(WATCHDOG_STACK_TIMEOUT_MS);
    log::error(QStringLiteral("The GUI thread's event loop has made no progress for %1 s%2")
                   .arg(silent_ms / 1000)
                   .arg(stack.isEmpty() ? QStringLiteral("; its stack could not be taken")
                                        : QStringLiteral("\nStack of the GUI thread:\n") + stack));
}

} // namespace vantri

#include "app/thread_stack.h"

#include <boost/stacktrace.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <thread>

namespace vantri {
namespace {

// The watched thread writes its own stack from a signal handler: the only way on POSIX to read
// where a thread stands without stopping the process.
enum : int { IDLE, ASKED, WRITING, WRITTEN };

struct Dump {
    std::atomic<int> state{IDLE};
    // Return addresses are stored as pointers: the buffer must be aligned for them.
    alignas(void*) std::array<char, 256 * sizeof(void*)> frames{};
    std::size_t bytes = 0;
};

std::atomic<Dump*> asked_dump{nullptr};

int stack_signal() {
    // A real-time signal nothing else in the program uses; SIGRTMIN is the first one the C library
    // leaves to programs.
    return SIGRTMIN + 3;
}

void on_stack_signal(int) {
    const int saved_errno = errno;
    Dump* dump = asked_dump.load();
    int expected = ASKED;
    if (dump && dump->state.compare_exchange_strong(expected, WRITING)) {
        // Async-signal-safe: raw return addresses only; they are named on the asking thread.
        const std::size_t frames =
            boost::stacktrace::safe_dump_to(1, dump->frames.data(), dump->frames.size());
        dump->bytes = frames * sizeof(void*);
        dump->state.store(WRITTEN);
    }
    errno = saved_errno;
}

void install_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = on_stack_signal;
        sigemptyset(&action.sa_mask);
        // Calls the thread is blocked in go on where the C library allows it.
        action.sa_flags = SA_RESTART;
        sigaction(stack_signal(), &action, nullptr);
    });
}

class PosixThreadStack : public ThreadStack {
public:
    PosixThreadStack() : thread_(pthread_self()) { install_handler(); }

    QString capture(int timeout_ms) override {
        Dump dump;
        asked_dump.store(&dump);
        dump.state.store(ASKED);
        if (pthread_kill(thread_, stack_signal()) != 0) {
            asked_dump.store(nullptr);
            return QString();
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (dump.state.load() != WRITTEN) {
            if (std::chrono::steady_clock::now() >= deadline) {
                int expected = ASKED;
                if (dump.state.compare_exchange_strong(expected, IDLE)) {
                    // The handler has not begun (the signal is blocked there): it never will.
                    asked_dump.store(nullptr);
                    return QString();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        asked_dump.store(nullptr);
        std::ostringstream out;
        out << boost::stacktrace::stacktrace::from_dump(dump.frames.data(), dump.bytes);
        return QString::fromStdString(out.str()).trimmed();
    }

private:
    pthread_t thread_;
};

} // namespace

std::unique_ptr<ThreadStack> ThreadStack::of_current_thread() {
    return std::make_unique<PosixThreadStack>();
}

} // namespace vantri

#include "app/process_signals.h"

#include "app/last_resort.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vantri::process_signals {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};
constexpr int QUIT_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// A report that cannot finish (a lock held by the code that crashed) must not keep a dead process
// alive: after this long the alarm ends it.
constexpr unsigned FATAL_REPORT_LIMIT_S = 10;
// Room for the report of a stack overflow: formatting and symbolizing the trace need some.
constexpr std::size_t ALTERNATE_STACK_BYTES = 256 * 1024;

std::atomic<bool> fatal_in_progress{false};
alignas(16) char alternate_stack[ALTERNATE_STACK_BYTES];

// The write end is used by the signal handler, the read end by the notifier on the GUI thread.
int quit_pipe[2] = {-1, -1};

void on_fatal_signal(int number) {
    // SA_RESETHAND has already put back the default action: a fault inside the report ends the
    // process by that signal. A second fatal signal of another kind goes straight to its default.
    if (fatal_in_progress.exchange(true)) {
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    alarm(FATAL_REPORT_LIMIT_S);
    last_resort::report_fatal_signal(signal_name(number));
    std::signal(number, SIG_DFL);
    // Blocked while this handler runs, delivered when it returns: the default action, as if the
    // handler had never been there. A fault raised by the processor would come back by itself.
    std::raise(number);
}

// Only async-signal-safe calls here: one byte naming the signal, read on the GUI thread.
void on_quit_signal(int number) {
    const int saved_errno = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t written = ::write(quit_pipe[1], &byte, 1);
    errno = saved_errno;
}

void set_handler(int number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
}

} // namespace

QString signal_name(int number) {
    switch (number) {
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGBUS:
        return QStringLiteral("SIGBUS");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(number);
    }
}

void install_fatal_handlers() {
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof(alternate_stack);
    sigaltstack(&stack, nullptr);
    for (const int number : FATAL_SIGNALS)
        set_handler(number, on_fatal_signal, SA_ONSTACK | SA_RESETHAND);
}

struct QuitSignals::Watch {
    QSocketNotifier* notifier = nullptr;
};

QuitSignals::QuitSignals(QObject* parent) : QObject(parent), watch_(std::make_unique<Watch>()) {
    if (quit_pipe[0] >= 0)
        throw std::logic_error("only one QuitSignals at a time");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, quit_pipe) != 0)
        throw std::runtime_error("cannot create the socket pair for the quit signals");
    watch_->notifier = new QSocketNotifier(quit_pipe[0], QSocketNotifier::Read, this);
    connect(watch_->notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char bytes[16];
        ssize_t count = 0;
        while ((count = ::read(quit_pipe[0], bytes, sizeof(bytes))) > 0) {
            for (ssize_t i = 0; i < count; ++i)
                emit quit_requested(signal_name(bytes[i]));
        }
    });
    for (const int number : QUIT_SIGNALS)
        set_handler(number, on_quit_signal, SA_RESTART);
}

QuitSignals::~QuitSignals() {
    for (const int number : QUIT_SIGNALS)
        set_handler(number, SIG_DFL, 0);
    delete watch_->notifier;
    ::close(quit_pipe[0]);
    ::close(quit_pipe[1]);
    quit_pipe[0] = quit_pipe[1] = -1;
}

} // namespace vantri::process_signals

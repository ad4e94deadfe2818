#include "app/process_signals.h"

#include "app/last_resort.h"

#include <QMetaObject>

#include <atomic>
#include <csignal>
#include <mutex>
#include <stdexcept>

#include <windows.h>

namespace vantri::process_signals {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGFPE, SIGILL};

std::atomic<bool> fatal_in_progress{false};

// The console's control handler runs on a thread of its own; the object is reached through the
// event loop only.
std::mutex watch_mutex;
QuitSignals* watching = nullptr;

void on_fatal_signal(int number) {
    if (!fatal_in_progress.exchange(true))
        last_resort::report_fatal_signal(signal_name(number));
    // The C runtime has put back the default action before calling us.
    std::signal(number, SIG_DFL);
    std::raise(number);
}

QString console_event_name(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
        return QStringLiteral("Ctrl+C");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("Ctrl+Break");
    default:
        return QStringLiteral("console close");
    }
}

BOOL WINAPI on_console_event(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT)
        return FALSE;
    std::lock_guard lock(watch_mutex);
    QuitSignals* target = watching;
    if (!target)
        return FALSE;
    const QString name = console_event_name(type);
    QMetaObject::invokeMethod(
        target, [target, name] { emit target->quit_requested(name); }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

QString signal_name(int number) {
    switch (number) {
    case SIGSEGV:
        return QStringLiteral("SIGSEGV");
    case SIGABRT:
        return QStringLiteral("SIGABRT");
    case SIGFPE:
        return QStringLiteral("SIGFPE");
    case SIGILL:
        return QStringLiteral("SIGILL");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(number);
    }
}

void install_fatal_handlers() {
    for (const int number : FATAL_SIGNALS)
        std::signal(number, on_fatal_signal);
}

struct QuitSignals::Watch {};

QuitSignals::QuitSignals(QObject* parent) : QObject(parent), watch_(std::make_unique<Watch>()) {
    {
        std::lock_guard lock(watch_mutex);
        if (watching)
            throw std::logic_error("only one QuitSignals at a time");
        watching = this;
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

QuitSignals::~QuitSignals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    std::lock_guard lock(watch_mutex);
    watching = nullptr;
}

} // namespace vantri::process_signals

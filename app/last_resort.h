#pragma once

#include <QString>

#include <utility>

// The last resort for failures that escape everything else.
namespace vantri::last_resort {

// Installs the terminate handler. Call right after the log is set up.
void install();

// Inside a catch block: logs "Uncaught exception" at ERROR with the kind, the message and a stack
// trace, then writes the report to standard error.
void report_current_exception();

// Inside the handler of a fatal signal: logs "Fatal signal <name>" at ERROR with a stack trace.
// Not async-signal-safe, as nothing that formats and writes a log line is; the process is lost
// anyway, and the line is what tells why.
void report_fatal_signal(const QString& name);

// Runs a thread body that Qt does not dispatch (a QThread::run without an event loop, a hook
// callback), reporting whatever escapes it instead of ending the process.
template <typename Body> void guard(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
    } catch (...) {
        report_current_exception();
    }
}

} // namespace vantri::last_resort

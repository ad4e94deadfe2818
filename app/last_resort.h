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

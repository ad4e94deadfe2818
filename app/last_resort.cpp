#include "app/last_resort.h"

#include "app/failure.h"
#include "app/log.h"

#include <boost/stacktrace.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <sstream>

namespace vantri::last_resort {
namespace {

std::string trace_of_current_exception() {
    try {
        throw;
    } catch (const VantriError& error) {
        return error.trace();
    } catch (...) {
        std::ostringstream out;
        out << boost::stacktrace::stacktrace();
        return out.str();
    }
}

[[noreturn]] void on_terminate() {
    if (std::current_exception())
        report_current_exception();
    else
        std::fputs("Vantri: terminated without an exception in flight\n", stderr);
    std::_Exit(EXIT_FAILURE);
}

} // namespace

void install() {
    std::set_terminate(on_terminate);
}

void report_current_exception() {
    const Failure failure = current_exception_failure();
    const QString trace = QString::fromStdString(trace_of_current_exception()).trimmed();
    log::error(QStringLiteral("Uncaught exception: %1\nStack trace:\n%2").arg(failure.repr(), trace));
    // The report on standard error, as a process that had no log would print it.
    const QByteArray report = QStringLiteral("%1: %2\n").arg(failure.kind, failure.message).toUtf8();
    std::fputs(report.constData(), stderr);
    std::fflush(stderr);
}

void report_fatal_signal(const QString& name) {
    // A stack overflow would give thousands of frames of the same function.
    constexpr std::size_t MAX_FRAMES = 100;
    std::ostringstream out;
    out << boost::stacktrace::stacktrace(0, MAX_FRAMES);
    const QString trace = QString::fromStdString(out.str()).trimmed();
    log::error(QStringLiteral("Fatal signal %1\nStack trace:\n%2").arg(name, trace));
}

} // namespace vantri::last_resort

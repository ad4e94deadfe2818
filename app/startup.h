#pragma once

namespace vantri::platform {
class Elevation;
}

namespace vantri::startup {

// The whole start-up sequence, then the event loop. Returns the process exit status: 0 for a
// process that relaunched itself elevated, else the event loop's status, or 1 when start-up failed.
// Throws only for a failure before the last-resort handler is installed (log directory or file).
int run(int argc, char** argv, platform::Elevation& elevation);

// Runs the start-up steps that come after the elevation check: a failure that escapes them is
// reported by the last-resort handler and gives status 1.
template <typename Steps> int run_guarded(Steps&& steps);

} // namespace vantri::startup

#include "app/last_resort.h"

template <typename Steps> int vantri::startup::run_guarded(Steps&& steps) {
    try {
        return steps();
    } catch (...) {
        last_resort::report_current_exception();
        return 1;
    }
}

#include "app/startup.h"
#include "platform/elevation/elevation.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    try {
        auto elevation = vantri::platform::make_elevation();
        return vantri::startup::run(argc, argv, *elevation);
    } catch (const std::exception& error) {
        // Only failures before the log exists get here: standard error is all there is.
        std::fprintf(stderr, "Vantri could not start: %s\n", error.what());
        return 1;
    }
}

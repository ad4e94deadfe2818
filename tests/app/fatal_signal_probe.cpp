// Sets up the log and the fatal signal handlers the way the program does, then dies as its
// argument says. Run by test_fatal_signals.
//   fatal_signal_probe <log directory> raise-SIGSEGV|raise-SIGABRT|raise-SIGBUS|raise-SIGFPE|
//                                      bad-address|abort|bus-error|stack-overflow
#include "app/last_resort.h"
#include "app/log.h"
#include "app/process_signals.h"

#include <QFile>
#include <QString>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace vantri;

namespace {

// Named, so that the test can find the place of the fault in the trace.
[[gnu::noinline]] void probe_raise(int number) {
    std::raise(number);
    std::fputs("raise returned\n", stderr); // and no tail call hides this frame
}

[[gnu::noinline]] void probe_bad_address() {
    // Not null: the undefined behaviour sanitizer would stop at a null store before the fault.
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

[[gnu::noinline]] void probe_bus_error(const char* dir) {
    const QByteArray path = QFile::encodeName(QString::fromLocal8Bit(dir)) + "/mapped";
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, 4096) != 0)
        std::exit(3);
    auto* page =
        static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0)
        std::exit(3);
    page[0] = 1; // beyond the end of the file now
}

// Never reached; the compiler cannot know.
volatile int deepest = -1;

[[gnu::noinline]] int probe_recurse(int depth) {
    if (depth == deepest)
        return 0;
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return probe_recurse(depth + 1) + frame[0];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    // The default action of these signals writes a core file; not here.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    log::init_console();
    log::open_file(QString::fromLocal8Bit(argv[1]));
    last_resort::install();
    process_signals::install_fatal_handlers();

    const QByteArray how = argv[2];
    if (how == "raise-SIGSEGV")
        probe_raise(SIGSEGV);
    else if (how == "raise-SIGABRT")
        probe_raise(SIGABRT);
    else if (how == "raise-SIGBUS")
        probe_raise(SIGBUS);
    else if (how == "raise-SIGFPE")
        probe_raise(SIGFPE);
    else if (how == "bad-address")
        probe_bad_address();
    else if (how == "abort")
        std::abort();
    else if (how == "bus-error")
        probe_bus_error(argv[1]);
    else if (how == "stack-overflow")
        return probe_recurse(0);
    else
        return 2;
    std::fputs("the probe is still alive\n", stderr);
    return 4;
}

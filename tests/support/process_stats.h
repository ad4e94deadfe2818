#pragma once

#include <QtGlobal>

// What a running process holds, read from /proc.
namespace vantri::test {

// Under AddressSanitizer, freed memory waits in a quarantine of some hundred MB before it is used
// again, so resident memory grows with all the program has ever freed: a bound on its growth
// holds only in a build without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool RESIDENT_GROWTH_IS_MEANINGFUL = false;
#else
inline constexpr bool RESIDENT_GROWTH_IS_MEANINGFUL = true;
#endif

// The resident memory in KiB (VmRSS, and its anonymous part RssAnon); zeros when it cannot be read.
struct Resident {
    qint64 total_kib = 0;
    qint64 anonymous_kib = 0;
};
Resident resident_memory(qint64 pid);

// The CPU time the process has used (user and system), in seconds; -1 when it cannot be read.
double cpu_seconds(qint64 pid);

// The process's open file descriptors; -1 when they cannot be counted.
int open_files(qint64 pid);

} // namespace vantri::test

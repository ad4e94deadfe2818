#pragma once

#include <QtGlobal>

// What a running process holds, read from /proc.
namespace vantri::test {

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

#include "process_stats.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace vantri::test {

Resident resident_memory(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    const auto kib = [](const QByteArray& line, qsizetype name_length) {
        return line.mid(name_length).trimmed().split(' ').value(0).toLongLong();
    };
    Resident resident;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            resident.total_kib = kib(line, 6);
        else if (line.startsWith("RssAnon:"))
            resident.anonymous_kib = kib(line, 8);
    }
    return resident;
}

double cpu_seconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime 14 and stime 15 (1-based) -> indices 11 and 12 here.
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

int open_files(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    return static_cast<int>(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

} // namespace vantri::test

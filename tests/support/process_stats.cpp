#include "process_stats.h"

#include <QDir>
#include <QFile>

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

int open_files(qint64 pid) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    return static_cast<int>(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

} // namespace vantri::test

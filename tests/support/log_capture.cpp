#include "log_capture.h"

#include "app/log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

namespace vantri::test {

LogCapture::LogCapture() {
    vantri::log::open_file(dir_.path());
}
LogCapture::~LogCapture() {
    vantri::log::shutdown();
}

QString LogCapture::text() const {
    QFile file(QDir(dir_.path()).filePath(QStringLiteral("vantri.log")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    file.seek(offset_);
    return QString::fromUtf8(file.readAll());
}

void LogCapture::mark() {
    offset_ = QFileInfo(QDir(dir_.path()).filePath(QStringLiteral("vantri.log"))).size();
}

QStringList LogCapture::messages() const {
    QStringList out;
    for (const QString& line : text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        // "2024-05-01 14:03:07,512 LEVEL message"
        const qsizetype level_end = line.indexOf(QLatin1Char(' '), 24);
        out << (level_end > 0 && line.size() > 24 && line[4] == QLatin1Char('-') ? line.mid(level_end + 1)
                                                                                 : line);
    }
    return out;
}

QStringList LogCapture::leveled() const {
    QStringList out;
    for (const QString& line : text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
        out << (line.size() > 24 && line[4] == QLatin1Char('-') ? line.mid(24) : line);
    return out;
}

void PathCollector::add(const QString& path) {
    std::lock_guard lock(mutex_);
    paths_ << path;
}

void PathCollector::clear() {
    std::lock_guard lock(mutex_);
    paths_.clear();
}

QStringList PathCollector::paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
}

bool PathCollector::wait_for(int count, int timeout_ms) const {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        if (paths().size() >= count)
            return true;
        QThread::msleep(20);
    }
    return paths().size() >= count;
}

} // namespace vantri::test

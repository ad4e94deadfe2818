#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <mutex>

// Small fixtures for suites that run the program's own classes against the in-process stand-ins.
namespace vantri::test {

// Reads the log file the suite opened, from a given offset on, so each case sees only its lines.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    QString log_dir() const { return dir_.path(); }
    // Forgets what was logged so far.
    void mark();
    // Lines logged since the last mark (the messages, without time and level).
    QStringList messages() const;
    // The same with their level: "ERROR message".
    QStringList leveled() const;
    QString text() const;

private:
    QTemporaryDir dir_;
    qint64 offset_ = 0;
};

// Collects a signal's text argument from any thread.
class PathCollector {
public:
    void add(const QString& path);
    void clear();
    QStringList paths() const;
    bool wait_for(int count, int timeout_ms) const;

private:
    mutable std::mutex mutex_;
    QStringList paths_;
};

} // namespace vantri::test

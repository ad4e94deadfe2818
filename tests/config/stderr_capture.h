#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

namespace vantri::test {

// Catches what the process writes to standard error (where the log writes its lines) while it
// lives, so that a test can read the log lines back.
class StderrCapture {
public:
    StderrCapture() {
        file_.open();
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file_.handle(), STDERR_FILENO);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() { restore(); }

    // Everything written so far.
    QString text() {
        std::fflush(stderr);
        QFile reader(file_.fileName());
        if (!reader.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(reader.readAll());
    }

    // The lines written so far at the given level ("WARNING", ...).
    QStringList lines_at(const QString& level) {
        QStringList out;
        const QString marker = QLatin1Char(' ') + level + QLatin1Char(' ');
        for (const QString& line : text().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (line.contains(marker))
                out << line;
        return out;
    }

    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace vantri::test

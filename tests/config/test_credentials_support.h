#pragma once

#include "app/log.h"
#include "config/config_file.h"
#include "tests/config/stderr_capture.h"
#include "tests/support/log_capture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// What the credential suites share: a private home and key directory, the configuration file in a
// temporary folder per case, and the log (file and standard error) read back to look for leaks.
namespace vantri::test {

inline QByteArray read_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool write_bytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline config::ConfigObject json(const QByteArray& text) {
    return config::ConfigObject::parse(text.constData(), text.constData() + text.size());
}

// Parsed text, or a discarded value when it is not JSON.
inline config::ConfigObject parsed(const QByteArray& bytes) {
    return config::ConfigObject::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
}

// The file as it stands, secrets in their stored form.
inline config::ConfigObject stored_form(const QString& path) {
    return parsed(read_bytes(path));
}

inline QStringList member_names(const config::ConfigObject& object) {
    QStringList names;
    if (object.is_object())
        for (auto item = object.begin(); item != object.end(); ++item)
            names << QString::fromStdString(item.key());
    return names;
}

class CredentialsFixture {
public:
    // Once per suite: a private home, no Secret Service (secrets are sealed with a key file), the
    // log to standard error and to a file of its own.
    void init_suite() {
        QVERIFY(home_.isValid());
        qputenv("HOME", QFile::encodeName(home_.path()));
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(home_.path()).filePath(QStringLiteral("data"))));
        log::init_console();
        log_ = std::make_unique<LogCapture>();
        // The one warning about the missing Secret Service comes now, before any case reads the log.
        config::set_config_path(QDir(home_.path()).filePath(QStringLiteral("warm-up.json")));
        config::save_config(json(R"({"token": "warm-up"})"));
    }

    void init_case() {
        case_dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(case_dir_->isValid());
        config::set_config_path(case_path(QStringLiteral("home/.vantri_config.json")));
        log_->mark();
        stderr_ = std::make_unique<StderrCapture>();
    }

    // Forgets the lines logged while the case set itself up.
    void mark_log() { log_->mark(); }

    // No secret of the case in the log file, on standard error, or (unless the case wrote it there
    // itself) in the clear in the file. Ends the case.
    void check_no_leak(const QStringList& secrets, bool check_file = true) {
        const QString console = stderr_ ? stderr_->text() : QString();
        stderr_.reset();
        const QString logged = log_->text();
        const QByteArray file = read_bytes(config_path());
        for (const QString& secret : secrets) {
            if (secret.trimmed().isEmpty())
                continue;
            QVERIFY2(!logged.contains(secret), qPrintable(QStringLiteral("in the log: ") + logged));
            QVERIFY2(!console.contains(secret), qPrintable(QStringLiteral("on stderr: ") + console));
            QVERIFY2(!check_file || !file.contains(secret.toUtf8()),
                     "a secret is in the configuration file in the clear");
        }
        case_dir_.reset();
    }

    QString config_path() const { return config::config_path(); }
    QString case_path(const QString& name) const { return QDir(case_dir_->path()).filePath(name); }

    // The messages logged in this case, and those at level ERROR.
    QStringList messages() const { return log_->messages(); }
    QStringList errors() const {
        static const QRegularExpression error_line(QStringLiteral("^\\S+ \\S+ ERROR (.*)$"));
        QStringList out;
        for (const QString& line : log_->text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts))
            if (const auto match = error_line.match(line); match.hasMatch())
                out << match.captured(1);
        return out;
    }

private:
    QTemporaryDir home_;
    std::unique_ptr<QTemporaryDir> case_dir_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<StderrCapture> stderr_;
};

} // namespace vantri::test

#include "program_run.h"

#include <QDir>
#include <QFile>

namespace vantri::test {

QString build_dir() {
    return qEnvironmentVariable("VANTRI_BUILD_DIR");
}
QString source_dir() {
    return qEnvironmentVariable("VANTRI_SOURCE_DIR");
}

ProgramRun::ProgramRun() : environment_(QProcessEnvironment::systemEnvironment()) {
    QDir home(home_.path());
    home.mkpath(QStringLiteral("localappdata"));
    home.mkpath(QStringLiteral("runtime"));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    environment_.insert(QStringLiteral("HOME"), home_.path());
    environment_.insert(QStringLiteral("LOCALAPPDATA"), local_app_data());
    environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir());
    environment_.insert(QStringLiteral("XDG_STATE_HOME"), home.filePath(QStringLiteral("state")));
    environment_.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    environment_.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
}

ProgramRun::~ProgramRun() {
    if (process_ && process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

QString ProgramRun::local_app_data() const {
    return QDir(home_.path()).filePath(QStringLiteral("localappdata"));
}
QString ProgramRun::log_dir() const {
    return QDir(local_app_data()).filePath(QStringLiteral("Vantri/logs"));
}
QString ProgramRun::log_file() const {
    return QDir(log_dir()).filePath(QStringLiteral("vantri.log"));
}
QString ProgramRun::runtime_dir() const {
    return QDir(home_.path()).filePath(QStringLiteral("runtime"));
}
QString ProgramRun::audio_dir() const {
    return QDir(runtime_dir()).filePath(QStringLiteral("Vantri"));
}

void ProgramRun::start(const QString& program, const QStringList& arguments) {
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment_);
    process_->setWorkingDirectory(home_.path());
    process_->start(QDir(build_dir()).filePath(program), arguments);
    process_->waitForStarted(10000);
}

bool ProgramRun::wait_for_exit(int timeout_ms) {
    if (!process_)
        return false;
    if (process_->waitForFinished(timeout_ms))
        return true;
    process_->kill();
    process_->waitForFinished(5000);
    return false;
}

int ProgramRun::exit_code() const {
    return process_ ? process_->exitCode() : -1;
}
bool ProgramRun::crashed() const {
    return process_ && process_->exitStatus() == QProcess::CrashExit;
}
bool ProgramRun::ended_cleanly() const {
    return process_ && !crashed() && exit_code() == 0;
}
QString ProgramRun::end_report() {
    const QString how =
        crashed() ? QStringLiteral("crashed with signal %1") : QStringLiteral("exited with status %1");
    return how.arg(exit_code()) + QStringLiteral("; standard error:\n") + standard_error();
}

QString ProgramRun::standard_error() {
    if (process_)
        stderr_ += process_->readAllStandardError();
    return QString::fromUtf8(stderr_);
}

QString ProgramRun::standard_output() {
    if (process_)
        stdout_ += process_->readAllStandardOutput();
    return QString::fromUtf8(stdout_);
}

QString ProgramRun::log_text() const {
    QFile file(log_file());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace vantri::test

#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Runs one of the built programs as a separate process with a private home, log and audio
// directory, so that whole-program tests see exactly what a user would.
namespace vantri::test {

// build/ of the tree under test (set by CTest).
QString build_dir();
QString source_dir();

class ProgramRun {
public:
    ProgramRun();
    ~ProgramRun();

    QString home() const { return home_.path(); }
    QString local_app_data() const;
    QString log_dir() const;  // where the program's log lands
    QString log_file() const; // vantri.log in it
    QString runtime_dir() const;
    QString audio_dir() const; // the program's temporary audio directory
    QProcessEnvironment& environment() { return environment_; }

    // Starts build/<program> with the arguments.
    void start(const QString& program = QStringLiteral("vantri"), const QStringList& arguments = {});
    // Waits for the end; false on time-out (the process is then killed).
    bool wait_for_exit(int timeout_ms);
    int exit_code() const;
    bool crashed() const;
    // True after a normal exit with status 0.
    bool ended_cleanly() const;
    // How the process ended and what it wrote to standard error, for failure messages.
    QString end_report();
    QProcess& process() { return *process_; }
    // Everything the process wrote so far.
    QString standard_error();
    QString standard_output();
    QString log_text() const;

private:
    QTemporaryDir home_;
    QProcessEnvironment environment_;
    std::unique_ptr<QProcess> process_;
    QByteArray stderr_, stdout_;
};

} // namespace vantri::test

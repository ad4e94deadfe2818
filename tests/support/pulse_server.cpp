#include "pulse_server.h"

#include <QDir>
#include <QFile>
#include <QThread>

#include <csignal>

namespace vantri::test {
namespace {

QString native_socket(const QString& runtime) {
    return QDir(runtime).filePath(QStringLiteral("pulse/native"));
}

} // namespace

PulseServer::PulseServer() = default;

PulseServer::~PulseServer() {
    if (!process_)
        return;
    thaw();
    process_->terminate();
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

QString PulseServer::address() const {
    return QStringLiteral("unix:") + native_socket(dir_.path());
}

bool PulseServer::start() {
    const QString runtime = dir_.path();
    QDir(runtime).mkpath(QStringLiteral("pulse"));
    QDir(runtime).mkpath(QStringLiteral("state"));
    const QString script = QDir(runtime).filePath(QStringLiteral("private.pa"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly)) {
        error_ = file.errorString();
        return false;
    }
    file.write("load-module module-native-protocol-unix auth-anonymous=1\n"
               "load-module module-cli-protocol-unix\n"
               "load-module module-null-sink sink_name=private_speakers "
               "sink_properties=device.description=\"Private\\ Speakers\"\n"
               "load-module module-null-sink sink_name=private_headset "
               "sink_properties=device.description=\"Private\\ Headset\"\n"
               "set-default-sink private_speakers\n");
    file.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), QDir(runtime).filePath(QStringLiteral("pulse")));
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), QDir(runtime).filePath(QStringLiteral("state")));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    process_ = std::make_unique<QProcess>();
    process_->setProcessEnvironment(environment);
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(QStringLiteral("pulseaudio"),
                    {QStringLiteral("-n"), QStringLiteral("-F"), script, QStringLiteral("--daemonize=no"),
                     QStringLiteral("--exit-idle-time=-1"), QStringLiteral("--disallow-exit"),
                     QStringLiteral("--system=false"), QStringLiteral("--log-target=stderr"),
                     QStringLiteral("--log-level=error")});
    if (!process_->waitForStarted(10000)) {
        error_ = process_->errorString();
        return false;
    }
    for (int i = 0; i < 100; ++i) {
        if (pactl({QStringLiteral("info")}))
            return true;
        if (process_->state() == QProcess::NotRunning)
            break;
        QThread::msleep(100);
    }
    error_ = QStringLiteral("the private sound server did not start: ") +
             QString::fromLocal8Bit(process_->readAll());
    return false;
}

void PulseServer::freeze() {
    if (process_ && process_->state() == QProcess::Running)
        ::kill(static_cast<pid_t>(process_->processId()), SIGSTOP);
}

void PulseServer::thaw() {
    if (process_ && process_->state() == QProcess::Running)
        ::kill(static_cast<pid_t>(process_->processId()), SIGCONT);
}

bool PulseServer::pactl(const QStringList& arguments, QByteArray* output) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), address());
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("pactl"), arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return false;
    if (output)
        *output = process.readAllStandardOutput();
    return true;
}

int PulseServer::load_sink(const QString& name, const QString& description) {
    QByteArray output;
    if (!pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                QStringLiteral("sink_name=") + name,
                QStringLiteral("sink_properties=device.description=") + description},
               &output))
        return -1;
    bool ok = false;
    const int module = output.trimmed().toInt(&ok);
    return ok ? module : -1;
}

bool PulseServer::unload_module(int module) {
    return pactl({QStringLiteral("unload-module"), QString::number(module)});
}

} // namespace vantri::test

namespace vantri::test {

QList<int> PulseServer::sink_inputs() {
    QByteArray output;
    QList<int> found;
    if (!pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sink-inputs")}, &output))
        return found;
    for (const QByteArray& line : output.split('\n')) {
        bool ok = false;
        const int index = line.split('\t').value(0).toInt(&ok);
        if (ok)
            found << index;
    }
    return found;
}

bool PulseServer::kill_sink_input(int index) {
    // Only the server's command line can end a client's stream.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"),
                       QDir(dir_.path()).filePath(QStringLiteral("pulse")));
    environment.remove(QStringLiteral("PULSE_SERVER"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("pacmd"), {QStringLiteral("kill-sink-input"), QString::number(index)});
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

} // namespace vantri::test

#include "fuzz/fuzz_home.h"

#include "config/config_file.h"
#include "fuzz/fuzz_check.h"

#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace {

const QString PREFIX = QStringLiteral("vantri-fuzz-");

QDir base_dir() {
    return QDir(QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm")
                                                                   : QDir::tempPath());
}

// libFuzzer ends a run without the destructors of statics: homes are named by their process, and
// those of processes that are gone are removed by the next one.
void remove_homes_of_ended_runs() {
    const QDir base = base_dir();
    for (const QString& name :
         base.entryList({PREFIX + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = name.mid(PREFIX.size()).toLongLong(&number);
        if (number && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            QDir(base.filePath(name)).removeRecursively();
    }
}

} // namespace

QString use_private_home() {
    remove_homes_of_ended_runs();
    const QString home = base_dir().filePath(PREFIX + QString::number(::getpid()));
    QDir(home).removeRecursively();
    FUZZ_CHECK(QDir().mkpath(home), "no private home");
    QFile::setPermissions(home, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(home).filePath(QStringLiteral(".local/share"))));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString path = QDir(home).filePath(QStringLiteral(".vantri_config.json"));
    vantri::config::set_config_path(path);
    // The replay ends normally: it leaves nothing behind.
    static const QString owned = home;
    std::atexit([] { QDir(owned).removeRecursively(); });
    return path;
}

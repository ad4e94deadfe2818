#include "app/paths.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace vantri::paths {
namespace {

QString env_dir(const char* name) {
    return QFile::decodeName(qgetenv(name));
}

// A directory that we created or that is ours alone: a real directory (not a link), owned by us,
// with no access for others.
bool is_private_directory(const QString& path) {
    struct stat info {};
    if (lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

QString fresh_private_directory() {
    QByteArray pattern =
        QFile::encodeName(QDir::temp().filePath(QStringLiteral("Vantri-%1-XXXXXX").arg(geteuid())));
    if (!mkdtemp(pattern.data()))
        return QString();
    return QFile::decodeName(pattern);
}

} // namespace

QString log_dir() {
    const QString local = env_dir("LOCALAPPDATA");
    if (!local.isEmpty())
        return QDir(local).filePath(QStringLiteral("Vantri/logs"));
    QString state = env_dir("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(state).filePath(QStringLiteral("Vantri/logs"));
}

QString temp_dir() {
    const QString runtime = env_dir("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return QDir(runtime).filePath(QStringLiteral("Vantri"));
    // The shared temporary directory is open to every user: the folder carries our user id and
    // must be ours alone (prepare_temp_dir checks).
    return QDir::temp().filePath(QStringLiteral("Vantri-%1").arg(geteuid()));
}

QString prepare_temp_dir() {
    const QString dir = temp_dir();
    const QByteArray native = QFile::encodeName(dir);
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        QDir().mkpath(QFileInfo(dir).path());
        mkdir(native.constData(), 0700);
    }
    if (is_private_directory(dir))
        return dir;
    const QString fallback = fresh_private_directory();
    return fallback.isEmpty() ? dir : fallback;
}

void release_temp_dir(const QString& prepared) {
    if (!prepared.isEmpty() && prepared != temp_dir() && is_private_directory(prepared))
        QDir(prepared).removeRecursively();
}

} // namespace vantri::paths

#include "fuzz/fuzz_home.h"

#include "config/config_file.h"
#include "fuzz/fuzz_check.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

QString use_private_home() {
    const QString base =
        QFileInfo(QStringLiteral("/dev/shm")).isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    static QTemporaryDir home(QDir(base).filePath(QStringLiteral("vantri-fuzz-XXXXXX")));
    FUZZ_CHECK(home.isValid(), "no private home");
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(home.path()).filePath(QStringLiteral(".local/share"))));
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString path = QDir(home.path()).filePath(QStringLiteral(".vantri_config.json"));
    vantri::config::set_config_path(path);
    return path;
}

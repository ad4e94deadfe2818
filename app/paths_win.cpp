#include "app/paths.h"

#include <QDir>

namespace vantri::paths {

QString log_dir() {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    const QDir base(local.isEmpty() ? QDir::tempPath() : local);
    return QDir::toNativeSeparators(base.filePath(QStringLiteral("Vantri/logs")));
}

QString temp_dir() {
    return QDir::toNativeSeparators(QDir::temp().filePath(QStringLiteral("Vantri")));
}

QString prepare_temp_dir() {
    const QString dir = temp_dir();
    QDir().mkpath(dir);
    return dir;
}

void release_temp_dir(const QString&) {
    // Windows always uses temp_dir() itself.
}

} // namespace vantri::paths

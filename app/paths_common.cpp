#include "app/paths.h"

#include <QCoreApplication>
#include <QDir>

namespace vantri::paths {

QString config_path() {
    return QDir::home().filePath(QStringLiteral(".vantri_config.json"));
}

QString resource_dir() {
    // The application object may not exist yet when this is asked.
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

} // namespace vantri::paths

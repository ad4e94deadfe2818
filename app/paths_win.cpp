#include "app/paths.h"

#include "app/folders_win.h"

#include <QDir>

namespace vantri::paths {

QString log_dir() {
    return QString::fromStdWString(windows::log_dir());
}

QString temp_dir() {
    return QString::fromStdWString(windows::temp_dir());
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

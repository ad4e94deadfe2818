#include "xdotool.h"

#include <QProcess>

namespace vantri::test {
namespace {

// Typing a long sentence at a person's pace takes a while.
constexpr int XDOTOOL_TIMEOUT_MS = 30000;

} // namespace

bool xdotool(const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("xdotool"), arguments);
    const bool ok = process.waitForFinished(XDOTOOL_TIMEOUT_MS) &&
                    process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!ok && error)
        *error = QStringLiteral("xdotool %1 failed: %2")
                     .arg(arguments.value(0),
                          QString::fromLocal8Bit(process.readAll()).trimmed() + process.errorString());
    return ok;
}

bool click(unsigned long window, int x, int y) {
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                    QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
}

} // namespace vantri::test

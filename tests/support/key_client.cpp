#include "key_client.h"

#include "program_run.h"
#include "xdotool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <X11/Xlib.h>

namespace vantri::test {
namespace {

constexpr int START_TIMEOUT_MS = 10000;
constexpr int FOCUS_TIMEOUT_MS = 5000;

} // namespace

KeyClient::~KeyClient() {
    stop();
}

bool KeyClient::start(const QStringList& arguments, const QString& ready_prefix) {
    stop();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_->start(QDir(build_dir()).filePath(QStringLiteral("tests/vantri-test-key-client")), arguments);
    if (!process_->waitForStarted(START_TIMEOUT_MS))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < START_TIMEOUT_MS) {
        for (const QString& line : lines())
            if (line.startsWith(ready_prefix)) {
                window_ = line.section(QLatin1Char(' '), 1, 1).toULong();
                return true;
            }
        QTest::qWait(10);
    }
    return false;
}

bool KeyClient::start_window(const QString& title) {
    return start({QStringLiteral("--title"), title}, QStringLiteral("window "));
}

bool KeyClient::start_grab(const QString& variants) {
    return start({QStringLiteral("--grab"), variants}, QStringLiteral("grabs done"));
}

void KeyClient::stop() {
    if (!process_)
        return;
    process_->closeWriteChannel(); // it ends when its input closes
    if (!process_->waitForFinished(5000)) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    process_.reset();
    pending_.clear();
    lines_.clear();
    window_ = 0;
    focused_ = false;
}

bool KeyClient::focus() {
    if (window_ == 0)
        return false;
    // Asked every time: what the client last said about its focus may be overtaken already (a
    // window just mapped takes the focus from it).
    if (!xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window_)}))
        return false;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < FOCUS_TIMEOUT_MS) {
        lines();
        if (focused_ && has_input_focus())
            return true;
        QTest::qWait(5);
    }
    return false;
}

bool KeyClient::has_input_focus() const {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    XCloseDisplay(display);
    return focus == window_;
}

QStringList KeyClient::lines() {
    if (process_) {
        pending_ += process_->readAllStandardOutput();
        qsizetype end = 0;
        while ((end = pending_.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending_.left(end));
            if (line == QLatin1String("focus in"))
                focused_ = true;
            else if (line == QLatin1String("focus out"))
                focused_ = false;
            lines_ << line;
            pending_.remove(0, end + 1);
        }
    }
    return lines_;
}

bool KeyClient::wait_for_line(const QString& line, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    do {
        if (lines().contains(line))
            return true;
        QTest::qWait(5);
    } while (clock.elapsed() < timeout_ms);
    return lines().contains(line);
}

bool KeyClient::wait_for_prefix(const QString& prefix, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    const auto arrived = [&] {
        for (const QString& line : lines())
            if (line.startsWith(prefix))
                return true;
        return false;
    };
    while (!arrived()) {
        if (clock.elapsed() > timeout_ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

void KeyClient::clear() {
    lines();
    lines_.clear();
}

QStringList KeyClient::key_lines() {
    QStringList keys;
    for (const QString& line : lines())
        if (line.startsWith(QLatin1String("press ")) || line.startsWith(QLatin1String("release ")))
            keys << line;
    return keys;
}

} // namespace vantri::test

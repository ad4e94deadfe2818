#pragma once

#include <QString>
#include <QTemporaryDir>

#include <functional>

#include <sys/types.h>

// A desktop of one suite's own: a private X server (Xvfb) with a real window manager (openbox) on
// it. Minimizing needs a window manager, and global keys reach every program on a server: on a
// server of its own, a suite that minimizes windows or sends hotkeys neither disturbs the suites
// sharing the main test display nor is disturbed by them.
namespace vantri::test {

class PrivateDesktop {
public:
    PrivateDesktop() = default;
    ~PrivateDesktop();
    PrivateDesktop(const PrivateDesktop&) = delete;
    PrivateDesktop& operator=(const PrivateDesktop&) = delete;

    // Starts the X server and the window manager, and waits until the manager has taken the
    // screen (_NET_SUPPORTING_WM_CHECK on the root window). The server gets the extra arguments;
    // without window_manager it runs alone.
    bool start(const QStringList& server_arguments = {}, bool window_manager = true);
    void stop();
    QString error_text() const { return error_; }
    // ":N", for DISPLAY.
    QString display() const { return display_; }

    // openbox's default configuration with every key binding taken out (its defaults take Alt+Tab,
    // Ctrl+Alt+Tab and more) and no iconify animation.
    static QString window_manager_config(const QString& default_config);

private:
    bool fail(const QString& error);

    // Started without Qt's help: the desktop comes before the application object, which needs its
    // display.
    QTemporaryDir dir_;
    pid_t server_ = 0;
    pid_t window_manager_ = 0;
    QString display_;
    QString error_;
};

// A suite's main on a private desktop: starts it, points DISPLAY at it, and runs suite (which
// builds the application object and runs the test cases) there. Every program the suite starts
// inherits the display.
int run_on_private_desktop(int argc, char** argv, const std::function<int(int, char**)>& suite);

} // namespace vantri::test

// QTEST_MAIN, on a private desktop.
#define VANTRI_TEST_MAIN_ON_PRIVATE_DESKTOP(TestObject)                                                      \
    int main(int argc, char** argv) {                                                                        \
        return vantri::test::run_on_private_desktop(argc, argv, [](int count, char** arguments) {            \
            QApplication app(count, arguments);                                                              \
            TestObject test;                                                                                 \
            QTEST_SET_MAIN_SOURCE_PATH                                                                       \
            return QTest::qExec(&test, count, arguments);                                                    \
        });                                                                                                  \
    }

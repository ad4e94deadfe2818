#include "private_desktop.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace vantri::test {
namespace {

constexpr int START_TIMEOUT_MS = 15000;
constexpr int STOP_TIMEOUT_MS = 5000;
constexpr char OPENBOX_DEFAULT_CONFIG[] = "/etc/xdg/openbox/rc.xml";

bool window_manager_ready(const QString& display_name) {
    Display* display = XOpenDisplay(display_name.toLocal8Bit().constData());
    if (!display)
        return false;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ready = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                          &type, &format, &count, &after, &data) == Success &&
                       data && count == 1;
    if (data)
        XFree(data);
    XCloseDisplay(display);
    return ready;
}

// Whether the window manager maps a window that asks for it. At its start openbox puts up
// _NET_SUPPORTING_WM_CHECK before it handles map requests, and a request that comes in between is
// lost: a probe window is mapped (a new one each time) until one is.
bool window_manager_maps_windows(const QString& display_name, int timeout_ms) {
    Display* display = XOpenDisplay(display_name.toLocal8Bit().constData());
    if (!display)
        return false;
    QElapsedTimer clock;
    clock.start();
    bool mapped = false;
    while (!mapped && clock.elapsed() < timeout_ms) {
        const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XSelectInput(display, probe, StructureNotifyMask);
        XMapWindow(display, probe);
        XFlush(display);
        QElapsedTimer wait;
        wait.start();
        while (!mapped && wait.elapsed() < 500) {
            XEvent event;
            if (XCheckTypedWindowEvent(display, probe, MapNotify, &event))
                mapped = true;
            else
                QThread::msleep(5);
        }
        XDestroyWindow(display, probe);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return mapped;
}

// Starts program with arguments; its standard output goes to stdout_fd (or nowhere when -1), its
// standard error to stderr_path, and environment holds extra NAME=value entries. The program is
// told to end when the suite does, however the suite ends (a time-out kills it outright).
pid_t spawn(const std::vector<std::string>& arguments, int stdout_fd, const std::string& stderr_path,
            const std::vector<std::string>& environment = {}) {
    std::vector<std::string> strings = environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& extra : environment)
            replaced = replaced || extra.compare(0, name.size(), name) == 0;
        if (!replaced)
            strings.push_back(text);
    }
    std::vector<char*> env, argv;
    for (std::string& text : strings)
        env.push_back(text.data());
    env.push_back(nullptr);
    std::vector<std::string> args = arguments;
    for (std::string& text : args)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid != 0)
        return pid < 0 ? 0 : pid;
    // The child: only calls that are safe between fork and exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(127);
    const int null_in = open("/dev/null", O_RDONLY);
    dup2(null_in, STDIN_FILENO);
    if (stdout_fd >= 0) {
        dup2(stdout_fd, STDOUT_FILENO);
    } else {
        const int null_out = open("/dev/null", O_WRONLY);
        dup2(null_out, STDOUT_FILENO);
    }
    const int log = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(log, STDERR_FILENO);
    execvpe(argv[0], argv.data(), env.data());
    _exit(127);
}

bool has_ended(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

void end(pid_t& pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    while (!has_ended(pid)) {
        if (clock.elapsed() > STOP_TIMEOUT_MS) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        QThread::msleep(10);
    }
    pid = 0;
}

} // namespace

PrivateDesktop::~PrivateDesktop() {
    stop();
}

QString PrivateDesktop::window_manager_config(const QString& default_config) {
    QString config = default_config;
    config.remove(QRegularExpression(QStringLiteral("<keybind\\b.*?</keybind>"),
                                     QRegularExpression::DotMatchesEverythingOption));
    config.replace(QRegularExpression(QStringLiteral("<animateIconify>\\s*yes\\s*</animateIconify>")),
                   QStringLiteral("<animateIconify>no</animateIconify>"));
    return config;
}

bool PrivateDesktop::fail(const QString& error) {
    error_ = error;
    stop();
    return false;
}

bool PrivateDesktop::start(const QStringList& server_arguments, bool window_manager) {
    if (!dir_.isValid())
        return fail(QStringLiteral("no temporary directory"));
    const std::string dir = dir_.path().toStdString();

    // The server picks a free display itself and writes its number to the descriptor named: no
    // two suites can take the same one.
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(QStringLiteral("no pipe"));
    std::vector<std::string> server = {"Xvfb",        "-displayfd", "1",   "-screen", "0",
                                       "1280x800x24", "-nolisten",  "tcp", "-noreset"};
    for (const QString& argument : server_arguments)
        server.push_back(argument.toStdString());
    server_ = spawn(server, pipe_fds[1], dir + "/xvfb.log");
    close(pipe_fds[1]);
    std::string number;
    QElapsedTimer clock;
    clock.start();
    while (server_ > 0 && number.find('\n') == std::string::npos && clock.elapsed() < START_TIMEOUT_MS) {
        pollfd wait{pipe_fds[0], POLLIN, 0};
        if (poll(&wait, 1, 100) > 0) {
            char buffer[32];
            const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            number.append(buffer, static_cast<size_t>(got));
        }
    }
    close(pipe_fds[0]);
    bool ok = false;
    const int display_number = QString::fromStdString(number).trimmed().toInt(&ok);
    if (server_ <= 0 || !ok)
        return fail(QStringLiteral("Xvfb did not start or did not tell its display"));
    display_ = QStringLiteral(":%1").arg(display_number);
    if (!window_manager)
        return true;

    QFile default_config(QString::fromLatin1(OPENBOX_DEFAULT_CONFIG));
    if (!default_config.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("openbox's default configuration is missing (is openbox installed?)"));
    const QString config_path = dir_.filePath(QStringLiteral("rc.xml"));
    QFile config(config_path);
    if (!config.open(QIODevice::WriteOnly) ||
        config.write(window_manager_config(QString::fromUtf8(default_config.readAll())).toUtf8()) < 0)
        return fail(QStringLiteral("cannot write the window manager's configuration"));
    config.close();

    // Whatever it keeps stays in the desktop's own folder.
    window_manager_ = spawn(
        {"openbox", "--sm-disable", "--config-file", config_path.toStdString()}, -1, dir + "/openbox.log",
        {"DISPLAY=" + display_.toStdString(), "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
         "XDG_CACHE_HOME=" + dir + "/cache", "XDG_DATA_HOME=" + dir + "/data"});
    if (window_manager_ <= 0)
        return fail(QStringLiteral("openbox did not start"));
    clock.restart();
    while (!window_manager_ready(display_)) {
        if (has_ended(window_manager_)) {
            window_manager_ = 0;
            return fail(QStringLiteral("openbox ended at once"));
        }
        if (clock.elapsed() > START_TIMEOUT_MS)
            return fail(QStringLiteral("openbox did not take the screen"));
        QThread::msleep(10);
    }
    if (!window_manager_maps_windows(display_, START_TIMEOUT_MS))
        return fail(QStringLiteral("openbox maps no window"));
    return true;
}

void PrivateDesktop::stop() {
    end(window_manager_);
    end(server_);
}

int run_on_private_desktop(int argc, char** argv, const std::function<int(int, char**)>& suite) {
    PrivateDesktop desktop;
    if (!desktop.start()) {
        std::fprintf(stderr, "no private desktop: %s\n", qPrintable(desktop.error_text()));
        return 1;
    }
    qputenv("DISPLAY", desktop.display().toLocal8Bit());
    return suite(argc, argv);
}

} // namespace vantri::test

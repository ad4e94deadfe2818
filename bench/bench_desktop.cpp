#include "bench_desktop.h"
#include "xdotool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace vantri::bench {
namespace {

constexpr int BYTES_PER_MS = SoundWatch::RATE * 2 / 1000;
constexpr int WINDOW_SAMPLES = SoundWatch::RATE / 1000 * SoundWatch::WINDOW_MS;
constexpr int WINDOW_POLL_MS = 3;
constexpr int SOUND_POLL_MS = 2;

int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

double window_rms(const char* data) {
    double sum = 0;
    for (int i = 0; i < WINDOW_SAMPLES; ++i) {
        qint16 sample = 0;
        std::memcpy(&sample, data + i * 2, sizeof sample);
        const double value = sample / 32768.0;
        sum += value * value;
    }
    return std::sqrt(sum / WINDOW_SAMPLES);
}

} // namespace

QString bench_program(const QString& name) {
    return QStringLiteral("bench/") + name;
}

WindowWatch::WindowWatch() : display_(XOpenDisplay(nullptr)) {
    if (!display_)
        return;
    // A window may go between listing it and asking for its attributes: not a reason to exit.
    XSetErrorHandler(ignore_x_error);
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    net_wm_pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
}

WindowWatch::~WindowWatch() {
    if (display_)
        XCloseDisplay(display_);
}

std::optional<test::X11Window> WindowWatch::wait_for_window(const QString& title, qint64 pid,
                                                            int timeout_ms) const {
    if (!display_)
        return std::nullopt;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        if (auto window = find(DefaultRootWindow(display_), title, pid))
            return window;
        QThread::msleep(WINDOW_POLL_MS);
    }
    return std::nullopt;
}

std::optional<test::X11Window> WindowWatch::find(unsigned long window, const QString& title,
                                                 qint64 pid) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        QString name;
        if (XGetWindowProperty(display_, window, net_wm_name_, 0, 1024, False, utf8_string_, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            name = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
            XFree(data);
        }
        qint64 owner = 0;
        if (name == title &&
            XGetWindowProperty(display_, window, net_wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data) {
            if (count == 1 && format == 32)
                owner = static_cast<qint64>(*reinterpret_cast<unsigned long*>(data));
            XFree(data);
        }
        if (name == title && owner == pid)
            return test::X11Window{
                window, title, QRect(attributes.x, attributes.y, attributes.width, attributes.height), true};
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<test::X11Window> found;
    for (unsigned int i = 0; i < count && !found; ++i)
        found = find(children[i], title, pid);
    if (children)
        XFree(children);
    return found;
}

void share_cache(test::ProgramRun& run, const QString& cache_dir) {
    run.environment().insert(QStringLiteral("XDG_CACHE_HOME"), cache_dir);
}

bool prepare_program_run(test::ProgramRun& run, const test::StandinProcess& standin, const QString& cache_dir,
                         QString* error) {
    share_cache(run, cache_dir);
    standin.point_at_me(run.environment());
    QFile config(QDir(run.home()).filePath(QStringLiteral(".vantri_config.json")));
    if (!config.open(QIODevice::WriteOnly) || config.write("{\"token\": \"demo-token\"}") < 0) {
        *error = QStringLiteral("cannot write the configuration file: %1").arg(config.errorString());
        return false;
    }
    return true;
}

ReturnKey::ReturnKey() : display_(XOpenDisplay(nullptr)) {
    if (display_)
        keycode_ = XKeysymToKeycode(display_, XK_Return);
}

ReturnKey::~ReturnKey() {
    if (display_)
        XCloseDisplay(display_);
}

void ReturnKey::press() const {
    if (!display_)
        return;
    XTestFakeKeyEvent(display_, keycode_, True, CurrentTime);
    XTestFakeKeyEvent(display_, keycode_, False, CurrentTime);
    XFlush(display_);
}

SoundWatch::SoundWatch(QString sink)
    : sink_(std::move(sink)), file_(QDir(dir_.path()).filePath(QStringLiteral("monitor.raw"))) {}

SoundWatch::~SoundWatch() {
    if (parec_ && parec_->state() != QProcess::NotRunning) {
        parec_->terminate();
        if (!parec_->waitForFinished(3000)) {
            parec_->kill();
            parec_->waitForFinished(3000);
        }
    }
}

bool SoundWatch::start(QString* error) {
    parec_ = std::make_unique<QProcess>();
    parec_->setStandardOutputFile(file_);
    parec_->setStandardErrorFile(file_ + QStringLiteral(".err"));
    // Without a short latency parec hands its data over in 2 s blocks.
    parec_->start(QStringLiteral("parec"),
                  {QStringLiteral("--latency-msec=20"), QStringLiteral("--device=%1.monitor").arg(sink_),
                   QStringLiteral("--format=s16le"), QStringLiteral("--rate=%1").arg(RATE),
                   QStringLiteral("--channels=1"), QStringLiteral("--raw")});
    if (!parec_->waitForStarted(5000)) {
        *error = QStringLiteral("parec did not start: %1").arg(parec_->errorString());
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        if (QFileInfo(file_).size() > 0)
            return true;
        if (parec_->state() == QProcess::NotRunning)
            break;
        QThread::msleep(10);
    }
    QFile err(file_ + QStringLiteral(".err"));
    *error = QStringLiteral("no audio from %1.monitor").arg(sink_);
    if (err.open(QIODevice::ReadOnly))
        *error += QStringLiteral(": ") + QString::fromLocal8Bit(err.readAll()).trimmed();
    return false;
}

double SoundWatch::position_ms() const {
    return static_cast<double>(QFileInfo(file_).size()) / BYTES_PER_MS;
}

std::optional<double> SoundWatch::first_sound(double from_ms) const {
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 first_window = static_cast<qint64>(from_ms) / WINDOW_MS;
    file.seek(first_window * WINDOW_MS * BYTES_PER_MS);
    const QByteArray data = file.readAll();
    const qsizetype windows = data.size() / (WINDOW_SAMPLES * 2);
    for (qsizetype i = 0; i < windows; ++i)
        if (window_rms(data.constData() + i * WINDOW_SAMPLES * 2) > THRESHOLD)
            return static_cast<double>((first_window + i) * WINDOW_MS);
    return std::nullopt;
}

std::optional<double> SoundWatch::wait_for_sound(double from_ms, int timeout_ms) const {
    QElapsedTimer clock;
    clock.start();
    double scanned = from_ms;
    while (clock.elapsed() < timeout_ms) {
        if (const std::optional<double> found = first_sound(scanned))
            return found;
        // Windows already found silent need no second look; the last one may still grow.
        scanned = std::max(from_ms, position_ms() - 2 * WINDOW_MS);
        QThread::msleep(SOUND_POLL_MS);
    }
    return std::nullopt;
}

QList<test::SoundSegment> SoundWatch::sentences_heard(double from_ms, int bridge_ms) const {
    QFile file(file_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 from = static_cast<qint64>(from_ms) / WINDOW_MS * WINDOW_MS;
    file.seek(from * BYTES_PER_MS);
    QByteArray data = file.readAll();
    data.truncate(data.size() - data.size() % 2);
    return test::sound_segments(data, test::FINE_WINDOW_MS, test::SOUND_THRESHOLD, bridge_ms, from);
}

bool SoundWatch::wait_for_silence(int quiet_ms, int timeout_ms) const {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        const double now = position_ms();
        if (now >= quiet_ms && !first_sound(now - quiet_ms))
            return true;
        QThread::msleep(20);
    }
    return false;
}

MicWatch::~MicWatch() {
    shut();
}

bool MicWatch::start() {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execlp("parec", "parec", "--device=vantri_mic", "--format=s16le", "--rate=16000", "--channels=1",
                 "--raw", "--latency-msec=10", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
        ::close(fds[0]);
        return false;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] {
        char block[WINDOW_BYTES];
        for (;;) {
            qsizetype got = 0;
            while (got < WINDOW_BYTES) {
                const ssize_t n = ::read(fd_, block + got, size_t(WINDOW_BYTES - got));
                if (n <= 0)
                    return; // parec has ended
                got += n;
            }
            const qint64 now = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
            double sum = 0;
            for (int i = 0; i < WINDOW_BYTES; i += 2) {
                qint16 s = 0;
                std::memcpy(&s, block + i, 2);
                sum += (s / 32768.0) * (s / 32768.0);
            }
            flowing_ = true;
            if (std::sqrt(sum / (WINDOW_BYTES / 2)) >= THRESHOLD) {
                if (now - last_sound_us_ > QUIET_BEFORE_ONSET_MS * 1000)
                    last_onset_us_ = now;
                last_sound_us_ = now;
            }
        }
    });
    return true;
}

void MicWatch::shut() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM); // our own parec
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

} // namespace vantri::bench

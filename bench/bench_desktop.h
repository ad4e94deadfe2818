#pragma once

#include "process_stats.h"
#include "program_run.h"
#include "sound_analysis.h"
#include "standin_process.h"
#include "x11_windows.h"
#include "xdotool.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

struct _XDisplay;

// The desktop the whole-program benchmarks run against: the X server ($DISPLAY) and the default
// sink of the sound server ($PULSE_SERVER).
namespace vantri::bench {

// A built program beside the benchmarks (build/bench/<name>), relative to build/.
QString bench_program(const QString& name);

// Like test::wait_for_window, but looks every few milliseconds, so that a start-up time is not
// rounded up to the next 50 ms, and over one connection kept open: with a new connection for each
// look (hundreds a second) the X server now and then refused the very program being waited for.
class WindowWatch {
public:
    WindowWatch();
    ~WindowWatch();
    WindowWatch(const WindowWatch&) = delete;
    WindowWatch& operator=(const WindowWatch&) = delete;

    bool ready() const { return display_ != nullptr; }
    // The mapped window whose title is exactly title and that belongs to pid.
    std::optional<test::X11Window> wait_for_window(const QString& title, qint64 pid, int timeout_ms) const;

private:
    std::optional<test::X11Window> find(unsigned long window, const QString& title, qint64 pid) const;

    _XDisplay* display_ = nullptr;
    unsigned long net_wm_name_ = 0, net_wm_pid_ = 0, utf8_string_ = 0;
};

// Every run of a program has a home of its own, but a user's caches (the GStreamer plugin
// registry above all, which adds about 100 ms to a start when it must be rebuilt) are kept from
// one start to the next: all runs share cache_dir.
void share_cache(test::ProgramRun& run, const QString& cache_dir);
// Readies a run of build/vantri: pointed at the stand-in, with the token the stand-in takes stored
// in its configuration file (so no prompt shows), and the shared caches.
bool prepare_program_run(test::ProgramRun& run, const test::StandinProcess& standin, const QString& cache_dir,
                         QString* error);

using test::cpu_seconds;
using test::Resident;
using test::resident_memory;
using test::xdotool;

// Presses and releases Return through XTest on a connection opened beforehand, so that the moment
// of the key press is known to a millisecond (starting xdotool for it takes 10 to 50 ms).
class ReturnKey {
public:
    ReturnKey();
    ~ReturnKey();
    ReturnKey(const ReturnKey&) = delete;
    ReturnKey& operator=(const ReturnKey&) = delete;

    bool ready() const { return display_ != nullptr; }
    void press() const;

private:
    _XDisplay* display_ = nullptr;
    unsigned int keycode_ = 0;
};

// Records the monitor of a sink with parec (16 kHz mono, 20 ms latency) and tells when sound
// begins: the first 10 ms window whose RMS is above the threshold.
class SoundWatch {
public:
    static constexpr int RATE = 16000;
    static constexpr int WINDOW_MS = 10;
    static constexpr double THRESHOLD = 0.01; // RMS, full scale 1.0: about -40 dBFS

    explicit SoundWatch(QString sink);
    ~SoundWatch();
    SoundWatch(const SoundWatch&) = delete;
    SoundWatch& operator=(const SoundWatch&) = delete;

    // Starts parec and waits until audio flows.
    bool start(QString* error);
    // How much has been recorded: the recording's "now".
    double position_ms() const;
    // Where sound first begins at or after from_ms, waiting up to timeout_ms for it.
    std::optional<double> wait_for_sound(double from_ms, int timeout_ms) const;
    // Waits until the last quiet_ms of the recording are silent.
    bool wait_for_silence(int quiet_ms, int timeout_ms) const;
    // The sound heard from from_ms on (times in the recording), in the speech band, with pauses
    // shorter than bridge_ms closed (the pauses between words: one sentence is one segment).
    QList<test::SoundSegment> sentences_heard(double from_ms, int bridge_ms = test::SENTENCE_BRIDGE_MS) const;

private:
    std::optional<double> first_sound(double from_ms) const;

    QString sink_;
    QTemporaryDir dir_;
    QString file_;
    std::unique_ptr<QProcess> parec_;
};

// Watches the virtual microphone through parec (its own lag is about 10 ms), on a thread of its own:
// when sound was last there, and when the last stretch of it began. Sound is what the recognition
// stand-in takes for it: a 20 ms window whose RMS is 0.02 of full scale or more. Times are the
// system clock's, in microseconds since the epoch, as the stand-in's records are.
class MicWatch {
public:
    static constexpr int WINDOW_BYTES = 640; // 20 ms at 16 kHz, 16-bit, mono
    static constexpr double THRESHOLD = 0.02;
    // Sound after this much quiet begins a new stretch.
    static constexpr int QUIET_BEFORE_ONSET_MS = 300;

    MicWatch() = default;
    ~MicWatch();
    MicWatch(const MicWatch&) = delete;
    MicWatch& operator=(const MicWatch&) = delete;

    bool start();
    void shut();
    bool flowing() const { return flowing_; }
    qint64 last_sound_us() const { return last_sound_us_; }
    qint64 last_onset_us() const { return last_onset_us_; }

private:
    int pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> flowing_{false};
    std::atomic<qint64> last_sound_us_{0};
    std::atomic<qint64> last_onset_us_{0};
};

} // namespace vantri::bench

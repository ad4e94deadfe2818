// Start-up: from the process start to its window mapped on the X server, for build/vantri (the
// stand-in process answering at once, a stored token so that no prompt shows) and for the bare
// Qt Widgets + Multimedia program (vantri-bench-bare); and the resident memory of both, idle,
// two seconds after the window showed.

#include "bench_desktop.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int DEFAULT_RUNS = 7;
constexpr int WINDOW_TIMEOUT_MS = 20000;
constexpr int IDLE_MS = 2000;
constexpr char PROGRAM_TITLE[] = "Vantri";
constexpr char BARE_TITLE[] = "Vantri Bench Bare";

struct Started {
    double to_window_ms = 0;
    Resident idle;
};

class StartupBench {
public:
    StartupBench(test::StandinProcess& standin, const QString& cache_dir)
        : standin_(standin), cache_dir_(cache_dir) {}

    bool ready() const { return windows_.ready(); }

    std::optional<Started> program(QString* error) const {
        test::ProgramRun run;
        if (!prepare_program_run(run, standin_, cache_dir_, error))
            return std::nullopt;
        return measure(run, QStringLiteral("vantri"), QString::fromLatin1(PROGRAM_TITLE), error);
    }

    std::optional<Started> bare(QString* error) const {
        test::ProgramRun run;
        share_cache(run, cache_dir_);
        return measure(run, bench_program(QStringLiteral("vantri-bench-bare")),
                       QString::fromLatin1(BARE_TITLE), error);
    }

private:
    std::optional<Started> measure(test::ProgramRun& run, const QString& program, const QString& title,
                                   QString* error) const {
        const double start = now_ms();
        run.start(program);
        const auto window = windows_.wait_for_window(title, run.process().processId(), WINDOW_TIMEOUT_MS);
        const double shown = now_ms();
        if (!window) {
            *error = QStringLiteral("%1 showed no window: %2").arg(program, run.standard_error().right(400));
            return std::nullopt;
        }
        QThread::msleep(IDLE_MS);
        const Resident idle = resident_memory(run.process().processId());
        if (!test::request_close(window->id) || !run.wait_for_exit(10000))
            std::fprintf(stderr, "%s did not end when its window was closed\n", qPrintable(program));
        return Started{shown - start, idle};
    }

    test::StandinProcess& standin_;
    QString cache_dir_;
    WindowWatch windows_;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString figure = QStringLiteral("startup");
    if (test::build_dir().isEmpty()) {
        report_missing(figure, QStringLiteral("VANTRI_BUILD_DIR is not set (run scripts/bench)"));
        return 1;
    }
    test::StandinProcess standin;
    if (!standin.start()) {
        report_missing(figure, QStringLiteral("the stand-in did not start"));
        return 1;
    }
    QTemporaryDir cache;
    StartupBench bench(standin, cache.path());
    if (!bench.ready()) {
        report_missing(figure, QStringLiteral("cannot open the X display"));
        return 1;
    }
    QString error;
    // The first start of each fills the caches (the page cache, the plugin registry): not counted.
    bench.program(&error);
    bench.bare(&error);

    Samples program_ms, bare_ms, program_rss, bare_rss, program_anon, bare_anon;
    const int runs = repetitions(DEFAULT_RUNS);
    for (int i = 0; i < runs; ++i) {
        if (const auto started = bench.program(&error)) {
            program_ms.add(started->to_window_ms);
            program_rss.add(started->idle.total_kib / 1024.0);
            program_anon.add(started->idle.anonymous_kib / 1024.0);
        } else {
            std::fprintf(stderr, "program run %d: %s\n", i, qPrintable(error));
        }
        if (const auto started = bench.bare(&error)) {
            bare_ms.add(started->to_window_ms);
            bare_rss.add(started->idle.total_kib / 1024.0);
            bare_anon.add(started->idle.anonymous_kib / 1024.0);
        } else {
            std::fprintf(stderr, "bare run %d: %s\n", i, qPrintable(error));
        }
    }
    const QString ms = QStringLiteral("ms"), mib = QStringLiteral("MiB"), times = QStringLiteral("x");
    report(figure + QStringLiteral(".program_to_window_mapped"), program_ms, ms);
    report(figure + QStringLiteral(".bare_to_window_mapped"), bare_ms, ms);
    if (!program_ms.empty() && !bare_ms.empty())
        report_value(figure + QStringLiteral(".time_ratio"), program_ms.median() / bare_ms.median(), times,
                     QStringLiteral("program / bare, medians; goal <= 1.3"));
    report(figure + QStringLiteral(".program_idle_rss"), program_rss, mib);
    report(figure + QStringLiteral(".bare_idle_rss"), bare_rss, mib);
    if (!program_rss.empty() && !bare_rss.empty())
        report_value(figure + QStringLiteral(".rss_ratio"), program_rss.median() / bare_rss.median(), times,
                     QStringLiteral("program / bare, medians; goal <= 1.2"));
    // The anonymous part is the process's own; the rest is mostly shared library and font pages.
    report(figure + QStringLiteral(".program_idle_rss_anonymous"), program_anon, mib);
    report(figure + QStringLiteral(".bare_idle_rss_anonymous"), bare_anon, mib);
    return 0;
}

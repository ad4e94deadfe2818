// Ticker: the cost of one tick for sentences of 100, 1,000 and 5,000 characters, with the font and
// the width of the overlay's own display label (a real overlay, shown on the X server). Measured:
// the fast search and the frame (what a tick computes), the overlay's whole _tick (which also sets
// the label's text), the same followed by an immediate repaint of the label, and the literal
// longest-first search for comparison.

#include "app/log.h"
#include "bench_support.h"
#include "config/config_file.h"
#include "platform/http/blocking_http.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/ticker.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int LENGTHS[] = {100, 1000, 5000};
constexpr int DEFAULT_SAMPLES = 7;
constexpr int SLOW_SAMPLES = 3; // for a call that takes longer than SLOW_CALL_MS
constexpr double SLOW_CALL_MS = 200;
constexpr double BATCH_MS = 20; // each sample times enough calls to last about this long
constexpr int MAX_BATCH = 2000;
constexpr int EXPOSE_TIMEOUT_MS = 10000;

// Per-call milliseconds of call: each sample is the mean of a batch.
Samples time_calls(const std::function<void()>& call, int samples) {
    const double first_start = now_ms();
    call();
    const double first = std::max(now_ms() - first_start, 1e-4);
    const int batch = std::clamp(static_cast<int>(std::ceil(BATCH_MS / first)), 1, MAX_BATCH);
    if (first > SLOW_CALL_MS)
        samples = std::min(samples, SLOW_SAMPLES);
    Samples result;
    for (int s = 0; s < samples; ++s) {
        const double start = now_ms();
        for (int i = 0; i < batch; ++i)
            call();
        result.add((now_ms() - start) / batch);
    }
    return result;
}

bool wait_until_exposed(QWidget& widget) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < EXPOSE_TIMEOUT_MS) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (widget.windowHandle() && widget.windowHandle()->isExposed())
            return true;
    }
    return false;
}

void measure_ticks(ui::VoiceBotOverlay& overlay) {
    QLabel& label = *overlay.display;
    const QFont font = label.font();
    const QFontMetrics metrics = label.fontMetrics();
    const int visible = label.width() - ui::TICKER_MARGIN;
    const QFontInfo info(font);
    report_value(QStringLiteral("ticker.visible_width"), visible, QStringLiteral("px"),
                 QStringLiteral("%1 %2 px").arg(info.family()).arg(info.pixelSize()));

    const int samples = repetitions(DEFAULT_SAMPLES);
    const QString ms = QStringLiteral("ms");
    for (const int length : LENGTHS) {
        const QString text = sentence(length, length);
        const QString name = QStringLiteral("ticker.%1_chars.").arg(length);
        int idx = 0;
        report(name + QStringLiteral("fast_search_and_frame"),
               time_calls(
                   [&] {
                       const int prefix = ui::ticker::fitting_prefix(text, font, metrics, visible);
                       idx = ui::ticker::frame(text, prefix, idx).next_idx;
                   },
                   samples),
               ms);
        overlay._full = text;
        overlay._idx = 0;
        report(name + QStringLiteral("overlay_tick"), time_calls([&] { overlay._tick(); }, samples), ms);
        report(name + QStringLiteral("overlay_tick_and_repaint"),
               time_calls(
                   [&] {
                       overlay._tick();
                       label.repaint();
                   },
                   samples),
               ms);
        report(name + QStringLiteral("longest_first_search"),
               time_calls([&] { ui::ticker::fitting_prefix_longest_first(text, metrics, visible); }, samples),
               ms);
    }
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QTemporaryDir work;
    const QDir dir(work.path());
    dir.mkpath(QStringLiteral("log"));
    log::open_file(dir.filePath(QStringLiteral("log")));
    config::set_config_path(dir.filePath(QStringLiteral(".vantri_config.json")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));

    // The overlay fetches its voice catalogues when it is built.
    standin::StandinServer server;
    if (!server.start_in_thread()) {
        report_missing(QStringLiteral("ticker"), server.error_text());
        return 1;
    }
    qputenv("VANTRI_EDGE_TTS_BASE", server.edge_tts_base().toEncoded());
    qputenv("VANTRI_ELEVENLABS_API_BASE", server.elevenlabs_api_base().toEncoded());

    ui::apply_look(app);
    bool measured = false;
    {
        ui::VoiceBotOverlay overlay(config::CloudKeys(),
                                    config::EffectiveKeys{QString::fromLatin1(standin::DEMO_AZURE_KEY),
                                                          QString::fromLatin1(standin::DEMO_AZURE_REGION),
                                                          QString::fromLatin1(standin::DEMO_ELEVEN_KEY)},
                                    dir.filePath(QStringLiteral("audio/tts_{n}.mp3")),
                                    QStringLiteral("demo-token"));
        overlay.show();
        measured = wait_until_exposed(overlay);
        if (measured)
            measure_ticks(overlay);
        else
            report_missing(QStringLiteral("ticker"), QStringLiteral("the overlay was never shown"));
        overlay.close();
    }
    http::BlockingHttp::shutdown();
    server.stop();
    log::shutdown();
    return measured ? 0 : 1;
}

// The soak: N sentences typed into the running program against the stand-in, first at a person's
// pace (Enter every 0.5 s to 1.5 s, at random), then N more back to back. Every sentence must be
// heard whole, in order (one burst on the recorded sink per sentence, as long as the sound in its
// file within 30 ms), the audio folder empty at the end, the resident memory grown by less than
// 5 MB from sentence 100 on, the open files flat, and no ERROR line. VANTRI_SOAK_SENTENCES=N (1000
// by default); VANTRI_SOAK_SEED picks another random order.

#include "bench_desktop.h"
#include "bench_support.h"
#include "soak.h"
#include "tools/standin/catalogues.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>

using namespace vantri;
using namespace vantri::bench;

namespace {

constexpr int DEFAULT_SENTENCES = 1000;
constexpr char DEFAULT_VOICE[] = "en-US-BrianMultilingualNeural";
constexpr qint64 RSS_GROWTH_LIMIT_KIB = 5 * 1024;
constexpr int SAMPLE_AT = 100;

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString figure = QStringLiteral("soak");
    if (test::build_dir().isEmpty()) {
        report_missing(figure, QStringLiteral("VANTRI_BUILD_DIR is not set (run scripts/bench)"));
        return 1;
    }
    bool ok = false;
    int sentences = qEnvironmentVariableIntValue("VANTRI_SOAK_SENTENCES", &ok);
    if (!ok || sentences < 1)
        sentences = DEFAULT_SENTENCES;
    const quint32 seed = static_cast<quint32>(qEnvironmentVariableIntValue("VANTRI_SOAK_SEED", &ok));
    test::StandinProcess standin;
    if (!standin.start()) {
        report_missing(figure, QStringLiteral("the stand-in did not start"));
        return 1;
    }
    const standin::EdgeVoice* voice = standin::find_edge_voice(QString::fromLatin1(DEFAULT_VOICE));
    QTemporaryDir cache;
    test::ProgramRun run;
    QString error;
    if (!voice || !prepare_program_run(run, standin, cache.path(), &error)) {
        report_missing(figure, error.isEmpty() ? QStringLiteral("the stand-in has no such voice") : error);
        return 1;
    }
    const test::SoakResult result = test::run_soak(
        run, standin.base_url(), voice->espeak_voice, test::soak_sentences(),
        {{test::SoakPace::Person, sentences}, {test::SoakPace::BackToBack, sentences}}, ok ? seed : 20240501u,
        SAMPLE_AT, [](const QString& line) { std::fprintf(stderr, "%s\n", qPrintable(line)); });
    if (!result.failure.isEmpty()) {
        report_missing(figure, result.failure);
        return 1;
    }
    const int heard_whole = result.mismatch.isEmpty() ? result.typed : -1;
    const bool spoken_as_typed = result.spoken_texts == result.typed_texts;
    report_value(figure + QStringLiteral(".spoken_as_typed"), spoken_as_typed ? 1 : 0, QString(),
                 QStringLiteral("%1 sentences spoken by the stand-in").arg(result.spoken_texts.size()));
    report_value(figure + QStringLiteral(".sentences_typed"), result.typed, QString(),
                 QStringLiteral("%1 at a person's pace, %1 back to back").arg(sentences));
    report_value(figure + QStringLiteral(".bursts_heard"), result.heard.size(), QString());
    report_value(figure + QStringLiteral(".heard_whole_in_order"), heard_whole >= 0 ? 1 : 0, QString(),
                 result.mismatch.isEmpty() ? QStringLiteral("every one") : result.mismatch.left(1500));
    report_value(figure + QStringLiteral(".files_left_in_audio_folder"), result.left_over.size(), QString());
    report_value(figure + QStringLiteral(".rss_at_sentence_100"), result.rss_kib_at_100 / 1024.0,
                 QStringLiteral("MiB"));
    report_value(figure + QStringLiteral(".rss_growth_to_end"),
                 (result.rss_kib_end - result.rss_kib_at_100) / 1024.0, QStringLiteral("MiB"),
                 QStringLiteral("limit 5 MiB"));
    report_value(figure + QStringLiteral(".rss_peak_growth"),
                 (result.rss_kib_peak - result.rss_kib_at_100) / 1024.0, QStringLiteral("MiB"));
    report_value(figure + QStringLiteral(".open_files"), result.files_end, QString(),
                 QStringLiteral("%1 at sentence 100, at most %2 after")
                     .arg(result.files_at_100)
                     .arg(result.files_peak));
    report_value(figure + QStringLiteral(".error_lines"), result.error_lines.size(), QString(),
                 result.error_lines.value(0).left(300));
    report_value(figure + QStringLiteral(".typing_time"), result.typing_ms / 1000.0, QStringLiteral("s"));
    report_value(figure + QStringLiteral(".total_time"), result.total_ms / 1000.0, QStringLiteral("s"));
    const bool passed = spoken_as_typed && result.mismatch.isEmpty() && result.left_over.isEmpty() &&
                        result.rss_kib_end - result.rss_kib_at_100 < RSS_GROWTH_LIMIT_KIB &&
                        result.files_end <= result.files_at_100 && result.error_lines.isEmpty() &&
                        result.ended_cleanly;
    report_value(figure + QStringLiteral(".passed"), passed ? 1 : 0, QString(),
                 result.ended_cleanly ? QString() : result.end_report.left(500));
    return passed ? 0 : 1;
}

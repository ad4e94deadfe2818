// A hundred sentences typed into the running program back to back, against the stand-in: every
// one heard whole, in order, nothing left in the audio folder, memory and open files flat, no
// ERROR line. (scripts/bench soak runs thousands, also at a person's pace.)

#include "program_run.h"
#include "process_stats.h"
#include "soak.h"
#include "standin_process.h"
#include "tools/standin/catalogues.h"

#include <QFile>
#include <QTest>

using namespace vantri;
using namespace vantri::test;

namespace {

constexpr int SENTENCES = 100;
// Memory and open files are watched from here on: by then the program has made and played
// everything it keeps (players, streams, caches).
constexpr int SAMPLE_AT = 10;
constexpr char DEFAULT_VOICE[] = "en-US-BrianMultilingualNeural"; // the program's own default
// Growth allowed from the sample at the start to the end; the program holds nothing per sentence.
constexpr qint64 RSS_GROWTH_KIB = 5 * 1024;

} // namespace

class TestSoakE2E : public QObject {
    Q_OBJECT
private slots:
    void hundred_sentences_back_to_back_are_all_heard_whole() {
        StandinProcess standin;
        QVERIFY(standin.start());
        const standin::EdgeVoice* voice = standin::find_edge_voice(QString::fromLatin1(DEFAULT_VOICE));
        QVERIFY(voice);
        ProgramRun run;
        standin.point_at_me(run.environment());
        QFile config(run.home() + QStringLiteral("/.vantri_config.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{\"token\": \"demo-token\"}");
        config.close();

        const SoakResult result =
            run_soak(run, standin.base_url(), voice->espeak_voice, short_soak_sentences(),
                     {{SoakPace::BackToBack, SENTENCES}}, 20240501, SAMPLE_AT);
        QVERIFY2(result.failure.isEmpty(), qPrintable(result.failure));
        QCOMPARE(result.typed, SENTENCES);
        // Every sentence reached the program as typed, and was spoken once, in order.
        QCOMPARE(result.spoken_texts, result.typed_texts);
        QVERIFY2(result.mismatch.isEmpty(), qPrintable(result.mismatch));
        QVERIFY2(result.left_over.isEmpty(), qPrintable(result.left_over.join(QStringLiteral(", "))));
        QVERIFY2(result.error_lines.isEmpty(), qPrintable(result.error_lines.join(QLatin1Char('\n'))));
        if (RESIDENT_GROWTH_IS_MEANINGFUL)
            QVERIFY2(
                result.rss_kib_end - result.rss_kib_at_100 < RSS_GROWTH_KIB,
                qPrintable(
                    QStringLiteral("%1 KiB -> %2 KiB").arg(result.rss_kib_at_100).arg(result.rss_kib_end)));
        QVERIFY2(
            result.files_end <= result.files_at_100,
            qPrintable(QStringLiteral("%1 -> %2 open files").arg(result.files_at_100).arg(result.files_end)));
        QVERIFY2(result.ended_cleanly, qPrintable(result.end_report));
    }
};

QTEST_GUILESS_MAIN(TestSoakE2E)
#include "test_soak_e2e.moc"

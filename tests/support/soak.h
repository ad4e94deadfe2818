#pragma once

#include "program_run.h"
#include "sound_analysis.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// A long run of the whole program: sentences typed into its window one after another against the
// stand-in, the default sink recorded all along, and what was heard held against the sound in the
// files, sentence by sentence, in order.
namespace vantri::test {

enum class SoakPace {
    Person,     // Enter every 0.5 s to 1.5 s, at random, as fast as a person can go on
    BackToBack, // each sentence typed as soon as the one before is in
};

struct SoakPhase {
    SoakPace pace;
    int sentences;
};

struct SoakResult {
    QString failure; // the run could not be made: no window, no recording...
    int typed = 0;
    QStringList typed_texts;   // in order
    QStringList spoken_texts;  // what the stand-in was asked to speak, in order
    QList<qint64> expected_ms; // the sound of each sentence typed, in order
    QList<SoundSegment> heard; // the bursts recorded
    QString mismatch;          // empty when every sentence was heard whole, in order
    QStringList left_over;     // audio files still there at the end
    // The program's resident memory and open files when the sample sentence was typed, the most
    // after it, and at the end.
    qint64 rss_kib_at_100 = 0, rss_kib_peak = 0, rss_kib_end = 0;
    int files_at_100 = -1, files_peak = -1, files_end = -1;
    QStringList error_lines;
    bool ended_cleanly = false;
    QString end_report;
    qint64 typing_ms = 0; // from the first Enter to the last
    qint64 total_ms = 0;  // until the last sentence was heard and its file deleted
};

// Short replies and longer sentences, in the forms people type.
QStringList soak_sentences();
// Replies only: a soak that fits the plain test suite.
QStringList short_soak_sentences();

// Runs the soak: starts the program of run (already pointed at the stand-in at standin_url, with
// its token stored), types the phases' sentences, drawn from pool at random (seeded), waits until all is
// heard, and closes the program. espeak_voice is the stand-in's voice for the program's default
// voice, which makes the reference sound of each sentence. Memory and open files are sampled from
// sentence sample_at on. progress hears a line now and then.
SoakResult run_soak(ProgramRun& run, const QString& standin_url, const QString& espeak_voice,
                    const QStringList& pool, const QList<SoakPhase>& phases, quint32 seed,
                    int sample_at = 100, const std::function<void(const QString&)>& progress = {});

} // namespace vantri::test

#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Where the sound is in 16 kHz mono signed 16-bit PCM, the form the sink recorder records in, and
// the same for the sound in an MP3 file, so that what was heard can be held against what was played.
namespace vantri::test {

inline constexpr int PCM_RATE = 16000;
// RMS with full scale 1.0: about -40 dBFS, far above the silence of a null sink (zero) and far
// below any speech or tone played at a usable volume.
inline constexpr double SOUND_THRESHOLD = 0.01;
// Fine enough to tell where a sound begins and ends to 10 ms.
inline constexpr int FINE_WINDOW_MS = 10;
// Spoken sentences: the stand-in's synthetic voice pauses less than this between words and ends
// every sentence with more silence than this, so one sentence is one burst.
inline constexpr int SENTENCE_BRIDGE_MS = 250;
// How closely what is heard of a sentence must match the sound in its file.
inline constexpr int WHOLE_TOLERANCE_MS = 30;

// A stretch whose level stays above the threshold; times in ms.
struct SoundSegment {
    qint64 begin_ms = 0;
    qint64 end_ms = 0;
    qint64 length_ms() const { return end_ms - begin_ms; }
};

// The RMS level of each window_ms window, in the speech band below about 4 kHz: above it, the
// resamplers between a file and a recording (the player's, the sound server's, the recorder's)
// each cut the highest frequencies differently, and a quiet fricative ("th") would sit above the
// threshold in one and below it in another.
QList<double> window_levels(const QByteArray& pcm, int window_ms);
// The stretches above threshold; gaps shorter than bridge_ms are closed (pauses between words),
// so that one utterance is one segment. Times count from offset_ms.
QList<SoundSegment> sound_segments(const QByteArray& pcm, int window_ms, double threshold, int bridge_ms,
                                   qint64 offset_ms = 0);

// A sine tone for the player to play, written as MP3 by sox and lame.
struct Tone {
    int ms = 1000;
    int frequency = 440;
    int pad_ms = 0; // silence before and after the tone
    int rate = 22050;
    int channels = 1;
    int kbps = 0; // 0: lame's own choice
};
bool write_tone_mp3(const QString& mp3_path, const Tone& tone, QString* error);

// Runs a command-line tool to its end; false, with its output in error, when it fails.
bool run_tool(const QString& program, const QStringList& arguments, QString* error);

// The sound in an MP3 file in the recorder's form, decoded by lame (not by the program's own
// decoder) and resampled by sox.
std::optional<QByteArray> mp3_as_recorded(const QString& mp3_path, QString* error);
// From the first sound in the file to the last, in ms (fine windows); 0 for a silent file.
qint64 sound_extent_ms(const QByteArray& pcm);

// Holds the bursts heard against the sound extents of the files played, in order: one burst per
// file, each as long as its file's sound within tolerance_ms. Empty when all match, else what
// does not (the first few differences).
QString compare_bursts(const QList<SoundSegment>& heard, const QList<qint64>& expected_ms, int tolerance_ms);

} // namespace vantri::test

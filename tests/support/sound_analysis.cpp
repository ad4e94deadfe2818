#include "sound_analysis.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace vantri::test {
namespace {

// A Hamming-windowed sinc low-pass at BAND_HZ, centred: it moves nothing in time.
constexpr int BAND_HZ = 4000;
constexpr int BAND_TAPS = 31;

std::vector<double> band_filter() {
    std::vector<double> taps(BAND_TAPS);
    const double cutoff = double(BAND_HZ) / PCM_RATE; // of the sampling rate
    const int middle = BAND_TAPS / 2;
    double sum = 0;
    for (int i = 0; i < BAND_TAPS; ++i) {
        const int k = i - middle;
        const double sinc =
            k == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * k) / (std::numbers::pi * k);
        taps[std::size_t(i)] = sinc * (0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (BAND_TAPS - 1)));
        sum += taps[std::size_t(i)];
    }
    for (double& tap : taps)
        tap /= sum;
    return taps;
}

} // namespace

QList<double> window_levels(const QByteArray& pcm, int window_ms) {
    static const std::vector<double> taps = band_filter();
    const qsizetype window = PCM_RATE / 1000 * window_ms;
    const qsizetype count = pcm.size() / 2;
    std::vector<double> samples(static_cast<std::size_t>(count));
    for (qsizetype i = 0; i < count; ++i) {
        qint16 sample = 0;
        std::memcpy(&sample, pcm.constData() + i * 2, sizeof sample);
        samples[std::size_t(i)] = sample / 32768.0;
    }
    const qsizetype middle = BAND_TAPS / 2;
    QList<double> levels;
    levels.reserve(count / window);
    for (qsizetype start = 0; start + window <= count; start += window) {
        double sum = 0;
        for (qsizetype i = start; i < start + window; ++i) {
            double value = 0;
            for (qsizetype t = 0; t < BAND_TAPS; ++t) {
                const qsizetype at = i + t - middle;
                if (at >= 0 && at < count)
                    value += taps[std::size_t(t)] * samples[std::size_t(at)];
            }
            sum += value * value;
        }
        levels.append(std::sqrt(sum / double(window)));
    }
    return levels;
}

QList<SoundSegment> sound_segments(const QByteArray& pcm, int window_ms, double threshold, int bridge_ms,
                                   qint64 offset_ms) {
    const QList<double> levels = window_levels(pcm, window_ms);
    QList<SoundSegment> found;
    qsizetype begin = -1;
    for (qsizetype i = 0; i <= levels.size(); ++i) {
        const bool loud = i < levels.size() && levels[i] > threshold;
        if (loud && begin < 0) {
            begin = i;
        } else if (!loud && begin >= 0) {
            const SoundSegment segment{offset_ms + begin * window_ms, offset_ms + i * window_ms};
            if (!found.isEmpty() && segment.begin_ms - found.last().end_ms < bridge_ms)
                found.last().end_ms = segment.end_ms;
            else
                found.append(segment);
            begin = -1;
        }
    }
    return found;
}

bool run_tool(const QString& program, const QStringList& arguments, QString* error) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()) +
                 process.errorString();
        return false;
    }
    return true;
}

bool write_tone_mp3(const QString& mp3_path, const Tone& tone, QString* error) {
    const QString wav = mp3_path + QStringLiteral(".wav");
    QStringList synth{QStringLiteral("-n"),           QStringLiteral("-r"),
                      QString::number(tone.rate),     QStringLiteral("-c"),
                      QString::number(tone.channels), QStringLiteral("-b"),
                      QStringLiteral("16"),           wav,
                      QStringLiteral("synth"),        QString::number(tone.ms / 1000.0),
                      QStringLiteral("sine"),         QString::number(tone.frequency),
                      QStringLiteral("vol"),          QStringLiteral("0.5")};
    if (tone.pad_ms > 0) {
        const QString pad = QString::number(tone.pad_ms / 1000.0);
        synth << QStringLiteral("pad") << pad << pad;
    }
    QStringList encode{QStringLiteral("--quiet")};
    if (tone.kbps > 0)
        encode << QStringLiteral("-b") << QString::number(tone.kbps);
    encode << wav << mp3_path;
    const bool written =
        run_tool(QStringLiteral("sox"), synth, error) && run_tool(QStringLiteral("lame"), encode, error);
    QFile::remove(wav);
    return written;
}

std::optional<QByteArray> mp3_as_recorded(const QString& mp3_path, QString* error) {
    QTemporaryDir dir;
    const QString wav = QDir(dir.path()).filePath(QStringLiteral("decoded.wav"));
    const QString raw = QDir(dir.path()).filePath(QStringLiteral("decoded.raw"));
    if (!run_tool(QStringLiteral("lame"),
                  {QStringLiteral("--quiet"), QStringLiteral("--decode"), mp3_path, wav}, error) ||
        !run_tool(QStringLiteral("sox"),
                  {wav, QStringLiteral("-r"), QString::number(PCM_RATE), QStringLiteral("-c"),
                   QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
                   QStringLiteral("signed"), raw},
                  error))
        return std::nullopt;
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return std::nullopt;
    }
    return file.readAll();
}

qint64 sound_extent_ms(const QByteArray& pcm) {
    const QList<SoundSegment> segments = sound_segments(pcm, FINE_WINDOW_MS, SOUND_THRESHOLD, 0);
    return segments.isEmpty() ? 0 : segments.last().end_ms - segments.first().begin_ms;
}

QString compare_bursts(const QList<SoundSegment>& heard, const QList<qint64>& expected_ms, int tolerance_ms) {
    constexpr int SHOWN = 10;
    QStringList problems;
    int differing = 0;
    if (heard.size() != expected_ms.size())
        problems << QStringLiteral("%1 bursts heard for %2 files").arg(heard.size()).arg(expected_ms.size());
    for (qsizetype i = 0; i < std::min(heard.size(), expected_ms.size()); ++i) {
        if (std::abs(heard[i].length_ms() - expected_ms[i]) <= tolerance_ms)
            continue;
        if (++differing <= SHOWN)
            problems << QStringLiteral("file %1: heard %2 ms (%3-%4), its sound lasts %5 ms")
                            .arg(i + 1)
                            .arg(heard[i].length_ms())
                            .arg(heard[i].begin_ms)
                            .arg(heard[i].end_ms)
                            .arg(expected_ms[i]);
    }
    if (problems.isEmpty())
        return QString();
    QStringList bursts;
    for (const SoundSegment& segment : heard)
        bursts << QStringLiteral("%1-%2").arg(segment.begin_ms).arg(segment.end_ms);
    return problems.join(QStringLiteral("; ")) + QStringLiteral("; bursts: ") +
           bursts.join(QStringLiteral(", "));
}

} // namespace vantri::test

#include "sound_analysis.h"
#include "speech_out/mp3_decoder.h"
#include "speech_out/resampler.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <numbers>
#include <vector>

using namespace vantri::speech_out;

namespace {

std::vector<float> sine(int rate, int channels, double frequency, double seconds, float amplitude = 0.5f) {
    const auto frames = static_cast<std::size_t>(std::llround(rate * seconds));
    std::vector<float> samples(frames * std::size_t(channels));
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[f * std::size_t(channels) + std::size_t(c)] =
                amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(f) / rate));
    return samples;
}

// Runs the samples through a resampler in pieces of piece frames, as the player does.
std::vector<float> resample(const std::vector<float>& in, int in_rate, int in_channels, int out_rate,
                            int out_channels, std::size_t piece = 480) {
    Resampler resampler(in_rate, in_channels, out_rate, out_channels);
    std::vector<float> out;
    const std::size_t frames = in.size() / std::size_t(in_channels);
    for (std::size_t at = 0; at < frames; at += piece)
        resampler.push(in.data() + at * std::size_t(in_channels), std::min(piece, frames - at), out);
    resampler.finish(out);
    return out;
}

// The RMS of the difference from an ideal sine of the same frequency, over the middle of the
// signal (one channel), relative to the sine's RMS, in dB.
double error_db(const std::vector<float>& signal, int rate, int channels, int channel, double frequency,
                float amplitude) {
    const std::size_t frames = signal.size() / std::size_t(channels);
    double error = 0, power = 0;
    for (std::size_t f = frames / 10; f < frames * 9 / 10; ++f) {
        const double ideal = amplitude * std::sin(2.0 * std::numbers::pi * frequency * double(f) / rate);
        const double got = signal[f * std::size_t(channels) + std::size_t(channel)];
        error += (got - ideal) * (got - ideal);
        power += ideal * ideal;
    }
    return 10.0 * std::log10(error / power);
}

double rms(const std::vector<float>& signal, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(signal[i]) * signal[i];
    return std::sqrt(sum / double(to - from));
}

} // namespace

class TestAudioDecoding : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir_;

    QString tone_mp3(int rate, int channels, double seconds) {
        const QString base =
            QDir(dir_.path()).filePath(QStringLiteral("tone_%1_%2_%3").arg(rate).arg(channels).arg(seconds));
        const QString mp3 = base + QStringLiteral(".mp3");
        QString error;
        if (!QFile::exists(mp3))
            vantri::test::write_tone_mp3(
                mp3,
                vantri::test::Tone{
                    .ms = int(std::lround(seconds * 1000)), .rate = rate, .channels = channels, .kbps = 128},
                &error);
        return mp3;
    }

private slots:
    void decodes_the_whole_file_at_its_own_rate_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("24 kHz mono (Edge)") << 24000 << 1;
        QTest::newRow("44.1 kHz mono (ElevenLabs)") << 44100 << 1;
        QTest::newRow("44.1 kHz stereo") << 44100 << 2;
    }
    void decodes_the_whole_file_at_its_own_rate() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        const QString mp3 = tone_mp3(rate, channels, 1.5);
        Mp3Decoder decoder;
        QVERIFY2(decoder.open(mp3), qPrintable(decoder.error_text()));
        QCOMPARE(decoder.sample_rate(), rate);
        QCOMPARE(decoder.channels(), channels);
        std::vector<float> all;
        while (!decoder.at_end())
            QVERIFY2(decoder.read(all, 1000), qPrintable(decoder.error_text()));
        // All of the tone, give or take the encoder's padding (at most two frames of 1152).
        const auto frames = qint64(all.size()) / channels;
        QVERIFY2(frames >= qint64(rate * 1.5) && frames <= qint64(rate * 1.5) + 2 * 1152 + 1152,
                 qPrintable(QString::number(frames)));
        // The tone itself, at its level, from the middle of the file.
        const auto middle = all.size() / 2;
        QVERIFY(std::abs(rms(all, middle - 4800, middle + 4800) - 0.5 / std::sqrt(2.0)) < 0.02);

        // From the first sample again: the same samples.
        QVERIFY(decoder.rewind());
        std::vector<float> again;
        while (!decoder.at_end())
            QVERIFY(decoder.read(again, 777));
        QCOMPARE(again.size(), all.size());
        QVERIFY(again == all);
    }

    void file_without_audio_is_refused_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("reason");
        QTest::newRow("text") << QByteArray("Not audio, only words.\n") << true
                              << QStringLiteral("no MPEG audio in the file");
        QTest::newRow("binary noise")
            << QByteArray(4096, '\x5a') << true << QStringLiteral("no MPEG audio in the file");
        QTest::newRow("empty") << QByteArray() << true << QStringLiteral("the file is empty");
        QTest::newRow("missing") << QByteArray() << false << QStringLiteral("No such file or directory");
    }
    void file_without_audio_is_refused() {
        QFETCH(QByteArray, content);
        QFETCH(bool, exists);
        QFETCH(QString, reason);
        const QString path = QDir(dir_.path()).filePath(QStringLiteral("bad.mp3"));
        QFile::remove(path);
        if (exists) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        Mp3Decoder decoder;
        QVERIFY(!decoder.open(path));
        QCOMPARE(decoder.error_text(), reason);
        QVERIFY(decoder.at_end());
        std::vector<float> out;
        decoder.read(out, 100);
        QVERIFY(out.empty());
    }

    void cut_file_plays_what_it_holds() {
        // A reply broken off in the middle: the frames that arrived are sound.
        const QString whole = tone_mp3(24000, 1, 1.5);
        QFile in(whole);
        QVERIFY(in.open(QIODevice::ReadOnly));
        const QByteArray bytes = in.readAll();
        const QString cut = QDir(dir_.path()).filePath(QStringLiteral("cut.mp3"));
        QFile out(cut);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes.left(bytes.size() / 2 + 17));
        out.close();
        Mp3Decoder decoder;
        QVERIFY2(decoder.open(cut), qPrintable(decoder.error_text()));
        std::vector<float> all;
        while (!decoder.at_end())
            QVERIFY2(decoder.read(all, 1000), qPrintable(decoder.error_text()));
        QVERIFY2(all.size() > 24000 * 0.6 && all.size() < 24000 * 0.9,
                 qPrintable(QString::number(all.size())));
    }

    void resampling_keeps_length_and_tone_data() {
        QTest::addColumn<int>("in_rate");
        QTest::addColumn<int>("out_rate");
        QTest::addColumn<int>("in_channels");
        QTest::addColumn<int>("out_channels");
        QTest::newRow("24 to 48 kHz, mono to stereo") << 24000 << 48000 << 1 << 2;
        QTest::newRow("24 to 44.1 kHz") << 24000 << 44100 << 1 << 1;
        QTest::newRow("44.1 to 48 kHz, stereo") << 44100 << 48000 << 2 << 2;
        QTest::newRow("44.1 to 24 kHz, stereo to mono") << 44100 << 24000 << 2 << 1;
        QTest::newRow("same rate, mono to stereo") << 48000 << 48000 << 1 << 2;
    }
    void resampling_keeps_length_and_tone() {
        QFETCH(int, in_rate);
        QFETCH(int, out_rate);
        QFETCH(int, in_channels);
        QFETCH(int, out_channels);
        constexpr double SECONDS = 1.0;
        const std::vector<float> in = sine(in_rate, in_channels, 1000.0, SECONDS);
        const std::vector<float> out = resample(in, in_rate, in_channels, out_rate, out_channels);
        // Exactly as long: nothing delayed, nothing cut at the end.
        const auto in_frames = qint64(in.size()) / in_channels;
        QCOMPARE(qint64(out.size()) / out_channels, (in_frames * out_rate + in_rate - 1) / in_rate);
        QCOMPARE(out.size() % std::size_t(out_channels), std::size_t(0));
        // The same tone on every channel, clean: far below any audible error.
        for (int c = 0; c < out_channels; ++c)
            QVERIFY2(error_db(out, out_rate, out_channels, c, 1000.0, 0.5f) < -60.0,
                     qPrintable(QString::number(error_db(out, out_rate, out_channels, c, 1000.0, 0.5f))));
    }

    void resampling_down_leaves_out_what_the_lower_rate_cannot_hold() {
        // 15 kHz played at 24 kHz would fold back to 9 kHz: it must be filtered out instead.
        const std::vector<float> in = sine(44100, 1, 15000.0, 0.5);
        const std::vector<float> out = resample(in, 44100, 1, 24000, 1);
        const double level = rms(out, out.size() / 10, out.size() * 9 / 10);
        QVERIFY2(20.0 * std::log10(level / (0.5 / std::sqrt(2.0))) < -50.0,
                 qPrintable(QString::number(level)));
    }

    void resampling_in_any_pieces_gives_the_same() {
        const std::vector<float> in = sine(24000, 1, 440.0, 0.3);
        const std::vector<float> whole = resample(in, 24000, 1, 44100, 2, in.size());
        const std::vector<float> bits = resample(in, 24000, 1, 44100, 2, 7);
        QCOMPARE(bits.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i)
            QVERIFY(std::abs(bits[i] - whole[i]) < 1e-6f);
    }
};

QTEST_GUILESS_MAIN(TestAudioDecoding)
#include "test_audio_decoding.moc"

#pragma once

// Walks an MP3 byte stream frame by frame (MPEG-1/2/2.5 Layer III headers), so tests can tell a
// real MP3 from bytes that merely start like one.

#include <QByteArray>
#include <QString>

namespace vantri::standin::test {

struct Mp3Scan {
    bool ok = false;
    QString problem;
    int frames = 0;
    int sample_rate = 0; // of the first frame
    int kbps = 0;        // of the first frame
    bool mono = false;
};

inline Mp3Scan scan_mp3(const QByteArray& data) {
    static const int bitrates_v1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int bitrates_v2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int rates_v1[4] = {44100, 48000, 32000, 0};
    Mp3Scan scan;
    qsizetype at = 0;
    // An ID3v2 tag may come first.
    if (data.startsWith("ID3") && data.size() >= 10) {
        const auto b = [&data](int i) {
            return static_cast<quint8>(data[i]);
        };
        at = 10 + ((b(6) << 21) | (b(7) << 14) | (b(8) << 7) | b(9));
    }
    while (at + 4 <= data.size()) {
        const auto b0 = static_cast<quint8>(data[at]);
        const auto b1 = static_cast<quint8>(data[at + 1]);
        const auto b2 = static_cast<quint8>(data[at + 2]);
        const auto b3 = static_cast<quint8>(data[at + 3]);
        if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) {
            scan.problem = QStringLiteral("no frame sync at byte %1").arg(at);
            return scan;
        }
        const int version = (b1 >> 3) & 0x03; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
        const int layer = (b1 >> 1) & 0x03;   // 1: Layer III
        if (version == 1 || layer != 1) {
            scan.problem = QStringLiteral("not an MPEG Layer III frame at byte %1").arg(at);
            return scan;
        }
        const int bitrate_index = (b2 >> 4) & 0x0F;
        const int rate_index = (b2 >> 2) & 0x03;
        const int padding = (b2 >> 1) & 0x01;
        const int kbps = version == 3 ? bitrates_v1[bitrate_index] : bitrates_v2[bitrate_index];
        int rate = rates_v1[rate_index];
        if (version == 2)
            rate /= 2;
        else if (version == 0)
            rate /= 4;
        if (kbps == 0 || rate == 0) {
            scan.problem = QStringLiteral("bad bit rate or sample rate at byte %1").arg(at);
            return scan;
        }
        const int length = (version == 3 ? 144000 : 72000) * kbps / rate + padding;
        if (scan.frames == 0) {
            scan.sample_rate = rate;
            scan.kbps = kbps;
            scan.mono = ((b3 >> 6) & 0x03) == 3;
        }
        ++scan.frames;
        at += length;
    }
    // The last frame may be cut short by the encoder's flush; anything else is an error.
    if (at < data.size() && data.size() - at >= 4) {
        scan.problem = QStringLiteral("trailing bytes after the last frame");
        return scan;
    }
    scan.ok = scan.frames > 0;
    if (!scan.ok)
        scan.problem = QStringLiteral("no frames");
    return scan;
}

} // namespace vantri::standin::test

#include "platform/edge/edge_frames.h"

#include <QTest>

using namespace vantri::edge;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(AudioFrame::Kind)

namespace {

QByteArray binary_frame(const QByteArray& headers, const QByteArray& payload) {
    QByteArray frame;
    frame.append(char(headers.size() >> 8)).append(char(headers.size() & 0xFF));
    return frame + headers + payload;
}

const QByteArray AUDIO_HEADERS = "X-RequestId:0123456789abcdef0123456789abcdef\r\nContent-Type:audio/mpeg\r\n"
                                 "X-StreamId:fedcba9876543210fedcba9876543210\r\nPath:audio\r\n";

} // namespace

class TestEdgeFrames : public QObject {
    Q_OBJECT
private slots:
    void timestamp_data();
    void timestamp();
    void speech_config();
    void ssml();
    void text_frames_data();
    void text_frames();
    void audio_frames_data();
    void audio_frames();
};

void TestEdgeFrames::timestamp_data() {
    QTest::addColumn<qint64>("unix_seconds");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("2023-11-14") << qint64(1700000000)
                                << QByteArray(
                                       "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)");
    QTest::newRow("single-digit day")
        << qint64(1709600645) << QByteArray("Tue Mar 05 2024 01:04:05 GMT+0000 (Coordinated Universal Time)");
}

void TestEdgeFrames::timestamp() {
    QFETCH(qint64, unix_seconds);
    QFETCH(QByteArray, expected);
    QCOMPARE(frame_timestamp(QDateTime::fromSecsSinceEpoch(unix_seconds, Qt::UTC)), expected);
    // A local-time value gives the same UTC text.
    QCOMPARE(frame_timestamp(QDateTime::fromSecsSinceEpoch(unix_seconds)), expected);
}

void TestEdgeFrames::speech_config() {
    const QByteArray ts = "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)";
    QCOMPARE(speech_config_frame(ts),
             QByteArray("X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)\r\n"
                        "Content-Type:application/json; charset=utf-8\r\n"
                        "Path:speech.config\r\n\r\n"
                        "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{"
                        "\"sentenceBoundaryEnabled\":\"false\",\"wordBoundaryEnabled\":\"true\"},"
                        "\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}}\r\n"));
}

void TestEdgeFrames::ssml() {
    const QByteArray document =
        ssml_document(u"Microsoft Server Speech Text to Speech Voice (en-US, BrianMultilingualNeural)"_s,
                      u"-20%"_s, "Fish &amp; chips");
    QCOMPARE(
        document,
        QByteArray(
            "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
            "<voice name='Microsoft Server Speech Text to Speech Voice (en-US, BrianMultilingualNeural)'>"
            "<prosody pitch='+0Hz' rate='-20%' volume='+0%'>Fish &amp; chips</prosody></voice></speak>"));
    const QByteArray ts = "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)";
    QCOMPARE(ssml_frame("0123456789abcdef0123456789abcdef", ts, document),
             QByteArray("X-RequestId:0123456789abcdef0123456789abcdef\r\n"
                        "Content-Type:application/ssml+xml\r\n"
                        "X-Timestamp:Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated Universal Time)Z\r\n"
                        "Path:ssml\r\n\r\n") +
                 document);
    // A voice name cannot break out of its attribute.
    QVERIFY(ssml_document(u"a'b"_s, u"+0%"_s, "x").contains("name='a&apos;b'"));
}

void TestEdgeFrames::text_frames_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("turn.end") << QByteArray(
                                     "X-RequestId:abc\r\nContent-Type:application/json; charset=utf-8\r\n"
                                     "Path:turn.end\r\n\r\n{}")
                              << true << QByteArray("turn.end") << QByteArray("{}");
    QTest::newRow("values trimmed, any case") << QByteArray("path: turn.start \r\n\r\n{\"a\":1}") << true
                                              << QByteArray("turn.start") << QByteArray("{\"a\":1}");
    QTest::newRow("colon in value") << QByteArray("X-Timestamp:2023-11-14T22:13:20Z\r\nPath:response\r\n\r\n")
                                    << true << QByteArray("response") << QByteArray();
    QTest::newRow("no empty line") << QByteArray("Path:turn.end\r\n{}") << false << QByteArray()
                                   << QByteArray();
    QTest::newRow("line without colon")
        << QByteArray("Path turn.end\r\n\r\n{}") << false << QByteArray() << QByteArray();
    QTest::newRow("only blanks before the colon")
        << QByteArray("Path:turn.end\r\n :x\r\n\r\n{}") << false << QByteArray() << QByteArray();
}

void TestEdgeFrames::text_frames() {
    QFETCH(QByteArray, frame);
    QFETCH(bool, valid);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    const auto parsed = parse_text_frame(frame);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QCOMPARE(parsed->header("Path"), path);
    QCOMPARE(parsed->body, body);
}

void TestEdgeFrames::audio_frames_data() {
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<AudioFrame::Kind>("kind");
    QTest::addColumn<QByteArray>("audio");
    using K = AudioFrame::Kind;
    const QByteArray mp3("\xff\xf3\x44\xc4\x00\x01\x02", 7);
    QTest::newRow("audio") << binary_frame(AUDIO_HEADERS, mp3) << K::Audio << mp3;
    QTest::newRow("length is big-endian")
        << binary_frame(AUDIO_HEADERS + QByteArray(300, 'x').prepend("X-Pad:") + "\r\n", mp3) << K::Audio
        << mp3;
    QTest::newRow("payload starting with CRLF kept whole")
        << binary_frame(AUDIO_HEADERS, "\r\n" + mp3) << K::Audio << QByteArray("\r\n" + mp3);
    QTest::newRow("end of stream") << binary_frame("X-RequestId:abc\r\nPath:audio\r\n", {}) << K::EndOfStream
                                   << QByteArray();
    QTest::newRow("empty") << QByteArray() << K::Malformed << QByteArray();
    QTest::newRow("one byte") << QByteArray(1, '\0') << K::Malformed << QByteArray();
    QTest::newRow("length beyond frame")
        << (QByteArray("\x00\x90", 2) + AUDIO_HEADERS) << K::Malformed << QByteArray();
    QTest::newRow("path not audio") << binary_frame("Content-Type:audio/mpeg\r\nPath:video\r\n", mp3)
                                    << K::Malformed << QByteArray();
    QTest::newRow("no path") << binary_frame("Content-Type:audio/mpeg\r\n", mp3) << K::Malformed
                             << QByteArray();
    QTest::newRow("other content type")
        << binary_frame("Content-Type:audio/ogg\r\nPath:audio\r\n", mp3) << K::Malformed << QByteArray();
    QTest::newRow("data without content type")
        << binary_frame("Path:audio\r\n", mp3) << K::Malformed << QByteArray();
    QTest::newRow("mpeg without data") << binary_frame(AUDIO_HEADERS, {}) << K::Malformed << QByteArray();
    QTest::newRow("header line without colon")
        << binary_frame("Path audio\r\n", mp3) << K::Malformed << QByteArray();
}

void TestEdgeFrames::audio_frames() {
    QFETCH(QByteArray, frame);
    QFETCH(AudioFrame::Kind, kind);
    QFETCH(QByteArray, audio);
    const AudioFrame parsed = parse_audio_frame(frame);
    QCOMPARE(parsed.kind, kind);
    QCOMPARE(parsed.audio, audio);
    QCOMPARE(parsed.problem.isEmpty(), kind != AudioFrame::Kind::Malformed);
}

QTEST_APPLESS_MAIN(TestEdgeFrames)
#include "tst_edge_frames.moc"

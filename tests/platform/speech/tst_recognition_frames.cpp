#include "platform/speech/audio_backlog.h"
#include "platform/speech/pcm_converter.h"
#include "platform/speech/recognition_frames.h"
#include "platform/speech/service_messages.h"
#include "platform/speech/speech_constants.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <numbers>

using namespace vantri::speech;

namespace {

QList<QByteArray> header_lines(const QByteArray& block) {
    QList<QByteArray> lines = block.split('\n');
    for (QByteArray& line : lines)
        line = line.trimmed();
    lines.removeAll(QByteArray());
    return lines;
}

// A sine tone in an audio format Qt can give, interleaved channels.
QByteArray tone(const QAudioFormat& format, double hz, int frames, double amplitude) {
    QByteArray out;
    for (int i = 0; i < frames; ++i) {
        const double value = amplitude * std::sin(2 * std::numbers::pi * hz * i / format.sampleRate());
        for (int c = 0; c < format.channelCount(); ++c) {
            switch (format.sampleFormat()) {
            case QAudioFormat::UInt8:
                out.append(char(quint8(std::lround(value * 127 + 128))));
                break;
            case QAudioFormat::Int16: {
                const qint16 s = qint16(std::lround(value * 32767));
                out.append(reinterpret_cast<const char*>(&s), 2);
                break;
            }
            case QAudioFormat::Int32: {
                const qint32 s = qint32(std::lround(value * 2147483647.0));
                out.append(reinterpret_cast<const char*>(&s), 4);
                break;
            }
            case QAudioFormat::Float: {
                const float s = float(value);
                out.append(reinterpret_cast<const char*>(&s), 4);
                break;
            }
            default:
                break;
            }
        }
    }
    return out;
}

QAudioFormat format_of(int rate, int channels, QAudioFormat::SampleFormat sample) {
    QAudioFormat f;
    f.setSampleRate(rate);
    f.setChannelCount(channels);
    f.setSampleFormat(sample);
    return f;
}

} // namespace

class TestRecognitionFrames : public QObject {
    Q_OBJECT
private slots:
    void ids_are_32_upper_hex_digits_and_fresh() {
        const QByteArray a = new_id();
        QVERIFY(
            QRegularExpression(QStringLiteral("^[0-9A-F]{32}$")).match(QString::fromLatin1(a)).hasMatch());
        QVERIFY(new_id() != a);
    }

    void timestamps_are_utc_with_milliseconds() {
        const QDateTime t(QDate(2026, 12, 20), QTime(21, 27, 43, 602), Qt::UTC);
        QCOMPARE(timestamp(t), QByteArray("2026-12-20T21:27:43.602Z"));
        QCOMPARE(timestamp(t.toOffsetFromUtc(3600)), QByteArray("2026-12-20T21:27:43.602Z"));
    }

    void a_text_message_has_its_header_lines_an_empty_line_and_the_body() {
        const QByteArray m =
            text_message("speech.config", "ABC", "2026-12-20T21:27:43.602Z", "application/json", "{}");
        QCOMPARE(m, QByteArray(
                        "Path: speech.config\r\nX-RequestId: ABC\r\nX-Timestamp: 2026-12-20T21:27:43.602Z\r\n"
                        "Content-Type: application/json\r\n\r\n{}"));
    }

    void an_audio_message_is_length_prefixed_headers_then_the_payload_data() {
        QTest::addColumn<bool>("wav");
        QTest::addColumn<int>("header_length");
        // As the service's own client sends them: 99 bytes of headers for audio, 126 for the WAV header.
        QTest::newRow("audio") << false << 99;
        QTest::newRow("WAV header") << true << 126;
    }
    void an_audio_message_is_length_prefixed_headers_then_the_payload() {
        QFETCH(bool, wav);
        QFETCH(int, header_length);
        const QByteArray id = new_id();
        const QByteArray payload(3200, 'x');
        const QByteArray m = audio_message(id, "2026-12-20T21:27:43.602Z", payload, wav);
        const int n = qFromBigEndian<quint16>(m.constData());
        QCOMPARE(n, header_length);
        const QByteArray header = m.mid(2, n);
        QVERIFY(header.endsWith("\r\n"));
        QVERIFY(!header.contains("\r\n\r\n"));
        QList<QByteArray> expected{"Path: audio", "X-RequestId: " + id,
                                   "X-Timestamp: 2026-12-20T21:27:43.602Z"};
        if (wav)
            expected << "Content-Type: audio/x-wav";
        QCOMPARE(header_lines(header), expected);
        QCOMPARE(m.mid(2 + n), payload);
        // The end of the stream: headers and nothing after them.
        QCOMPARE(audio_message(id, "2026-12-20T21:27:43.602Z", {}).size(), 2 + 99);
    }

    void the_wav_header_describes_16_khz_16_bit_mono_pcm_of_no_length() {
        const QByteArray h = wav_header();
        QCOMPARE(h.size(), 44);
        QCOMPARE(h.left(4), QByteArray("RIFF"));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 4), 0u);
        QCOMPARE(h.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 16), 16u);
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 20), quint16(1));
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 22), quint16(1));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 24), 16000u);
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 28), 32000u);
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 32), quint16(2));
        QCOMPARE(qFromLittleEndian<quint16>(h.constData() + 34), quint16(16));
        QCOMPARE(h.mid(36, 4), QByteArray("data"));
        QCOMPARE(qFromLittleEndian<quint32>(h.constData() + 40), 0u);
    }

    void the_context_names_the_language_and_the_config_our_client() {
        const QJsonObject context =
            QJsonDocument::fromJson(speech_context_body(QStringLiteral("en-US"))).object();
        QCOMPARE(context.value(QStringLiteral("phraseDetection"))
                     .toObject()
                     .value(QStringLiteral("language"))
                     .toString(),
                 QStringLiteral("en-US"));
        QVERIFY(context.value(QStringLiteral("phraseOutput")).isObject());
        const QJsonObject config = QJsonDocument::fromJson(speech_config_body()).object();
        const QJsonObject system =
            config.value(QStringLiteral("context")).toObject().value(QStringLiteral("system")).toObject();
        QCOMPARE(system.value(QStringLiteral("name")).toString(), QStringLiteral("Vantri"));
        QVERIFY(!system.value(QStringLiteral("version")).toString().isEmpty());
        QVERIFY(config.value(QStringLiteral("context")).toObject().value(QStringLiteral("os")).isObject());
    }

    void service_messages_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("usual") << QByteArray(
                                      "X-RequestId: ABC\r\nContent-Type: application/json; charset=utf-8\r\n"
                                      "Path: speech.phrase\r\n\r\n{\"a\":1}")
                               << true << QByteArray("speech.phrase") << QByteArray("{\"a\":1}");
        QTest::newRow("names in any case, path lower-cased")
            << QByteArray("x-requestid:ABC\r\npath: Speech.Hypothesis\r\n\r\n{}") << true
            << QByteArray("speech.hypothesis") << QByteArray("{}");
        QTest::newRow("body ends at a second empty line")
            << QByteArray("Path: turn.end\r\nX-RequestId: A\r\n\r\n{}\r\n\r\ntrailing") << true
            << QByteArray("turn.end") << QByteArray("{}");
        QTest::newRow("empty body") << QByteArray("Path: turn.end\r\nX-RequestId: A\r\n\r\n") << true
                                    << QByteArray("turn.end") << QByteArray();
        QTest::newRow("no empty line")
            << QByteArray("Path: turn.end\r\nX-RequestId: A\r\n{}") << false << QByteArray() << QByteArray();
        QTest::newRow("no path") << QByteArray("X-RequestId: A\r\n\r\n{}") << false << QByteArray()
                                 << QByteArray();
        QTest::newRow("no request id")
            << QByteArray("Path: turn.end\r\n\r\n{}") << false << QByteArray() << QByteArray();
        QTest::newRow("a line without a colon")
            << QByteArray("Path: turn.end\r\nX-RequestId: A\r\nbroken\r\n\r\n{}") << false << QByteArray()
            << QByteArray();
    }
    void service_messages() {
        QFETCH(QByteArray, message);
        QFETCH(bool, valid);
        QFETCH(QByteArray, path);
        QFETCH(QByteArray, body);
        const auto parsed = parse_service_message(message);
        QCOMPARE(parsed.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(parsed->path, path);
        QCOMPARE(parsed->body, body);
    }

    void phrases_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<qint64>("duration");
        QTest::newRow("success")
            << QByteArray(
                   R"({"RecognitionStatus":"Success","DisplayText":"Hi.","Offset":5000000,"Duration":13000000})")
            << true << int(RecognitionStatus::Success) << "Hi." << qint64(5000000) << qint64(13000000);
        QTest::newRow("status as a number")
            << QByteArray(R"({"RecognitionStatus":6,"Offset":0,"Duration":0})") << true
            << int(RecognitionStatus::TooManyRequests) << "" << qint64(0) << qint64(0);
        QTest::newRow("no match without text")
            << QByteArray(R"({"RecognitionStatus":"NoMatch","Offset":1,"Duration":2})") << true
            << int(RecognitionStatus::NoMatch) << "" << qint64(1) << qint64(2);
        QTest::newRow("unknown members are ignored")
            << QByteArray(
                   R"({"RecognitionStatus":"Success","DisplayText":"x","Offset":1,"Duration":2,"Channel":0,"PrimaryLanguage":{}})")
            << true << int(RecognitionStatus::Success) << "x" << qint64(1) << qint64(2);
        QTest::newRow("every status by name: Forbidden")
            << QByteArray(R"({"RecognitionStatus":"Forbidden"})") << true << int(RecognitionStatus::Forbidden)
            << "" << qint64(0) << qint64(0);
        QTest::newRow("unknown status")
            << QByteArray(R"({"RecognitionStatus":"Maybe"})") << false << 0 << "" << qint64(0) << qint64(0);
        QTest::newRow("number out of range")
            << QByteArray(R"({"RecognitionStatus":9})") << false << 0 << "" << qint64(0) << qint64(0);
        QTest::newRow("not JSON") << QByteArray("nope") << false << 0 << "" << qint64(0) << qint64(0);
        QTest::newRow("no status") << QByteArray(R"({"DisplayText":"x"})") << false << 0 << "" << qint64(0)
                                   << qint64(0);
        // Whatever a broken service writes for the ticks, they come as a count the offsets can take.
        QTest::newRow("ticks too large for 64 bits")
            << QByteArray(
                   R"({"RecognitionStatus":"Success","DisplayText":"x","Offset":1e300,"Duration":1e19})")
            << true << int(RecognitionStatus::Success) << "x" << (qint64(1) << 53) << (qint64(1) << 53);
        QTest::newRow("negative ticks")
            << QByteArray(
                   R"({"RecognitionStatus":"Success","DisplayText":"x","Offset":-5,"Duration":-1e300})")
            << true << int(RecognitionStatus::Success) << "x" << qint64(0) << qint64(0);
        QTest::newRow("fractions of ticks")
            << QByteArray(R"({"RecognitionStatus":"NoMatch","Offset":2.75,"Duration":0.5})") << true
            << int(RecognitionStatus::NoMatch) << "" << qint64(2) << qint64(0);
        QTest::newRow("ticks that are no number")
            << QByteArray(R"({"RecognitionStatus":"NoMatch","Offset":"5","Duration":null})") << true
            << int(RecognitionStatus::NoMatch) << "" << qint64(0) << qint64(0);
    }
    void phrases() {
        QFETCH(QByteArray, body);
        QFETCH(bool, valid);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(qint64, offset);
        QFETCH(qint64, duration);
        const auto phrase = parse_phrase(body);
        QCOMPARE(phrase.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(int(phrase->status), status);
        QCOMPARE(phrase->display_text, text);
        QCOMPARE(phrase->offset, offset);
        QCOMPARE(phrase->duration, duration);
    }

    // What the service's messages do to the turn in hand: the turn's second second of audio begins
    // at stream position 96000 (3 s), and 2 s of it were sent.
    void service_messages_against_the_turn_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("reason"); // -1: no result
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("offset"); // of the result, ticks since the stream began
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("phrase_end"); // stream position
        QTest::addColumn<int>("cancellation");  // -1: none
        const int nothing = int(ServiceOutcome::Kind::Nothing), phrase = int(ServiceOutcome::Kind::Phrase),
                  turn_end = int(ServiceOutcome::Kind::TurnEnd);
        const int speech = int(ResultReason::RecognizedSpeech), no_match = int(ResultReason::NoMatch);
        const auto message = [](const QByteArray& path, const QByteArray& body,
                                const QByteArray& id = "00000000000000000000000000000ABC") {
            return "X-RequestId: " + id + "\r\nPath: " + path + "\r\n\r\n" + body;
        };
        QTest::newRow("a phrase")
            << message(
                   "speech.phrase",
                   R"({"RecognitionStatus":"Success","DisplayText":"Hi.","Offset":5000000,"Duration":10000000})")
            << phrase << speech << "Hi." << qint64(35'000'000) << qint64(10'000'000) << qint64(96000 + 48000)
            << -1;
        QTest::newRow("the id in lower case")
            << message("speech.phrase", R"({"RecognitionStatus":"NoMatch","Offset":0,"Duration":1000000})",
                       "00000000000000000000000000000abc")
            << phrase << no_match << "" << qint64(30'000'000) << qint64(1'000'000) << qint64(96000 + 3200)
            << -1;
        QTest::newRow("another turn's phrase")
            << message("speech.phrase", R"({"RecognitionStatus":"Success","DisplayText":"x"})",
                       "00000000000000000000000000000ABD")
            << nothing << -1 << "" << qint64(0) << qint64(0) << qint64(0) << -1;
        QTest::newRow("another turn's end")
            << message("turn.end", "{}", "00000000000000000000000000000ABD") << nothing << -1 << ""
            << qint64(0) << qint64(0) << qint64(0) << -1;
        QTest::newRow("the turn's end")
            << message("turn.end", "") << turn_end << -1 << "" << qint64(0) << qint64(0) << qint64(0) << -1;
        QTest::newRow("a hypothesis")
            << message("speech.hypothesis", R"({"Text":"hi","Offset":0,"Duration":1})") << nothing << -1 << ""
            << qint64(0) << qint64(0) << qint64(0) << -1;
        QTest::newRow("an error phrase")
            << message("speech.phrase", R"({"RecognitionStatus":"Error"})") << phrase << -1 << "" << qint64(0)
            << qint64(0) << qint64(0) << int(CancellationErrorCode::ServiceError);
        QTest::newRow("the end of a dictation")
            << message("speech.phrase", R"({"RecognitionStatus":"EndOfDictation"})") << phrase << -1 << ""
            << qint64(0) << qint64(0) << qint64(0) << -1;
        // The service cannot have heard more than was sent: a phrase said to reach past it is kept
        // to it (the stream went on from there, and the audio kept for a replay with it).
        QTest::newRow("a phrase past the audio sent")
            << message(
                   "speech.phrase",
                   R"({"RecognitionStatus":"Success","DisplayText":"Far.","Offset":15000000,"Duration":10000000})")
            << phrase << speech << "Far." << qint64(45'000'000) << qint64(5'000'000) << qint64(96000 + 64000)
            << -1;
        QTest::newRow("a phrase beginning past the audio sent")
            << message(
                   "speech.phrase",
                   R"({"RecognitionStatus":"Success","DisplayText":"Later.","Offset":9e17,"Duration":9e17})")
            << phrase << speech << "Later." << qint64(50'000'000) << qint64(0) << qint64(96000 + 64000) << -1;
    }
    void service_messages_against_the_turn() {
        QFETCH(QByteArray, message);
        QFETCH(int, kind);
        QFETCH(int, reason);
        QFETCH(QString, text);
        QFETCH(qint64, offset);
        QFETCH(qint64, duration);
        QFETCH(qint64, phrase_end);
        QFETCH(int, cancellation);
        const TurnInHand turn{"00000000000000000000000000000ABC", 96000, 96000 + 64000};
        const ServiceOutcome outcome = read_service_message(message, turn);
        QCOMPARE(int(outcome.kind), kind);
        QCOMPARE(outcome.result.has_value(), reason >= 0);
        if (outcome.result) {
            QCOMPARE(int(outcome.result->reason), reason);
            QCOMPARE(outcome.result->text, text);
            QCOMPARE(outcome.result->offset, offset);
            QCOMPARE(outcome.result->duration, duration);
            QCOMPARE(outcome.phrase_end, phrase_end);
        }
        QCOMPARE(outcome.cancellation.has_value(), cancellation >= 0);
        if (outcome.cancellation) {
            QCOMPARE(int(outcome.cancellation->code), cancellation);
            QVERIFY(!outcome.cancellation->details.isEmpty());
        }
    }

    void ticks_are_100_ns() {
        QCOMPARE(bytes_to_ticks(CHUNK_BYTES), qint64(1'000'000)); // 100 ms
        QCOMPARE(bytes_to_ticks(2), qint64(625));
        QCOMPARE(ticks_to_bytes(10'000'000), qint64(BYTES_PER_SECOND));
        QCOMPARE(ticks_to_bytes(bytes_to_ticks(123456)), qint64(123456));
    }

    void conversion_to_16_khz_mono_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("sample");
        QTest::newRow("16 kHz mono 16-bit passes through") << 16000 << 1 << int(QAudioFormat::Int16);
        QTest::newRow("48 kHz stereo float") << 48000 << 2 << int(QAudioFormat::Float);
        QTest::newRow("44.1 kHz stereo 16-bit") << 44100 << 2 << int(QAudioFormat::Int16);
        QTest::newRow("8 kHz mono 8-bit") << 8000 << 1 << int(QAudioFormat::UInt8);
        QTest::newRow("22.05 kHz mono 32-bit") << 22050 << 1 << int(QAudioFormat::Int32);
        QTest::newRow("96 kHz six channels float") << 96000 << 6 << int(QAudioFormat::Float);
    }
    // One second of a 440 Hz tone comes out as one second at 16 kHz: the same pitch and level,
    // whatever the pieces it is fed in.
    void conversion_to_16_khz_mono() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, sample);
        const QAudioFormat format = format_of(rate, channels, QAudioFormat::SampleFormat(sample));
        PcmConverter converter(format);
        QCOMPARE(converter.passes_through(),
                 rate == 16000 && channels == 1 && sample == int(QAudioFormat::Int16));
        const QByteArray input = tone(format, 440, rate, 0.5);
        QByteArray out;
        // Odd-sized pieces, cutting frames in two.
        for (qsizetype at = 0; at < input.size(); at += 1001)
            out += converter.convert(input.mid(at, 1001));
        QVERIFY2(qAbs(out.size() / 2 - 16000) <= 2, qPrintable(QString::number(out.size() / 2)));
        int crossings = 0;
        double sum = 0;
        qint16 previous = 0;
        for (qsizetype i = 0; i < out.size() / 2; ++i) {
            const qint16 s = qFromLittleEndian<qint16>(out.constData() + 2 * i);
            if (i > 0 && (previous < 0) != (s < 0))
                ++crossings;
            previous = s;
            sum += double(s) * s;
        }
        QVERIFY2(qAbs(crossings - 880) <= 4, qPrintable(QString::number(crossings)));
        const double level = std::sqrt(sum / double(out.size() / 2)) / 32768.0;
        QVERIFY2(qAbs(level - 0.5 / std::sqrt(2.0)) < 0.03, qPrintable(QString::number(level)));
    }

    void the_backlog_keeps_positions_and_its_bound() {
        AudioBacklog backlog(10);
        backlog.append("abcdef");
        QCOMPARE(backlog.begin(), 0);
        QCOMPARE(backlog.end(), 6);
        QCOMPARE(backlog.read(2, 3), QByteArray("cde"));
        backlog.release_before(4);
        QCOMPARE(backlog.begin(), 4);
        QCOMPARE(backlog.read(4, 10), QByteArray("ef"));
        backlog.append("ghijklmnop"); // 12 held: the oldest two go
        QCOMPARE(backlog.begin(), 6);
        QCOMPARE(backlog.end(), 16);
        QCOMPARE(backlog.read(0, 3), QByteArray("ghi")); // before the start: from the start
        backlog.release_before(100);
        QCOMPARE(backlog.begin(), 16);
        QCOMPARE(backlog.read(16, 5), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestRecognitionFrames)
#include "tst_recognition_frames.moc"

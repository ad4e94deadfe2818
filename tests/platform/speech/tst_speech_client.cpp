#include "mic_feed.h"
#include "process_stats.h"
#include "scoped_env.h"
#include "speech_test_support.h"

#include "platform/speech/speech_constants.h"
#include "platform/speech/speech_recognizer.h"
#include "tools/standin/standin_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>
#include <QtEndian>

#include <cmath>

using namespace vantri;
using namespace vantri::test;
using speech::CancellationErrorCode;
using standin::SpeechFrame;

namespace {

constexpr int AUDIO_START_TIMEOUT_MS = 15000;
constexpr int PHRASE_TIMEOUT_MS = 20000;
constexpr int IDLE_TIMEOUT_MS = 10000;
// How far into the long sentence (over 3 s) a drop or a stop comes, after the stand-in hears it.
constexpr int MID_SENTENCE_MS = 800;
constexpr char KEY[] = "standin-azure-key-7c1f04b2d9e3";
// The most a recognition may add to the memory at its peak, whatever the service sends: a few of
// the longest messages the client takes (1 MB). A 50 MB or endless message held whole, or taken
// from the system as fast as it comes, would go far past it.
constexpr qint64 MEMORY_GROWTH_KB = 4 * 1024;

QByteArray key() {
    return QByteArray(standin::DEMO_AZURE_KEY);
}

// The RMS of PCM, full scale 1.0.
double rms(const QByteArray& pcm) {
    double sum = 0;
    const qsizetype n = pcm.size() / 2;
    for (qsizetype i = 0; i < n; ++i) {
        const double s = qFromLittleEndian<qint16>(pcm.constData() + 2 * i) / 32768.0;
        sum += s * s;
    }
    return n ? std::sqrt(sum / double(n)) : 0.0;
}

QList<QByteArray> upgrade_connection_ids(const QList<standin::RecordedRequest>& requests) {
    QList<QByteArray> ids;
    for (const auto& r : requests)
        ids << r.header("X-ConnectionId");
    return ids;
}

// The record of one TCP connection, in order.
QList<SpeechFrame> on_connection(const QList<SpeechFrame>& frames, quint64 connection) {
    return frames_with(frames, [connection](const SpeechFrame& f) { return f.connection == connection; });
}

// The record without the audio, for failure messages.
QString describe_frames(const QList<SpeechFrame>& frames) {
    QStringList lines;
    for (const SpeechFrame& f : frames)
        if (!(f.kind == SpeechFrame::Kind::Binary && f.content_type.isEmpty() && !f.body.isEmpty()))
            lines << QStringLiteral("%1 %2 %3 %4 %5 %6")
                         .arg(f.connection)
                         .arg(f.from_client ? QStringLiteral("->") : QStringLiteral("<-"))
                         .arg(QString::fromLatin1(f.path))
                         .arg(f.close_code)
                         .arg(QString::fromUtf8(f.note))
                         .arg(f.time_us / 1000 % 100000);
    return lines.join(QLatin1Char('\n'));
}

// When the client sent a message, by its X-Timestamp (ms since the epoch).
qint64 sent_at_ms(const SpeechFrame& f) {
    for (const auto& [name, value] : f.headers)
        if (name == "X-Timestamp")
            return QDateTime::fromString(QString::fromLatin1(value), Qt::ISODateWithMs).toMSecsSinceEpoch();
    return -1;
}

QList<quint64> connections_of(const QList<SpeechFrame>& frames) {
    QList<quint64> out;
    for (const SpeechFrame& f : frames)
        if (!out.contains(f.connection))
            out << f.connection;
    return out;
}

int source_outputs_of_this_process() {
    return microphone_streams(QCoreApplication::applicationPid());
}

// This process's resident memory at its peak (kB), since the peak was last set back to the present.
qint64 peak_memory_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

bool reset_peak_memory() {
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    return clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
}

} // namespace

class TestSpeechClient : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    std::unique_ptr<ScopedEnv> endpoint_;
    MicFeed mic_;
    QString sentence_wav_; // about three seconds of speech

    std::unique_ptr<speech::SpeechRecognizer> recognizer(EventLog& log,
                                                         const QString& key_text = QLatin1String(KEY)) {
        auto r = std::make_unique<speech::SpeechRecognizer>(
            speech::SpeechConfig::from_subscription(key_text, QStringLiteral("eastus")),
            speech::AudioConfig::from_default_microphone());
        log.attach(*r);
        return r;
    }

    // Starts recognition and waits until the microphone's audio reaches the stand-in.
    std::unique_ptr<speech::SpeechRecognizer> listening(EventLog& log) {
        auto r = recognizer(log);
        r->start_continuous_recognition_async();
        if (!log.wait_for_kind(QStringLiteral("session_started"), 10000) ||
            !wait_for_audio(server_.speech(), speech::CHUNK_BYTES, AUDIO_START_TIMEOUT_MS))
            return nullptr;
        return r;
    }

    void say(const QString& text) {
        QString error;
        QVERIFY2(mic_.say(text, &error), qPrintable(error));
    }

    // Stops, and waits until the stand-in too has seen every connection end (it records the close
    // on its own thread, after the client is done).
    void stop_and_wait(speech::SpeechRecognizer& r, EventLog& log) {
        r.stop_continuous_recognition_async();
        QVERIFY2(r.wait_until_idle(IDLE_TIMEOUT_MS), qPrintable(log.describe()));
        QVERIFY(server_.speech().wait_for(all_connections_ended, 10000));
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        endpoint_ =
            std::make_unique<ScopedEnv>("VANTRI_SPEECH_ENDPOINT", server_.speech_endpoint().toEncoded());
        QString error;
        sentence_wav_ = mic_.speech_file(
            QStringLiteral(
                "This sentence goes on for a while, so that the connection can drop in its middle."),
            &error);
        QVERIFY2(!sentence_wav_.isEmpty(), qPrintable(error));
        QVERIFY(MicFeed::duration_ms(sentence_wav_) > 3000);
    }

    void init() { server_.state().reset(); }
    // The stand-in records a connection's end on its own thread, after the client is done: a case
    // ends once every connection it opened has, so that nothing of it lands in the next one's record.
    void cleanup() { QVERIFY(server_.speech().wait_for(all_connections_ended, 10000)); }

    void phrases_of_each_stretch_of_speech_in_order_and_no_match_as_empty() {
        server_.speech().script_phrases({{"Success", QStringLiteral("First phrase.")},
                                         {"NoMatch", std::nullopt},
                                         {"Success", QStringLiteral("Third phrase.")}});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        say(QStringLiteral("Hello there, this is the first sentence."));
        QTest::qWait(900);
        say(QStringLiteral("Mumble."));
        QTest::qWait(900);
        say(QStringLiteral("And here comes the third one."));
        QVERIFY2(
            log.wait_for([&] { return log.count(QStringLiteral("recognized")) >= 3; }, PHRASE_TIMEOUT_MS),
            qPrintable(log.describe()));
        QCOMPARE(log.texts(),
                 (QStringList{QStringLiteral("First phrase."), QStringLiteral("Third phrase.")}));
        const QList<RaisedEvent> events = log.events();
        QList<RaisedEvent> recognized;
        for (const RaisedEvent& e : events)
            if (e.kind == QLatin1String("recognized"))
                recognized << e;
        QCOMPARE(recognized[1].recognized.result.reason, speech::ResultReason::NoMatch);
        QCOMPARE(recognized[1].recognized.result.text, QString());
        // Offsets grow, in ticks of the stream.
        QVERIFY(recognized[0].recognized.result.offset < recognized[2].recognized.result.offset);
        QVERIFY(recognized[0].recognized.result.duration > 5'000'000); // over half a second
        stop_and_wait(*r, log);
        QCOMPARE(log.kinds().first(), QStringLiteral("session_started"));
        QCOMPARE(log.kinds().last(), QStringLiteral("session_stopped"));
        QCOMPARE(log.count(QStringLiteral("canceled")), 0);
    }

    void without_a_script_it_says_what_it_heard() {
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        say(QStringLiteral("Just a few words."));
        QVERIFY2(log.wait_for([&] { return !log.texts().isEmpty(); }, PHRASE_TIMEOUT_MS),
                 qPrintable(log.describe()));
        QVERIFY2(QRegularExpression(QStringLiteral("^I heard \\d\\.\\d seconds of speech\\.$"))
                     .match(log.texts().first())
                     .hasMatch(),
                 qPrintable(log.texts().first()));
        stop_and_wait(*r, log);
    }

    // What goes over the wire, message by message, as the protocol wants it.
    void messages_keep_the_order_and_framing_of_the_protocol() {
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QVERIFY(wait_for_audio(server_.speech(), 5 * speech::CHUNK_BYTES, AUDIO_START_TIMEOUT_MS));
        stop_and_wait(*r, log);

        const QList<standin::RecordedRequest> upgrades = server_.requests(standin::Route::SpeechRecognition);
        QCOMPARE(upgrades.size(), 1);
        const standin::RecordedRequest& upgrade = upgrades.first();
        QCOMPARE(upgrade.status, 101);
        QCOMPARE(upgrade.path, QByteArray("/speech/recognition/conversation/cognitiveservices/v1"));
        QCOMPARE(upgrade.header("Ocp-Apim-Subscription-Key"), key());
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9A-F]{32}$"))
                    .match(QString::fromLatin1(upgrade.header("X-ConnectionId")))
                    .hasMatch());
        QUrlQuery query(QString::fromLatin1(upgrade.query));
        QCOMPARE(query.queryItemValue(QStringLiteral("language")), QStringLiteral("en-US"));
        QCOMPARE(query.queryItemValue(QStringLiteral("format")), QStringLiteral("simple"));
        QVERIFY2(!upgrade.query.contains(key()), "the key is never in the address");
        QCOMPARE(log.events().first().session_id, QString::fromLatin1(upgrade.header("X-ConnectionId")));

        const QList<SpeechFrame> sent =
            frames_with(server_.speech().frames(), [](const SpeechFrame& f) { return f.from_client; });
        QVERIFY(sent.size() >= 8);
        QCOMPARE(sent[0].path, QByteArray("speech.config"));
        QCOMPARE(sent[1].path, QByteArray("speech.context"));
        QCOMPARE(sent[1].request_id, sent[0].request_id);
        QCOMPARE(QJsonDocument::fromJson(sent[1].body)
                     .object()
                     .value(QStringLiteral("phraseDetection"))
                     .toObject()
                     .value(QStringLiteral("language"))
                     .toString(),
                 QStringLiteral("en-US"));
        QCOMPARE(sent[2].kind, SpeechFrame::Kind::Binary);
        QCOMPARE(sent[2].content_type, QByteArray("audio/x-wav"));
        QCOMPARE(sent[2].body.size(), 44);
        for (const SpeechFrame& f : sent)
            QVERIFY2(f.note.isEmpty(), f.note.constData());
        // 100 ms pieces, each under the turn's id; then the end of the stream and the close.
        const QList<SpeechFrame> audio = frames_with(sent, [](const SpeechFrame& f) {
            return f.kind == SpeechFrame::Kind::Binary && f.content_type.isEmpty();
        });
        QVERIFY(audio.size() >= 6);
        for (qsizetype i = 0; i + 2 < audio.size(); ++i) {
            QCOMPARE(audio[i].body.size(), speech::CHUNK_BYTES);
            QCOMPARE(audio[i].request_id, sent[0].request_id);
        }
        QVERIFY(audio.last().body.isEmpty());
        QCOMPARE(sent.last().kind, SpeechFrame::Kind::Close);
        QCOMPARE(sent.last().close_code, 1000);
        // The stand-in ended the turn before the close.
        const QList<SpeechFrame> answers =
            frames_with(server_.speech().frames(), [](const SpeechFrame& f) { return !f.from_client; });
        QCOMPARE(answers.first().path, QByteArray("turn.start"));
        QCOMPARE(answers.last().path, QByteArray("turn.end"));
    }

    // The service ends a turn after a long silence: telemetry under the finished turn's id, then a new
    // turn on the same connection under a new one; recognition goes on, offsets counted from the start.
    void a_new_turn_after_the_service_ends_one() {
        server_.speech().update_settings([](standin::SpeechSettings& s) { s.silence_turn_end_ms = 1500; });
        server_.speech().script_phrases({{"Success", QStringLiteral("In the second turn.")}});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QVERIFY(server_.speech().wait_for(
            [](const QList<SpeechFrame>& frames) {
                return frames_with(frames, [](const SpeechFrame& f) {
                           return f.from_client && f.path == "speech.context";
                       }).size() >= 2;
            },
            15000));
        say(QStringLiteral("Something said in the second turn."));
        QVERIFY2(log.wait_for([&] { return !log.texts().isEmpty(); }, PHRASE_TIMEOUT_MS),
                 qPrintable(log.describe()));
        stop_and_wait(*r, log);
        QCOMPARE(log.texts(), QStringList{QStringLiteral("In the second turn.")});
        const QList<SpeechFrame> sent =
            frames_with(server_.speech().frames(), [](const SpeechFrame& f) { return f.from_client; });
        const QList<SpeechFrame> contexts =
            frames_with(sent, [](const SpeechFrame& f) { return f.path == "speech.context"; });
        const QList<SpeechFrame> telemetry =
            frames_with(sent, [](const SpeechFrame& f) { return f.path == "telemetry"; });
        QVERIFY(contexts.size() >= 2);
        QVERIFY(contexts[1].request_id != contexts[0].request_id);
        QVERIFY(!telemetry.isEmpty());
        QCOMPARE(telemetry.first().request_id, contexts[0].request_id);
        QCOMPARE(frames_with(sent, [](const SpeechFrame& f) { return f.path == "speech.config"; }).size(), 1);
        QCOMPARE(server_.requests(standin::Route::SpeechRecognition).size(), 1);
        for (const SpeechFrame& f : server_.speech().frames())
            QVERIFY2(f.note.isEmpty() || f.note.contains("finished turn"), f.note.constData());
        // The phrase's offset counts from the start of recognition, past the first turn's silence.
        for (const RaisedEvent& e : log.events())
            if (e.kind == QLatin1String("recognized") && !e.recognized.result.text.isEmpty())
                QVERIFY(e.recognized.result.offset > 15'000'000);
    }

    // A connection that goes in the middle of a sentence is opened again under the same id, and the
    // audio since the last phrase is sent again: the sentence is recognized whole, once.
    void a_reconnect_in_the_middle_of_a_sentence_loses_no_phrase_data() {
        QTest::addColumn<bool>("drop");
        QTest::addColumn<int>("code");
        QTest::newRow("dropped without a close frame") << true << 0;
        QTest::newRow("close 1000") << false << 1000;
        QTest::newRow("close 1001") << false << 1001;
        QTest::newRow("close 1011") << false << 1011;
    }
    void a_reconnect_in_the_middle_of_a_sentence_loses_no_phrase() {
        QFETCH(bool, drop);
        QFETCH(int, code);
        server_.speech().script_phrases(
            {{"Success", QStringLiteral("Before.")}, {"Success", QStringLiteral("The whole sentence.")}});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        say(QStringLiteral("A phrase before."));
        QVERIFY2(log.wait_for([&] { return log.texts().size() >= 1; }, PHRASE_TIMEOUT_MS),
                 qPrintable(log.describe()));
        QVERIFY(mic_.start(sentence_wav_));
        // Well inside the sentence, however loaded the machine: once the stand-in hears it.
        QVERIFY(wait_for_standin(server_.speech(), "speech.startDetected", 2, 10000));
        QTest::qWait(MID_SENTENCE_MS);
        standin::CloseNow close;
        close.drop = drop;
        close.code = code;
        close.reason = "going away for a moment";
        server_.speech_close_now(close);
        QString error;
        QVERIFY2(mic_.wait_until_played(30000, &error), qPrintable(error));
        QVERIFY2(log.wait_for([&] { return log.texts().size() >= 2; }, PHRASE_TIMEOUT_MS),
                 qPrintable(log.describe()));
        stop_and_wait(*r, log);
        QCOMPARE(log.texts(),
                 (QStringList{QStringLiteral("Before."), QStringLiteral("The whole sentence.")}));
        QCOMPARE(log.count(QStringLiteral("session_started")), 1);
        QCOMPARE(log.count(QStringLiteral("canceled")), 0);

        // Two connections under one connection id, each opened with config, context and header.
        const QList<standin::RecordedRequest> upgrades = server_.requests(standin::Route::SpeechRecognition);
        QCOMPARE(upgrades.size(), 2);
        QCOMPARE(upgrades[1].header("X-ConnectionId"), upgrades[0].header("X-ConnectionId"));
        const QList<SpeechFrame> frames = server_.speech().frames();
        const QList<quint64> connections = connections_of(frames);
        QVERIFY2(connections.size() == 2, qPrintable(describe_frames(frames)));
        const QList<SpeechFrame> second = frames_with(on_connection(frames, connections[1]),
                                                      [](const SpeechFrame& f) { return f.from_client; });
        QCOMPARE(second[0].path, QByteArray("speech.config"));
        QCOMPARE(second[1].path, QByteArray("speech.context"));
        QCOMPARE(second[2].content_type, QByteArray("audio/x-wav"));
        QVERIFY(second[0].request_id != frames.first().request_id);
        // The sentence's phrase came on the second connection and covers what was said before the drop:
        // nearly the whole sentence.
        const QList<SpeechFrame> phrases =
            frames_with(on_connection(frames, connections[1]),
                        [](const SpeechFrame& f) { return f.path == "speech.phrase"; });
        QVERIFY(!phrases.isEmpty());
        const qint64 duration_ms = qint64(QJsonDocument::fromJson(phrases.first().body)
                                              .object()
                                              .value(QStringLiteral("Duration"))
                                              .toDouble()) /
                                   10000;
        QVERIFY2(duration_ms > MicFeed::duration_ms(sentence_wav_) * 8 / 10,
                 qPrintable(QStringLiteral("the phrase lasts %1 ms of a %2 ms sentence")
                                .arg(duration_ms)
                                .arg(MicFeed::duration_ms(sentence_wav_))));
    }

    void the_connection_time_limit_is_crossed_without_losing_speech() {
        // The service closes every connection after the limit; here two seconds.
        ScopedEnv limited("VANTRI_SPEECH_ENDPOINT",
                          server_.speech_endpoint().toEncoded() + "?maxConnectionDurationSecs=2");
        server_.speech().script_phrases({{"Success", QStringLiteral("The whole sentence.")}});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QString error;
        QVERIFY2(mic_.play(sentence_wav_, &error), qPrintable(error));
        QVERIFY2(log.wait_for([&] { return log.texts().size() >= 1; }, PHRASE_TIMEOUT_MS),
                 qPrintable(log.describe()));
        stop_and_wait(*r, log);
        QCOMPARE(log.texts(), QStringList{QStringLiteral("The whole sentence.")});
        QVERIFY(server_.requests(standin::Route::SpeechRecognition).size() >= 2);
        QCOMPARE(log.count(QStringLiteral("canceled")), 0);
    }

    // After a reconnect the kept audio goes out at once up to 5 s, then at most twice real time.
    void a_long_replay_is_paced() {
        // The first connection answers nothing: no phrase, so all the audio is kept.
        standin::ConnectionScript silent;
        silent.silent = true;
        server_.speech().script_connections({silent});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QVERIFY(wait_for_audio(server_.speech(), 8 * speech::BYTES_PER_SECOND, 20000));
        standin::CloseNow close;
        close.code = 1011;
        server_.speech_close_now(close);
        QVERIFY(server_.speech().wait_for(
            [](const QList<SpeechFrame>& frames) {
                return connections_of(frames).size() >= 2 &&
                       pcm_bytes(on_connection(frames, connections_of(frames)[1])) >=
                           9 * speech::BYTES_PER_SECOND;
            },
            20000));
        // What the stop sends (everything taken, at once) is not paced: only what went before it counts.
        const qint64 stopped_at_ms = standin::now_us() / 1000;
        stop_and_wait(*r, log);
        // Timed by the client's own stamps (X-Timestamp, in ms), not by arrival: a busy machine may
        // hold the stand-in up, but never makes the client send sooner.
        const QList<SpeechFrame> frames = server_.speech().frames();
        const QList<SpeechFrame> replay =
            frames_with(on_connection(frames, connections_of(frames)[1]),
                        [&](const SpeechFrame& f) { return is_pcm(f) && sent_at_ms(f) < stopped_at_ms; });
        const qint64 first = sent_at_ms(replay.first());
        qint64 early = 0;
        for (const SpeechFrame& f : replay)
            if (sent_at_ms(f) - first < 100)
                early += f.body.size();
        // About 5 s at once...
        QVERIFY2(early >= 5 * speech::BYTES_PER_SECOND - speech::CHUNK_BYTES &&
                     early <= 5 * speech::BYTES_PER_SECOND + 2 * speech::CHUNK_BYTES,
                 qPrintable(QString::number(early)));
        // ...then never faster than twice real time.
        qint64 sent = 0;
        for (const SpeechFrame& f : replay) {
            sent += f.body.size();
            const qint64 over = sent - 5 * speech::BYTES_PER_SECOND - speech::CHUNK_BYTES;
            if (over <= 0)
                continue;
            const double allowed_ms = double(over) / (2.0 * speech::BYTES_PER_SECOND) * 1e3;
            QVERIFY2(double(sent_at_ms(f) - first) >= allowed_ms - 2,
                     qPrintable(QStringLiteral("%1 bytes after %2 ms").arg(sent).arg(sent_at_ms(f) - first)));
        }
    }

    void canceled_with_its_reason_and_details_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("error_code");
        QTest::addColumn<QString>("details");
        QTest::addColumn<bool>("session");
        const int auth = int(CancellationErrorCode::AuthenticationFailure);
        const int connection = int(CancellationErrorCode::ConnectionFailure);
        QTest::newRow("wrong key") << "wrong key" << auth << "HTTP 401" << false;
        QTest::newRow("403 at the upgrade") << "status 403" << auth << "HTTP 403" << false;
        QTest::newRow("429 at the upgrade")
            << "status 429" << int(CancellationErrorCode::TooManyRequests) << "HTTP 429" << false;
        QTest::newRow("400 at the upgrade")
            << "status 400" << int(CancellationErrorCode::BadRequestParameters) << "HTTP 400" << false;
        QTest::newRow("503 at the upgrade") << "status 503" << connection << "HTTP 503" << false;
        QTest::newRow("nothing listening")
            << "nothing listening" << connection << "Could not connect" << false;
        QTest::newRow("close 1002") << "close 1002" << connection << "close code 1002, 'broken'" << true;
        QTest::newRow("close 1003") << "close 1003" << connection << "close code 1003, 'broken'" << true;
        QTest::newRow("close 1007") << "close 1007" << int(CancellationErrorCode::BadRequestParameters)
                                    << "close code 1007, 'broken'" << true;
        QTest::newRow("close 4000") << "close 4000" << connection << "close code 4000, 'broken'" << true;
        QTest::newRow("five drops in a row") << "drops" << connection << "lost 5 times in a row" << true;
        // Refused as soon as its frame header tells its length: none of it is held.
        QTest::newRow("a 50 MB message, five times")
            << "fault huge_message" << connection
            << "lost 5 times in a row with no phrase recognized (the last time the connection failed: The "
               "server sent a WebSocket message that is too large.)."
            << true;
        // Its fragments are held only up to the longest message the service sends.
        QTest::newRow("a message without end, five times")
            << "fault endless_message" << connection
            << "lost 5 times in a row with no phrase recognized (the last time the connection failed: The "
               "server sent a WebSocket message that is too large.)."
            << true;
        QTest::newRow("garbage, five times")
            << "fault garbage" << connection
            << "(the last time the connection failed: The server sent a WebSocket frame with reserved bits "
               "set.)."
            << true;
        QTest::newRow("a message cut short, five times")
            << "fault cut_short" << connection
            << "(the last time the connection dropped without a close frame)." << true;
        QTest::newRow("a reset in a message, five times")
            << "fault reset_mid_frame" << connection
            << "(the last time the connection dropped without a close frame)." << true;
        QTest::newRow("phrase Error")
            << "phrase Error" << int(CancellationErrorCode::ServiceError) << "internal error" << true;
        QTest::newRow("phrase TooManyRequests")
            << "phrase TooManyRequests" << int(CancellationErrorCode::TooManyRequests) << "parallel requests"
            << true;
        QTest::newRow("phrase BadRequest")
            << "phrase BadRequest" << int(CancellationErrorCode::BadRequestParameters)
            << "unsupported audio format" << true;
        QTest::newRow("phrase Forbidden")
            << "phrase Forbidden" << int(CancellationErrorCode::Forbidden) << "ran out of quota" << true;
    }
    void canceled_with_its_reason_and_details() {
        QFETCH(QString, setup);
        QFETCH(int, error_code);
        QFETCH(QString, details);
        QFETCH(bool, session);
        std::unique_ptr<ScopedEnv> elsewhere;
        QString key_text = QLatin1String(KEY);
        if (setup == QLatin1String("wrong key"))
            key_text = QStringLiteral("not-the-key-0123456789");
        if (setup.startsWith(QLatin1String("status ")))
            server_.script_statuses(standin::Route::SpeechRecognition, {setup.mid(7).toInt()});
        if (setup == QLatin1String("nothing listening"))
            elsewhere = std::make_unique<ScopedEnv>(
                "VANTRI_SPEECH_ENDPOINT",
                "ws://127.0.0.1:1/speech/recognition/conversation/cognitiveservices/v1");
        if (setup == QLatin1String("drops")) {
            standin::ConnectionScript drop;
            drop.close_after_ms = 300;
            drop.drop = true;
            server_.speech().script_connections({drop, drop, drop, drop, drop});
        }
        if (setup.startsWith(QLatin1String("phrase ")))
            server_.speech().script_phrases({{setup.mid(7).toLatin1(), std::nullopt}});
        if (setup.startsWith(QLatin1String("fault "))) {
            standin::ConnectionScript faulty;
            faulty.fault = *standin::speech_fault_from_name(setup.mid(6));
            server_.speech().script_connections(QList<standin::ConnectionScript>(5, faulty));
        }
        QVERIFY(reset_peak_memory());
        const qint64 memory_before_kb = peak_memory_kb(); // what it holds now

        EventLog log;
        auto r = recognizer(log, key_text);
        r->start_continuous_recognition_async();
        if (setup.startsWith(QLatin1String("close "))) {
            QVERIFY(log.wait_for_kind(QStringLiteral("session_started"), 10000));
            standin::CloseNow close;
            close.code = setup.mid(6).toInt();
            close.reason = "broken";
            server_.speech_close_now(close);
        }
        if (setup.startsWith(QLatin1String("phrase "))) {
            QVERIFY(wait_for_audio(server_.speech(), speech::CHUNK_BYTES, AUDIO_START_TIMEOUT_MS));
            say(QStringLiteral("Something to answer."));
        }
        QVERIFY2(log.wait_for_kind(QStringLiteral("canceled"), PHRASE_TIMEOUT_MS),
                 qPrintable(log.describe()));
        // Recognition is over by itself: nothing is left running, without a stop.
        QVERIFY2(r->wait_until_idle(IDLE_TIMEOUT_MS), qPrintable(log.describe()));
        QVERIFY(server_.speech().wait_for(all_connections_ended, 10000));
        QCOMPARE(log.count(QStringLiteral("canceled")), 1);
        RaisedEvent canceled;
        for (const RaisedEvent& e : log.events())
            if (e.kind == QLatin1String("canceled"))
                canceled = e;
        QCOMPARE(canceled.canceled.reason, std::optional(speech::CancellationReason::Error));
        QCOMPARE(int(canceled.canceled.error_code), error_code);
        QVERIFY2(canceled.canceled.error_details.value_or(QString()).contains(details),
                 qPrintable(canceled.canceled.error_details.value_or(QString())));
        QVERIFY(!canceled.canceled.error_details->contains(key_text));
        QCOMPARE(log.count(QStringLiteral("session_started")), session ? 1 : 0);
        QStringList expected_end{QStringLiteral("canceled")};
        if (session)
            expected_end << QStringLiteral("session_stopped");
        QCOMPARE(log.kinds().mid(log.kinds().size() - expected_end.size()), expected_end);
        QCOMPARE(source_outputs_of_this_process(), 0);
        // Whatever the service sent, the client held no more than a few of its longest messages.
        const qint64 growth_kb = peak_memory_kb() - memory_before_kb;
        if (RESIDENT_GROWTH_IS_MEANINGFUL)
            QVERIFY2(growth_kb < MEMORY_GROWTH_KB, qPrintable(QStringLiteral("%1 kB more").arg(growth_kb)));
        if (setup == QLatin1String("drops") || setup.startsWith(QLatin1String("fault "))) {
            const auto upgrades = server_.requests(standin::Route::SpeechRecognition);
            QCOMPARE(upgrades.size(), 5);
            QCOMPARE(upgrade_connection_ids(upgrades),
                     QList<QByteArray>(5, upgrades.first().header("X-ConnectionId")));
        }
        if (setup.startsWith(QLatin1String("phrase "))) {
            // The stream was ended and the connection closed with 1000.
            const QList<SpeechFrame> sent =
                frames_with(server_.speech().frames(), [](const SpeechFrame& f) { return f.from_client; });
            QCOMPARE(sent.last().kind, SpeechFrame::Kind::Close);
            QCOMPARE(sent.last().close_code, 1000);
        }
    }

    // Once stop has returned no sound is taken, even when it comes right after the start.
    void stop_right_after_start_leaves_nothing_running() {
        EventLog log;
        auto r = recognizer(log);
        r->start_continuous_recognition_async();
        r->stop_continuous_recognition_async();
        const qint64 stopped_at = standin::now_us();
        QVERIFY(r->wait_until_idle(IDLE_TIMEOUT_MS));
        say(QStringLiteral("Nobody should hear this."));
        QTest::qWait(700);
        QCOMPARE(source_outputs_of_this_process(), 0);
        QCOMPARE(log.count(QStringLiteral("recognized")), 0);
        for (const SpeechFrame& f : server_.speech().frames())
            if (is_pcm(f))
                QVERIFY2(f.time_us < stopped_at + 200'000 || rms(f.body) < 0.005,
                         "audio with sound reached the stand-in after stop");
        QVERIFY(pcm_bytes(server_.speech().frames()) <= speech::CHUNK_BYTES);
        // Started again, the same recognizer works.
        r->start_continuous_recognition_async();
        QVERIFY(log.wait_for_kind(QStringLiteral("session_started"), 10000));
        stop_and_wait(*r, log);
    }

    // Stopped while speech goes on: what was said up to the stop is still recognized, after stop
    // has returned; nothing said later reaches the service.
    void stop_in_the_middle_of_speech_ends_the_stream_and_closes() {
        server_.speech().script_phrases({{"Success", QStringLiteral("Cut short.")}});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QVERIFY(mic_.start(sentence_wav_));
        QVERIFY(wait_for_standin(server_.speech(), "speech.startDetected", 1, 10000));
        QTest::qWait(MID_SENTENCE_MS);
        qint64 first_audio = 0;
        for (const SpeechFrame& f : server_.speech().frames())
            if (is_pcm(f) && !first_audio)
                first_audio = f.time_us;
        r->stop_continuous_recognition_async();
        const qint64 stopped_at = standin::now_us();
        QVERIFY(r->wait_until_idle(IDLE_TIMEOUT_MS));
        QVERIFY(server_.speech().wait_for(all_connections_ended, 10000));
        QString error;
        QVERIFY2(mic_.wait_until_played(30000, &error), qPrintable(error));
        QCOMPARE(log.texts(), QStringList{QStringLiteral("Cut short.")});
        QCOMPARE(log.kinds().last(), QStringLiteral("session_stopped"));
        const QList<SpeechFrame> frames = server_.speech().frames();
        // No more audio than the microphone gave until the stop (the first piece arrived at least
        // 100 ms after its sound began).
        QVERIFY(first_audio > 0);
        QVERIFY(pcm_bytes(frames) <=
                (stopped_at - first_audio + 100'000) * speech::BYTES_PER_SECOND / 1'000'000 +
                    speech::CHUNK_BYTES);
        const QList<SpeechFrame> sent =
            frames_with(frames, [](const SpeechFrame& f) { return f.from_client; });
        QCOMPARE(sent.last().kind, SpeechFrame::Kind::Close);
        QCOMPARE(sent.last().close_code, 1000);
        QCOMPARE(sent.last().body, QByteArray(speech::CLIENT_CLOSE_REASON));
        QVERIFY(sent[sent.size() - 2].body.isEmpty()); // the end of the stream
    }

    // A service that never ends its turn does not keep the stop waiting for good.
    void stop_waits_a_bounded_time_for_a_silent_service() {
        standin::ConnectionScript silent;
        silent.silent = true;
        server_.speech().script_connections({silent});
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QElapsedTimer clock;
        clock.start();
        r->stop_continuous_recognition_async();
        QVERIFY(r->wait_until_idle(speech::TURN_END_TIMEOUT_MS + 5000));
        QVERIFY2(clock.elapsed() >= speech::TURN_END_TIMEOUT_MS - 500,
                 qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(log.kinds().last(), QStringLiteral("session_stopped"));
        QCOMPARE(log.count(QStringLiteral("canceled")), 0);
    }

    void destroying_the_recognizer_ends_everything_at_once() {
        EventLog log;
        auto r = listening(log);
        QVERIFY(r);
        QElapsedTimer clock;
        clock.start();
        r.reset();
        QVERIFY(clock.elapsed() < 2000);
        QCOMPARE(source_outputs_of_this_process(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSpeechClient)
#include "tst_speech_client.moc"

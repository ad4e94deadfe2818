// The speech recognition stand-in, seen from a client: who it lets in, the order and framing it
// insists on, how it answers the speech it hears, and the faults it can be told to make.

#include "platform/speech/recognition_frames.h"
#include "standin_process.h"
#include "tools/standin/standin_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QTemporaryFile>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>
#include <QtEndian>

#include <cmath>
#include <numbers>

#include <poll.h>
#include <sys/socket.h>

using namespace vantri;
using namespace vantri::standin;

namespace {

constexpr char CONVERSATION[] = "/speech/recognition/conversation/cognitiveservices/v1";
constexpr int WAIT_MS = 5000;

QByteArray stamp() {
    return speech::timestamp(QDateTime::currentDateTimeUtc());
}

QByteArray text(const QByteArray& path, const QByteArray& id, const QByteArray& body = "{}") {
    return speech::text_message(path, id, stamp(), "application/json", body);
}

QByteArray audio(const QByteArray& id, const QByteArray& payload, bool wav = false) {
    return speech::audio_message(id, stamp(), payload, wav);
}

// PCM, 16 kHz 16-bit mono: a 300 Hz tone, or silence.
QByteArray tone_ms(int ms, double amplitude = 0.3) {
    QByteArray out;
    for (int i = 0; i < ms * 16; ++i) {
        const qint16 s =
            qint16(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * 300 * i / 16000.0)));
        char b[2];
        qToLittleEndian(s, b);
        out.append(b, 2);
    }
    return out;
}
QByteArray silence_ms(int ms) {
    return QByteArray(ms * 32, '\0');
}

struct Received {
    QByteArray path, request_id, content_type, body;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

// One client connection, driven from the test's thread.
class Client {
public:
    Client() {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& m) {
            const QByteArray raw = m.toUtf8();
            const qsizetype end = raw.indexOf("\r\n\r\n");
            Received r;
            r.body = raw.mid(end + 4);
            for (const QByteArray& line : raw.left(end).split('\n')) {
                const QByteArray l = line.trimmed();
                const qsizetype colon = l.indexOf(':');
                const QByteArray name = l.left(colon).trimmed(), value = l.mid(colon + 1).trimmed();
                if (name == "Path")
                    r.path = value;
                else if (name == "X-RequestId")
                    r.request_id = value;
                else if (name == "Content-Type")
                    r.content_type = value;
            }
            received.append(r);
        });
        QObject::connect(&ws_, &QWebSocket::disconnected, [this] { ended = true; });
    }

    bool open(const QUrl& url, const QList<QPair<QByteArray, QByteArray>>& headers) {
        QNetworkRequest request(url);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        ws_.open(request);
        QElapsedTimer clock;
        clock.start();
        while (ws_.state() != QAbstractSocket::ConnectedState && !ended && clock.elapsed() < WAIT_MS)
            QTest::qWait(5);
        return ws_.state() == QAbstractSocket::ConnectedState;
    }
    void send_text(const QByteArray& m) { ws_.sendTextMessage(QString::fromUtf8(m)); }
    void send_binary(const QByteArray& m) { ws_.sendBinaryMessage(m); }
    // A turn's opening: speech.config (when asked), speech.context and the WAV header.
    void begin(const QByteArray& id, bool config = true) {
        if (config)
            send_text(text("speech.config", id, speech::speech_config_body()));
        send_text(text("speech.context", id, speech::speech_context_body(QStringLiteral("en-US"))));
        send_binary(audio(id, speech::wav_header(), true));
    }
    void pcm(const QByteArray& id, const QByteArray& samples) {
        for (qsizetype at = 0; at < samples.size(); at += 3200)
            send_binary(audio(id, samples.mid(at, 3200)));
    }
    bool wait_for(const QByteArray& path, int count = 1, int timeout = WAIT_MS) {
        return QTest::qWaitFor([&] { return paths().count(path) >= count; }, timeout);
    }
    bool wait_ended(int timeout = WAIT_MS) {
        return QTest::qWaitFor([&] { return ended; }, timeout);
    }
    QList<QByteArray> paths() const {
        QList<QByteArray> out;
        for (const Received& r : received)
            out << r.path;
        return out;
    }
    QList<Received> with_path(const QByteArray& path) const {
        QList<Received> out;
        for (const Received& r : received)
            if (r.path == path)
                out << r;
        return out;
    }
    int close_code() const { return int(ws_.closeCode()); }
    QString close_reason() const { return ws_.closeReason(); }

    QList<Received> received;
    bool ended = false;

private:
    QWebSocket ws_;
};

// A client frame, masked as clients must.
QByteArray masked_frame(quint8 opcode, const QByteArray& payload) {
    QByteArray frame(1, char(0x80 | opcode));
    const qsizetype n = payload.size();
    if (n < 126) {
        frame.append(char(0x80 | n));
    } else {
        frame.append(char(0x80 | 126));
        frame.append(char((n >> 8) & 0xFF)).append(char(n & 0xFF));
    }
    const QByteArray mask("\x12\x34\x56\x78", 4);
    frame += mask;
    for (qsizetype i = 0; i < n; ++i)
        frame.append(char(payload[i] ^ mask[i % 4]));
    return frame;
}

// The recognition socket opened by hand, so that its bytes are seen as they come; the reply to the
// upgrade (its head) is read a byte at a time, and how many reads it took is told.
bool raw_open(QTcpSocket& socket, quint16 port, QByteArray* head, int* reads = nullptr) {
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(WAIT_MS))
        return false;
    socket.write("GET " + QByteArray(CONVERSATION) +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                 "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOcp-Apim-Subscription-Key: " +
                 QByteArray(DEMO_AZURE_KEY) + "\r\nX-ConnectionId: " + speech::new_id() + "\r\n\r\n");
    QByteArray data;
    int pieces = 0;
    while (!data.contains("\r\n\r\n")) {
        if (socket.bytesAvailable() == 0) {
            if (!socket.waitForReadyRead(WAIT_MS))
                break;
            ++pieces;
        }
        data += socket.read(1); // not a byte past the head
    }
    *head = data;
    if (reads)
        *reads = pieces;
    return data.startsWith("HTTP/1.1 101") && data.contains("\r\n\r\n");
}

// Server frames as they come, of any size: each frame's first byte (FIN and opcode), its length
// and the start of its payload; the payloads themselves are not kept.
struct FrameWalker {
    QList<quint8> first_bytes;
    QList<quint64> lengths;
    QList<QByteArray> starts; // up to 64 bytes of each payload
    QByteArray raw_start;     // the first 64 bytes of all
    qint64 received = 0;
    quint64 payload_left = 0;
    QByteArray header; // of the frame whose header is coming

    void feed(const char* data, qsizetype n) {
        if (raw_start.size() < 64)
            raw_start += QByteArray(data, qMin<qsizetype>(n, 64 - raw_start.size()));
        received += n;
        qsizetype at = 0;
        while (at < n) {
            if (payload_left > 0) {
                const qsizetype step = qsizetype(qMin<quint64>(payload_left, quint64(n - at)));
                QByteArray& start = starts.last();
                if (start.size() < 64)
                    start += QByteArray(data + at, qMin<qsizetype>(step, 64 - start.size()));
                payload_left -= quint64(step);
                at += step;
                continue;
            }
            header.append(data[at++]);
            if (header.size() < 2)
                continue;
            const quint8 short_length = quint8(header[1]) & 0x7F;
            const int size = short_length == 127 ? 10 : short_length == 126 ? 4 : 2;
            if (header.size() < size)
                continue;
            quint64 length = short_length;
            if (size > 2) {
                length = 0;
                for (int i = 2; i < size; ++i)
                    length = (length << 8) | quint8(header[i]);
            }
            first_bytes.append(quint8(header[0]));
            lengths.append(length);
            starts.append(QByteArray());
            payload_left = length;
            header.clear();
        }
    }
    bool mid_frame() const { return payload_left > 0 || !header.isEmpty(); }
};

struct RawEnd {
    bool ended = false; // the connection is over
    int error = 0;      // errno of its end (0: an orderly end)
};

// Reads until `enough` bytes came, the connection ended, or nothing came for quiet_ms.
RawEnd read_raw(QTcpSocket& socket, FrameWalker& walker, qint64 enough, int quiet_ms) {
    const QByteArray buffered = socket.readAll();
    walker.feed(buffered.constData(), buffered.size());
    const int fd = int(socket.socketDescriptor());
    std::vector<char> buffer(256 * 1024);
    while (walker.received < enough) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, quiet_ms) <= 0)
            return {};
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            return {true, n == 0 ? 0 : errno};
        walker.feed(buffer.data(), qsizetype(n));
    }
    return {};
}

QList<SpeechFrame> frames_of_kind(const QList<SpeechFrame>& frames, SpeechFrame::Kind kind,
                                  bool from_client) {
    QList<SpeechFrame> out;
    for (const SpeechFrame& f : frames)
        if (f.kind == kind && f.from_client == from_client)
            out << f;
    return out;
}

} // namespace

class TestStandinSpeech : public QObject {
    Q_OBJECT
private:
    StandinServer server_;
    QNetworkAccessManager network_;

    QUrl url(const QByteArray& path = CONVERSATION, const QString& query = QString()) const {
        QUrl u(QStringLiteral("ws://127.0.0.1:%1%2").arg(server_.port()).arg(QString::fromLatin1(path)));
        if (!query.isEmpty())
            u.setQuery(query);
        return u;
    }
    QList<QPair<QByteArray, QByteArray>> usual_headers(const QByteArray& key = DEMO_AZURE_KEY) const {
        return {{"Ocp-Apim-Subscription-Key", key}, {"X-ConnectionId", speech::new_id()}};
    }
    int last_upgrade_status() {
        const auto upgrades = server_.state().requests(Route::SpeechRecognition);
        return upgrades.isEmpty() ? 0 : upgrades.last().status;
    }
    QByteArray post(const QString& path, const QByteArray& body,
                    const QList<QPair<QByteArray, QByteArray>>& headers, int* status) {
        QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.port()).arg(path)));
        for (const auto& [n, v] : headers)
            request.setRawHeader(n, v);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        std::unique_ptr<QNetworkReply> reply(network_.post(request, body));
        if (!QTest::qWaitFor([&] { return reply->isFinished(); }, WAIT_MS))
            reply->abort();
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        return reply->readAll();
    }
    QByteArray token() {
        int status = 0;
        const QByteArray t = post(QLatin1String(SPEECH_ISSUE_TOKEN_PATH), {},
                                  {{"Ocp-Apim-Subscription-Key", DEMO_AZURE_KEY}}, &status);
        return status == 200 ? t : QByteArray();
    }

private slots:
    void initTestCase() { QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text())); }
    void init() { server_.state().reset(); }

    void who_is_let_in_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("status");
        QTest::newRow("key in the header") << "header key" << 101;
        QTest::newRow("key in the query") << "query key" << 101;
        QTest::newRow("token in the header") << "header token" << 101;
        QTest::newRow("token in the query") << "query token" << 101;
        QTest::newRow("wrong key") << "wrong key" << 401;
        QTest::newRow("no key at all") << "none" << 401;
        QTest::newRow("a token it never gave") << "made-up token" << 401;
        QTest::newRow("a key that is not a bearer token") << "basic" << 401;
        QTest::newRow("no connection id") << "no connection id" << 400;
        QTest::newRow("a connection id that is no UUID") << "bad connection id" << 400;
        QTest::newRow("a dashed UUID for the connection id") << "dashed connection id" << 101;
    }
    void who_is_let_in() {
        QFETCH(QString, how);
        QFETCH(int, status);
        QList<QPair<QByteArray, QByteArray>> headers{{"X-ConnectionId", speech::new_id()}};
        QString query;
        if (how == QLatin1String("header key"))
            headers << qMakePair(QByteArray("Ocp-Apim-Subscription-Key"), QByteArray(DEMO_AZURE_KEY));
        if (how == QLatin1String("query key"))
            query = QStringLiteral("Ocp-Apim-Subscription-Key=%1").arg(QLatin1String(DEMO_AZURE_KEY));
        if (how == QLatin1String("header token"))
            headers << qMakePair(QByteArray("Authorization"), "Bearer " + token());
        if (how == QLatin1String("query token"))
            query = QStringLiteral("Authorization=Bearer%20") + QString::fromLatin1(token());
        if (how == QLatin1String("wrong key"))
            headers << qMakePair(QByteArray("Ocp-Apim-Subscription-Key"), QByteArray("nope"));
        if (how == QLatin1String("made-up token"))
            headers << qMakePair(QByteArray("Authorization"), QByteArray("Bearer eyJhbGciOi.eyJleHAi.c2ln"));
        if (how == QLatin1String("basic"))
            headers << qMakePair(QByteArray("Authorization"), QByteArray("Basic ") + DEMO_AZURE_KEY);
        if (how.contains(QLatin1String("connection id"))) {
            headers = {{"Ocp-Apim-Subscription-Key", DEMO_AZURE_KEY}};
            if (how == QLatin1String("bad connection id"))
                headers << qMakePair(QByteArray("X-ConnectionId"), QByteArray("not-an-id"));
            if (how == QLatin1String("dashed connection id"))
                headers << qMakePair(QByteArray("X-ConnectionId"),
                                     QByteArray("9f3b2c1a-0d4e-4f5a-8b6c-7d8e9fa0b1c2"));
        }
        Client client;
        QCOMPARE(client.open(url(CONVERSATION, query), headers), status == 101);
        QCOMPARE(last_upgrade_status(), status);
    }

    void the_key_may_also_come_in_the_query_with_the_connection_id() {
        Client client;
        QVERIFY(client.open(
            url(CONVERSATION, QStringLiteral("language=en-US&format=simple&Ocp-Apim-Subscription-Key=%1&X-"
                                             "ConnectionId=%2&connectionId=%2")
                                  .arg(QLatin1String(DEMO_AZURE_KEY), QString::fromLatin1(speech::new_id()))),
            {}));
    }

    void every_recognition_path_data() {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("interactive") << QByteArray("/speech/recognition/interactive/cognitiveservices/v1")
                                     << 101;
        QTest::newRow("conversation") << QByteArray(CONVERSATION) << 101;
        QTest::newRow("dictation") << QByteArray("/speech/recognition/dictation/cognitiveservices/v1") << 101;
        QTest::newRow("universal v2") << QByteArray("/stt/speech/universal/v2") << 101;
        QTest::newRow("no such path") << QByteArray("/speech/recognition/other/cognitiveservices/v1") << 404;
    }
    void every_recognition_path() {
        QFETCH(QByteArray, path);
        QFETCH(int, status);
        Client client;
        QCOMPARE(client.open(url(path), usual_headers()), status == 101);
        const auto all = server_.state().requests();
        QVERIFY(!all.isEmpty());
        QCOMPARE(all.last().status, status);
    }

    void tokens_come_from_the_key_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("status");
        QTest::newRow("the key") << QByteArray(DEMO_AZURE_KEY) << 200;
        QTest::newRow("another key") << QByteArray("nope") << 401;
    }
    void tokens_come_from_the_key() {
        QFETCH(QByteArray, key);
        QFETCH(int, status);
        int got = 0;
        const QByteArray body =
            post(QLatin1String(SPEECH_ISSUE_TOKEN_PATH), {}, {{"Ocp-Apim-Subscription-Key", key}}, &got);
        QCOMPARE(got, status);
        if (status == 200)
            QCOMPARE(body.count('.'), 2); // a JWT
        else
            QCOMPARE(QJsonDocument::fromJson(body).object().value(QStringLiteral("statusCode")).toInt(), 401);
    }

    // Breaches of the protocol end the connection: 1002 for headers, 1007 for framing and format.
    void broken_messages_data() {
        QTest::addColumn<QString>("breach");
        QTest::addColumn<int>("code");
        QTest::newRow("audio before speech.config") << "audio first" << 1002;
        QTest::newRow("speech.context before speech.config") << "context first" << 1002;
        QTest::newRow("no empty line after the headers") << "no empty line" << 1007;
        QTest::newRow("no Path") << "no path" << 1002;
        QTest::newRow("no X-RequestId") << "no id" << 1002;
        QTest::newRow("a dashed request id") << "dashed id" << 1002;
        QTest::newRow("no X-Timestamp") << "no timestamp" << 1002;
        QTest::newRow("first audio without audio/x-wav") << "no content type" << 1007;
        QTest::newRow("a 44.1 kHz WAV header") << "44.1 kHz" << 1007;
        QTest::newRow("a stereo WAV header") << "stereo" << 1007;
        QTest::newRow("a short WAV header") << "short header" << 1007;
        QTest::newRow("audio under another request id") << "other id" << 1002;
        QTest::newRow("a one-byte binary message") << "one byte" << 1007;
        QTest::newRow("a header length past the message") << "long header" << 1007;
        QTest::newRow("a header length that ends inside a header line") << "cut line" << 1007;
        QTest::newRow("an audio message over 8192 bytes") << "big audio" << 1007;
        QTest::newRow("a finished turn's id used again") << "reused id" << 1002;
    }
    void broken_messages() {
        QFETCH(QString, breach);
        QFETCH(int, code);
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        const QByteArray config = text("speech.config", id, speech::speech_config_body());
        const QByteArray context =
            text("speech.context", id, speech::speech_context_body(QStringLiteral("en-US")));
        QByteArray wav = speech::wav_header();
        if (breach == QLatin1String("audio first"))
            client.send_binary(audio(id, wav, true));
        if (breach == QLatin1String("context first"))
            client.send_text(context);
        if (breach == QLatin1String("no empty line"))
            client.send_text("Path: speech.config\r\nX-RequestId: " + id + "\r\nX-Timestamp: " + stamp() +
                             "\r\n{}");
        if (breach == QLatin1String("no path"))
            client.send_text("X-RequestId: " + id + "\r\nX-Timestamp: " + stamp() + "\r\n\r\n{}");
        if (breach == QLatin1String("no id"))
            client.send_text("Path: speech.config\r\nX-Timestamp: " + stamp() + "\r\n\r\n{}");
        if (breach == QLatin1String("dashed id"))
            client.send_text(text("speech.config", "9f3b2c1a-0d4e-4f5a-8b6c-7d8e9fa0b1c2"));
        if (breach == QLatin1String("no timestamp"))
            client.send_text("Path: speech.config\r\nX-RequestId: " + id + "\r\n\r\n{}");
        if (breach == QLatin1String("no content type")) {
            client.send_text(config);
            client.send_text(context);
            client.send_binary(audio(id, wav, false));
        }
        if (breach == QLatin1String("44.1 kHz") || breach == QLatin1String("stereo") ||
            breach == QLatin1String("short header")) {
            if (breach == QLatin1String("44.1 kHz"))
                qToLittleEndian(quint32(44100), wav.data() + 24);
            if (breach == QLatin1String("stereo"))
                qToLittleEndian(quint16(2), wav.data() + 22);
            if (breach == QLatin1String("short header"))
                wav.truncate(40);
            client.send_text(config);
            client.send_text(context);
            client.send_binary(audio(id, wav, true));
        }
        if (breach == QLatin1String("other id")) {
            client.begin(id);
            client.send_binary(audio(speech::new_id(), tone_ms(100)));
        }
        if (breach == QLatin1String("one byte")) {
            client.begin(id);
            client.send_binary(QByteArray(1, '\0'));
        }
        if (breach == QLatin1String("long header")) {
            client.begin(id);
            client.send_binary(QByteArray("\x10\x00Path: audio\r\n", 15));
        }
        if (breach == QLatin1String("cut line")) {
            client.begin(id);
            QByteArray m = audio(id, tone_ms(100));
            qToBigEndian(quint16(qFromBigEndian<quint16>(m.constData()) - 3), m.data());
            client.send_binary(m);
        }
        if (breach == QLatin1String("big audio")) {
            client.begin(id);
            client.send_binary(audio(id, tone_ms(300)));
        }
        if (breach == QLatin1String("reused id")) {
            client.begin(id);
            client.send_binary(audio(id, {}));
            QVERIFY(client.wait_for("turn.end"));
            client.send_text(context);
        }
        QVERIFY(client.wait_ended());
        QCOMPARE(client.close_code(), code);
        QVERIFY(!client.close_reason().isEmpty());
    }

    // What the service is not known to refuse is taken: the turn that follows is answered, and the
    // connection stays open.
    void messages_the_service_takes_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("telemetry before speech.config") << "telemetry first";
        QTest::newRow("an unknown path before speech.config") << "unknown first";
        QTest::newRow("a speech.config that is not JSON") << "config not json";
        QTest::newRow("a speech.context that is not JSON") << "context not json";
        QTest::newRow("header lines ending in LF alone") << "lf lines";
        QTest::newRow("a header line that is no header") << "no header";
        QTest::newRow("a header value beyond ASCII") << "utf-8 value";
        QTest::newRow("audio header lines ending in LF alone") << "lf audio lines";
        QTest::newRow("a binary message whose Path is not audio") << "binary other path";
        QTest::newRow("a new speech.context in the middle of a turn") << "context mid-turn";
    }
    void messages_the_service_takes() {
        QFETCH(QString, message);
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        const QByteArray lf_config = "Path: speech.config\nX-RequestId: " + id + "\nX-Timestamp: " + stamp() +
                                     "\nContent-Type: application/json\r\n\r\n" +
                                     speech::speech_config_body();
        const QByteArray pcm = silence_ms(200) + tone_ms(500) + silence_ms(600);
        bool config = true;
        if (message == QLatin1String("telemetry first"))
            client.send_text(text("telemetry", id, R"({"Metrics":[]})"));
        if (message == QLatin1String("unknown first"))
            client.send_text(text("speech.something", id));
        if (message == QLatin1String("config not json")) {
            client.send_text(text("speech.config", id, "not json"));
            config = false;
        }
        if (message == QLatin1String("lf lines")) {
            client.send_text(lf_config);
            config = false;
        }
        if (message == QLatin1String("no header")) {
            client.send_text("Path: speech.config\r\nX-RequestId: " + id + "\r\nX-Timestamp: " + stamp() +
                             "\r\nnot a header\r\n: nameless\r\n\r\n{}");
            config = false;
        }
        if (message == QLatin1String("utf-8 value")) {
            client.send_text("Path: speech.config\r\nX-RequestId: " + id + "\r\nX-Timestamp: " + stamp() +
                             "\r\nX-Note: Grüße\r\n\r\n{}");
            config = false;
        }
        if (message == QLatin1String("context not json")) {
            client.send_text(text("speech.config", id, speech::speech_config_body()));
            client.send_text(text("speech.context", id, "not json"));
            client.send_binary(audio(id, speech::wav_header(), true));
        } else if (message == QLatin1String("lf audio lines")) {
            client.send_text(text("speech.config", id, speech::speech_config_body()));
            client.send_text(
                text("speech.context", id, speech::speech_context_body(QStringLiteral("en-US"))));
            QByteArray header = speech::audio_message(id, stamp(), speech::wav_header(), true);
            header.replace("\r\n", "\n");
            qToBigEndian(quint16(header.size() - 2 - 44), header.data());
            client.send_binary(header);
        } else {
            client.begin(id, config);
        }
        if (message == QLatin1String("binary other path")) {
            QByteArray other = audio(id, "payload");
            other.replace("Path: audio", "Path: other");
            client.send_binary(other);
        }
        QByteArray turn = id;
        if (message == QLatin1String("context mid-turn")) {
            client.pcm(id, tone_ms(100));
            turn = speech::new_id();
            client.begin(turn, false);
            client.pcm(id, tone_ms(100)); // late audio of the turn left behind
        }
        client.pcm(turn, pcm);
        client.send_binary(audio(turn, {}));
        QVERIFY(client.wait_for("turn.end"));
        QVERIFY2(!client.ended, qPrintable(client.close_reason()));
        QCOMPARE(client.with_path("turn.end").last().request_id, turn);
        const QList<Received> phrases = client.with_path("speech.phrase");
        QCOMPARE(phrases.size(), 1);
        QCOMPARE(phrases.first().request_id, turn);
        QVERIFY(qAbs(phrases.first().json().value(QStringLiteral("Offset")).toDouble() - 2e6) <= 2e5);
    }

    // The service takes 8 kHz audio too: its phrases are timed in that audio.
    void audio_at_8_khz_is_answered_in_its_own_time() {
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        QByteArray wav = speech::wav_header();
        qToLittleEndian(quint32(8000), wav.data() + 24);
        qToLittleEndian(quint32(16000), wav.data() + 28);
        client.send_text(text("speech.config", id, speech::speech_config_body()));
        client.send_text(text("speech.context", id, speech::speech_context_body(QStringLiteral("en-US"))));
        client.send_binary(audio(id, wav, true));
        // Every other sample of the 16 kHz sound: the same sound at 8 kHz.
        const QByteArray at_16k = silence_ms(500) + tone_ms(1200) + silence_ms(700);
        QByteArray at_8k;
        for (qsizetype i = 0; i + 1 < at_16k.size(); i += 4)
            at_8k += at_16k.mid(i, 2);
        client.pcm(id, at_8k);
        client.send_binary(audio(id, {}));
        QVERIFY(client.wait_for("turn.end"));
        QVERIFY(!client.ended);
        const QJsonObject phrase = client.with_path("speech.phrase").first().json();
        QVERIFY2(qAbs(phrase.value(QStringLiteral("Offset")).toDouble() - 5e6) <= 2e5,
                 qPrintable(QString::number(phrase.value(QStringLiteral("Offset")).toDouble())));
        QVERIFY(qAbs(phrase.value(QStringLiteral("Duration")).toDouble() - 12e6) <= 4e5);
        QCOMPARE(phrase.value(QStringLiteral("DisplayText")).toString(),
                 QStringLiteral("I heard 1.2 seconds of speech."));
        QCOMPARE(
            client.with_path("speech.endDetected").last().json().value(QStringLiteral("Offset")).toDouble(),
            double(24e6));
    }

    // The answer to two stretches of sound and the end of the stream.
    void speech_is_answered_phrase_by_phrase() {
        server_.speech().script_phrases({{"Success", QStringLiteral("Hello there, world.")}});
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        QVERIFY(client.wait_for("turn.start"));
        // 0.5 s silence, 1.2 s sound, 1 s silence, 0.8 s sound, then the end of the stream.
        client.pcm(id, silence_ms(500) + tone_ms(1200) + silence_ms(1000) + tone_ms(800) + silence_ms(100));
        QVERIFY(client.wait_for("speech.phrase", 1));
        client.send_binary(audio(id, {}));
        QVERIFY(client.wait_for("turn.end"));
        const QList<QByteArray> paths = client.paths();
        QCOMPARE(paths.first(), QByteArray("turn.start"));
        QCOMPARE(paths.mid(paths.size() - 2), (QList<QByteArray>{"speech.endDetected", "turn.end"}));
        QCOMPARE(paths.count("speech.startDetected"), 2);
        QCOMPARE(paths.count("speech.phrase"), 2);
        QVERIFY(paths.count("speech.hypothesis") >= 4);
        for (const Received& r : client.received) {
            QCOMPARE(r.request_id, id);
            QCOMPARE(r.content_type, QByteArray("application/json; charset=utf-8"));
            QVERIFY2(!r.body.contains('\n'), r.body.constData());
        }
        // Offsets and durations in ticks of the turn's audio: 500 ms = 5,000,000.
        const QList<Received> starts = client.with_path("speech.startDetected");
        QVERIFY(qAbs(starts[0].json().value(QStringLiteral("Offset")).toDouble() - 5e6) <= 2e5);
        const QList<Received> phrases = client.with_path("speech.phrase");
        const QJsonObject first = phrases[0].json();
        QCOMPARE(first.value(QStringLiteral("RecognitionStatus")).toString(), QStringLiteral("Success"));
        QCOMPARE(first.value(QStringLiteral("DisplayText")).toString(),
                 QStringLiteral("Hello there, world."));
        QVERIFY(qAbs(first.value(QStringLiteral("Offset")).toDouble() - 5e6) <= 2e5);
        QVERIFY(qAbs(first.value(QStringLiteral("Duration")).toDouble() - 12e6) <= 4e5);
        // The script is used up: the second says what it heard.
        QCOMPARE(phrases[1].json().value(QStringLiteral("DisplayText")).toString(),
                 QStringLiteral("I heard 0.8 seconds of speech."));
        QVERIFY(qAbs(phrases[1].json().value(QStringLiteral("Offset")).toDouble() - 27e6) <= 2e5);
        // Hypotheses grow word by word, unpunctuated.
        const QList<Received> hypotheses = client.with_path("speech.hypothesis");
        QCOMPARE(hypotheses[0].json().value(QStringLiteral("Text")).toString(), QStringLiteral("hello"));
        QCOMPARE(hypotheses[1].json().value(QStringLiteral("Text")).toString(),
                 QStringLiteral("hello there"));
        QCOMPARE(
            client.with_path("speech.endDetected").last().json().value(QStringLiteral("Offset")).toDouble(),
            double(36e6));
    }

    void short_noise_is_not_speech() {
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        client.pcm(id, silence_ms(300) + tone_ms(100) + silence_ms(1000));
        client.send_binary(audio(id, {}));
        QVERIFY(client.wait_for("turn.end"));
        QCOMPARE(client.paths(), (QList<QByteArray>{"turn.start", "speech.endDetected", "turn.end"}));
    }

    void a_new_turn_under_a_new_id_after_telemetry() {
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray first = speech::new_id();
        client.begin(first);
        client.pcm(first, tone_ms(500) + silence_ms(600));
        client.send_binary(audio(first, {}));
        // stop() of the service's own client ends the stream twice: the second is let be.
        client.send_binary(audio(first, {}));
        QVERIFY(client.wait_for("turn.end"));
        client.send_text(text("telemetry", first, R"({"Metrics":[]})"));
        const QByteArray second = speech::new_id();
        client.begin(second, false);
        client.pcm(second, silence_ms(200) + tone_ms(500) + silence_ms(600));
        QVERIFY(client.wait_for("speech.phrase", 2));
        const QList<Received> phrases = client.with_path("speech.phrase");
        QCOMPARE(phrases[1].request_id, second);
        // Offsets start again with the turn.
        QVERIFY(qAbs(phrases[1].json().value(QStringLiteral("Offset")).toDouble() - 2e6) <= 2e5);
        QVERIFY(!client.ended);
    }

    void a_long_silence_ends_the_turn_with_no_match() {
        QString error;
        QVERIFY2(
            server_.apply_json(
                QJsonDocument::fromJson(R"({"speech":{"settings":{"silence_turn_end_ms":1000}}})").object(),
                &error),
            qPrintable(error));
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        client.pcm(id, silence_ms(1200));
        QVERIFY(client.wait_for("turn.end"));
        QCOMPARE(client.paths(),
                 (QList<QByteArray>{"turn.start", "speech.endDetected", "speech.phrase", "turn.end"}));
        const QJsonObject phrase = client.with_path("speech.phrase").first().json();
        QCOMPARE(phrase.value(QStringLiteral("RecognitionStatus")).toString(), QStringLiteral("NoMatch"));
        QVERIFY(!phrase.contains(QStringLiteral("DisplayText")));
        // Audio the client sends before it has seen the turn end is not held against it.
        client.pcm(id, silence_ms(300));
        QTest::qWait(200);
        QVERIFY(!client.ended);
    }

    void scripted_phrase_statuses_data() {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("ends_turn");
        QTest::newRow("NoMatch") << "NoMatch" << false;
        QTest::newRow("InitialSilenceTimeout") << "InitialSilenceTimeout" << false;
        QTest::newRow("Error") << "Error" << true;
        QTest::newRow("TooManyRequests") << "TooManyRequests" << true;
        QTest::newRow("BadRequest") << "BadRequest" << true;
        QTest::newRow("Forbidden") << "Forbidden" << true;
    }
    void scripted_phrase_statuses() {
        QFETCH(QString, status);
        QFETCH(bool, ends_turn);
        QString error;
        QVERIFY2(
            server_.apply_json(
                QJsonObject{{QStringLiteral("speech"),
                             QJsonObject{{QStringLiteral("phrases"),
                                          QJsonArray{QJsonObject{{QStringLiteral("status"), status}}}}}}},
                &error),
            qPrintable(error));
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        client.pcm(id, tone_ms(500) + silence_ms(600));
        QVERIFY(client.wait_for("speech.phrase"));
        const QJsonObject phrase = client.with_path("speech.phrase").first().json();
        QCOMPARE(phrase.value(QStringLiteral("RecognitionStatus")).toString(), status);
        QVERIFY(!phrase.contains(QStringLiteral("DisplayText")));
        QTest::qWait(100);
        QCOMPARE(client.paths().contains("turn.end"), ends_turn);
    }

    void scripted_connection_faults_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");
        QTest::newRow("close after a time")
            << QByteArray(R"({"close_after_ms":300,"code":1011,"reason":"Oops"})") << 1011 << "Oops";
        QTest::newRow("close 4000") << QByteArray(R"({"close_after_ms":100,"code":4000,"reason":"Bad"})")
                                    << 4000 << "Bad";
        QTest::newRow("dropped, no close frame")
            << QByteArray(R"({"close_after_ms":300,"drop":true})") << 1006 << "";
    }
    void scripted_connection_faults() {
        QFETCH(QByteArray, script);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QString error;
        QVERIFY2(
            server_.apply_json(
                QJsonDocument::fromJson(R"({"speech":{"connections":[)" + script + "]}}").object(), &error),
            qPrintable(error));
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        QVERIFY(client.wait_ended());
        // QWebSocket tells a loss as 1000: what the stand-in did is in its record.
        const QList<SpeechFrame> closes =
            frames_of_kind(server_.speech().frames(), SpeechFrame::Kind::Close, false);
        QCOMPARE(closes.size(), 1);
        QCOMPARE(closes.first().close_code, code);
        QCOMPARE(client.close_reason(), reason);
        if (code != 1006)
            QCOMPARE(client.close_code(), code);
        // The next connection is left alone.
        Client next;
        QVERIFY(next.open(url(), usual_headers()));
        QTest::qWait(500);
        QVERIFY(!next.ended);
    }

    // In place of turn.start, the first message, once the turn's WAV header is in.
    void broken_answers_data() {
        QTest::addColumn<QString>("fault");
        QTest::newRow("garbage") << "garbage";
        QTest::newRow("a message cut short") << "cut_short";
        QTest::newRow("a reset in a message") << "reset_mid_frame";
        QTest::newRow("a 50 MB message") << "huge_message";
        QTest::newRow("a message without end") << "endless_message";
    }
    void broken_answers() {
        QFETCH(QString, fault);
        constexpr qint64 FIFTY_MB = 50LL * 1024 * 1024;
        QString error;
        QVERIFY2(server_.apply_json(
                     QJsonDocument::fromJson(
                         QStringLiteral(R"({"speech":{"connections":[{"fault":"%1"}]}})").arg(fault).toUtf8())
                         .object(),
                     &error),
                 qPrintable(error));
        QTcpSocket socket;
        QByteArray head;
        QVERIFY2(raw_open(socket, server_.port(), &head), head.constData());
        const QByteArray id = speech::new_id();
        socket.write(masked_frame(0x1, text("speech.config", id, speech::speech_config_body())));
        socket.write(masked_frame(
            0x1, text("speech.context", id, speech::speech_context_body(QStringLiteral("en-US")))));
        socket.write(masked_frame(0x2, audio(id, speech::wav_header(), true)));
        QVERIFY(socket.waitForBytesWritten(WAIT_MS));
        FrameWalker got;
        const bool flood =
            fault == QLatin1String("huge_message") || fault == QLatin1String("endless_message");
        const RawEnd end = read_raw(socket, got, flood ? FIFTY_MB + 10 * 1024 * 1024 : 1 << 20, 1000);
        const QByteArray turn_start = "X-RequestId: " + id +
                                      "\r\nContent-Type: application/json; charset=utf-8"
                                      "\r\nPath: turn.start\r\n\r\n";
        if (fault == QLatin1String("garbage")) {
            // Reserved bits and a reserved opcode: no valid frame at all; the connection stays.
            QCOMPARE(quint8(got.raw_start.at(0)), quint8(0x7B));
            QVERIFY(!end.ended);
        } else if (fault == QLatin1String("cut_short") || fault == QLatin1String("reset_mid_frame")) {
            QVERIFY(end.ended);
            QCOMPARE(end.error, fault == QLatin1String("cut_short") ? 0 : ECONNRESET);
            QCOMPARE(got.first_bytes, QList<quint8>{0x81});
            QVERIFY(got.mid_frame());
            QVERIFY(got.starts.first().startsWith("X-RequestId: " + id));
        } else if (fault == QLatin1String("huge_message")) {
            // One whole text frame of 50 MB, the message then blanks; the connection goes on.
            QVERIFY(!end.ended);
            QCOMPARE(got.first_bytes.value(0), quint8(0x81));
            QCOMPARE(got.lengths.value(0), quint64(FIFTY_MB));
            QVERIFY(got.starts.value(0).startsWith(turn_start.left(64)));
            QVERIFY(!got.mid_frame());
            QCOMPARE(got.received, 10 + FIFTY_MB);
        } else {
            // A text message begun and never finished: fragments for ever.
            QVERIFY(!end.ended);
            QVERIFY(got.received >= FIFTY_MB + 10 * 1024 * 1024);
            QCOMPARE(got.first_bytes.value(0), quint8(0x01));
            QVERIFY(got.starts.value(0).startsWith(turn_start.left(64)));
            QVERIFY(got.first_bytes.size() > 100);
            QVERIFY(std::all_of(got.first_bytes.begin() + 1, got.first_bytes.end(),
                                [](quint8 b) { return b == 0x00; }));
        }
        const QList<SpeechFrame> sent =
            frames_of_kind(server_.speech().frames(), SpeechFrame::Kind::Text, false);
        QCOMPARE(sent.last().note, "fault: " + fault.toLatin1());
        QVERIFY(sent.last().body.isEmpty()); // a flood is not kept in the record
        // The next connection is left alone.
        Client next;
        QVERIFY(next.open(url(), usual_headers()));
        next.begin(speech::new_id());
        QVERIFY(next.wait_for("turn.start"));
    }

    void a_default_connection_fault_meets_every_connection_until_cleared() {
        QString error;
        QVERIFY(server_.apply_json(
            QJsonDocument::fromJson(R"({"speech":{"connection_default":{"fault":"cut_short"}}})").object(),
            &error));
        for (int i = 0; i < 2; ++i) {
            Client client;
            QVERIFY(client.open(url(), usual_headers()));
            client.begin(speech::new_id());
            QVERIFY(client.wait_ended());
            QVERIFY(client.received.isEmpty());
        }
        QVERIFY(server_.apply_json(
            QJsonDocument::fromJson(R"({"speech":{"connection_default":null}})").object(), &error));
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        client.begin(speech::new_id());
        QVERIFY(client.wait_for("turn.start"));
    }

    // An upgrade's reply has no body: a trickle or a stall in it comes in its head.
    void the_upgrade_reply_can_come_in_pieces() {
        int status = 0;
        post(QStringLiteral("/_standin/faults"),
             R"({"replies":{"stt":[{"piece_bytes":40,"chunk_delay_ms":100}]}})", {}, &status);
        QCOMPARE(status, 200);
        QElapsedTimer clock;
        clock.start();
        QTcpSocket socket;
        QByteArray head;
        int reads = 0;
        QVERIFY2(raw_open(socket, server_.port(), &head, &reads), head.constData());
        const int pieces = int((head.size() + 39) / 40);
        QVERIFY2(reads >= pieces - 1,
                 qPrintable(QStringLiteral("%1 reads, %2 pieces").arg(reads).arg(pieces)));
        QVERIFY(clock.elapsed() >= (pieces - 1) * 100 - 50);
        // Then the socket is a recognition socket like any other.
        const QByteArray id = speech::new_id();
        socket.write(masked_frame(0x1, text("speech.config", id, speech::speech_config_body())));
        socket.write(masked_frame(
            0x1, text("speech.context", id, speech::speech_context_body(QStringLiteral("en-US")))));
        socket.write(masked_frame(0x2, audio(id, speech::wav_header(), true)));
        QVERIFY(socket.waitForBytesWritten(WAIT_MS));
        FrameWalker got;
        read_raw(socket, got, 1, WAIT_MS);
        QCOMPARE(got.first_bytes.value(0), quint8(0x81));
    }

    void a_silent_connection_answers_nothing() {
        QString error;
        QVERIFY(server_.apply_json(
            QJsonDocument::fromJson(R"({"speech":{"connections":[{"silent":true}]}})").object(), &error));
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        client.pcm(id, tone_ms(500) + silence_ms(600));
        client.send_binary(audio(id, {}));
        QTest::qWait(500);
        QVERIFY(client.received.isEmpty());
    }

    void close_now_ends_every_open_connection() {
        Client a, b;
        QVERIFY(a.open(url(), usual_headers()));
        QVERIFY(b.open(url(), usual_headers()));
        int status = 0;
        post(QStringLiteral("/_standin/faults"),
             R"({"speech":{"close_now":{"code":1001,"reason":"Going away"}}})", {}, &status);
        QCOMPARE(status, 200);
        QVERIFY(a.wait_ended());
        QVERIFY(b.wait_ended());
        QCOMPARE(a.close_code(), 1001);
        QCOMPARE(b.close_reason(), QStringLiteral("Going away"));
    }

    void the_limits_close_with_1000_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("settings");
        QTest::newRow("connection time from the query") << "maxConnectionDurationSecs=1" << QByteArray("{}");
        QTest::newRow("idle") << "" << QByteArray(R"({"idle_timeout_ms":500})");
    }
    void the_limits_close_with_1000() {
        QFETCH(QString, query);
        QFETCH(QByteArray, settings);
        QString error;
        QVERIFY(server_.apply_json(
            QJsonDocument::fromJson(R"({"speech":{"settings":)" + settings + "}}").object(), &error));
        Client client;
        QVERIFY(client.open(url(CONVERSATION, query), usual_headers()));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(client.wait_ended(5000));
        QCOMPARE(client.close_code(), 1000);
        QVERIFY(clock.elapsed() >= 400);
    }

    void an_upgrade_can_be_refused_with_any_status_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("403") << 403;
        QTest::newRow("429") << 429;
        QTest::newRow("500") << 500;
    }
    void an_upgrade_can_be_refused_with_any_status() {
        QFETCH(int, status);
        int got = 0;
        post(QStringLiteral("/_standin/faults"),
             QStringLiteral(R"({"replies":{"stt":[%1]}})").arg(status).toUtf8(), {}, &got);
        QCOMPARE(got, 200);
        Client client;
        QVERIFY(!client.open(url(), usual_headers()));
        QCOMPARE(last_upgrade_status(), status);
        Client next;
        QVERIFY(next.open(url(), usual_headers()));
    }

    void a_bad_speech_script_changes_nothing() {
        int status = 0;
        const QByteArray body =
            post(QStringLiteral("/_standin/faults"),
                 R"({"speech":{"phrases":["kept?"],"settings":{"gap_msx":1}}})", {}, &status);
        QCOMPARE(status, 400);
        QVERIFY(body.contains("gap_msx"));
        QVERIFY(!server_.speech().peek_phrase().has_value());
    }

    void every_frame_is_recorded_both_ways() {
        Client client;
        QVERIFY(client.open(url(), usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        client.pcm(id, tone_ms(400) + silence_ms(600));
        client.send_binary(audio(id, {}));
        QVERIFY(client.wait_for("turn.end"));
        const QList<SpeechFrame> frames = server_.speech().frames();
        QCOMPARE(frames[0].path, QByteArray("speech.config"));
        QVERIFY(frames[0].from_client);
        QCOMPARE(frames[0].headers.size(), 4);
        QCOMPARE(frames[0].headers[2].first, QByteArray("X-Timestamp"));
        QCOMPARE(frames[2].content_type, QByteArray("audio/x-wav"));
        QVERIFY(!frames[3].from_client);
        QCOMPARE(frames[3].path, QByteArray("turn.start"));
        bool phrase_with_arrival = false;
        for (const SpeechFrame& f : frames)
            if (f.path == "speech.phrase")
                phrase_with_arrival = f.speech_end_arrived_us > 0 && f.speech_end_arrived_us <= f.time_us;
        QVERIFY(phrase_with_arrival);
        // The control endpoint shows them too.
        std::unique_ptr<QNetworkReply> reply(network_.get(QNetworkRequest(
            QUrl(QStringLiteral("http://127.0.0.1:%1/_standin/requests").arg(server_.port())))));
        QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, WAIT_MS));
        const QJsonArray speech =
            QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("speech")).toArray();
        QCOMPARE(speech.size(), frames.size());
        QCOMPARE(speech[0].toObject().value(QStringLiteral("path")).toString(),
                 QStringLiteral("speech.config"));
    }

    // The separate program, with its phrases from a file.
    void the_program_takes_its_phrases_from_a_file() {
        QTemporaryFile phrases;
        QVERIFY(phrases.open());
        phrases.write("From the file, first.\n\n  Second line.  \n");
        phrases.close();
        test::StandinProcess program;
        QVERIFY(program.start({QStringLiteral("--phrases"), phrases.fileName()}));
        Client client;
        QVERIFY(client.open(
            QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(program.port()).arg(QLatin1String(CONVERSATION))),
            usual_headers()));
        const QByteArray id = speech::new_id();
        client.begin(id);
        client.pcm(id, tone_ms(400) + silence_ms(600) + tone_ms(400) + silence_ms(600) + tone_ms(400) +
                           silence_ms(600));
        QVERIFY(client.wait_for("speech.phrase", 3));
        const QList<Received> got = client.with_path("speech.phrase");
        QCOMPARE(got[0].json().value(QStringLiteral("DisplayText")).toString(),
                 QStringLiteral("From the file, first."));
        QCOMPARE(got[1].json().value(QStringLiteral("DisplayText")).toString(),
                 QStringLiteral("Second line."));
        QCOMPARE(got[2].json().value(QStringLiteral("DisplayText")).toString(),
                 QStringLiteral("I heard 0.4 seconds of speech."));
    }
};

QTEST_GUILESS_MAIN(TestStandinSpeech)
#include "tst_standin_speech.moc"

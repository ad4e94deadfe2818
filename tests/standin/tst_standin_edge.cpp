// The Edge read-aloud stand-in, seen from a client: the token check against the stand-in's own
// clock, the voice list, the synthesis turn sequence and frame layout, the audio, and the faults.

#include "tests/standin/mp3_check.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/standin_server.h"
#include "tools/standin/websocket.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QUrlQuery>
#include <QWebSocket>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

using namespace vantri;
using namespace vantri::standin;
using vantri::edge::TokenVersion;

namespace {

const QString CHROMIUM = QStringLiteral("155.0.4283.45");
const char* const VOICES_PATH = "/consumer/speech/synthesize/readaloud/voices/list";
const char* const SYNTH_PATH = "/consumer/speech/synthesize/readaloud/edge/v1";

QByteArray hex32() {
    QByteArray out;
    for (int i = 0; i < 4; ++i)
        out += QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
    return out;
}

struct TokenForm {
    TokenVersion token = TokenVersion::V2;   // the form of Sec-MS-GEC
    TokenVersion version = TokenVersion::V2; // the prefix of Sec-MS-GEC-Version
    qint64 clock_offset = 0;                 // the client's clock against the real one
};

QUrl voices_url(quint16 port, const TokenForm& form, const QByteArray& trusted = edge::TRUSTED_CLIENT_TOKEN) {
    const qint64 now = QDateTime::currentSecsSinceEpoch() + form.clock_offset;
    QUrl url(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(VOICES_PATH)));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("trustedclienttoken"), QString::fromLatin1(trusted));
    query.addQueryItem(QStringLiteral("Sec-MS-GEC"), QString::fromLatin1(edge::sec_ms_gec(form.token, now)));
    query.addQueryItem(QStringLiteral("Sec-MS-GEC-Version"),
                       QString::fromLatin1(edge::sec_ms_gec_version(form.version, CHROMIUM)));
    url.setQuery(query);
    return url;
}

// connection_id "-": none in the query.
QUrl synthesis_url(quint16 port, const TokenForm& form = {}, const QByteArray& connection_id = hex32(),
                   const QString& chromium = CHROMIUM) {
    const qint64 now = QDateTime::currentSecsSinceEpoch() + form.clock_offset;
    QUrl url(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(QLatin1String(SYNTH_PATH)));
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("TrustedClientToken"), QString::fromLatin1(edge::TRUSTED_CLIENT_TOKEN));
    if (connection_id != "-")
        query.addQueryItem(QStringLiteral("ConnectionId"), QString::fromLatin1(connection_id));
    query.addQueryItem(QStringLiteral("Sec-MS-GEC"), QString::fromLatin1(edge::sec_ms_gec(form.token, now)));
    query.addQueryItem(QStringLiteral("Sec-MS-GEC-Version"),
                       QString::fromLatin1(edge::sec_ms_gec_version(form.version, chromium)));
    url.setQuery(query);
    return url;
}

QByteArray js_date() {
    return QDateTime::currentDateTimeUtc()
        .toString(QStringLiteral("ddd MMM dd yyyy HH:mm:ss 'GMT+0000 (Coordinated Universal Time)'"))
        .toLatin1();
}

QByteArray config_frame(const QByteArray& word_boundary = "\"true\"") {
    return "X-Timestamp:" + js_date() +
           "\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
           "{\"context\":{\"synthesis\":{\"audio\":{\"metadataoptions\":{\"sentenceBoundaryEnabled\":"
           "\"false\","
           "\"wordBoundaryEnabled\":" +
           word_boundary + "},\"outputFormat\":\"audio-24khz-48kbitrate-mono-mp3\"}}}}\r\n";
}

QByteArray ssml_body(const QByteArray& voice, const QByteArray& escaped_text,
                     const QByteArray& rate = "+0%") {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='" +
           voice + "'><prosody pitch='+0Hz' rate='" + rate + "' volume='+0%'>" + escaped_text +
           "</prosody></voice></speak>";
}

QByteArray ssml_frame(const QByteArray& request_id, const QByteArray& body) {
    return "X-RequestId:" + request_id + "\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:" + js_date() +
           "Z\r\nPath:ssml\r\n\r\n" + body;
}

QByteArray brian_long() {
    return edge_long_voice_name(QStringLiteral("en-US-BrianMultilingualNeural")).toUtf8();
}

struct Header {
    QByteArray name;
    QByteArray value;
};

QList<Header> parse_headers(const QByteArray& block) {
    QList<Header> out;
    for (const QByteArray& line : block.split('\n')) {
        QByteArray l = line;
        if (l.endsWith('\r'))
            l.chop(1);
        if (l.isEmpty())
            continue;
        const qsizetype colon = l.indexOf(':');
        out.append({l.left(colon), l.mid(colon + 1).trimmed()});
    }
    return out;
}

QByteArray header_of(const QList<Header>& headers, const QByteArray& name) {
    for (const Header& h : headers) {
        if (h.name == name)
            return h.value;
    }
    return {};
}

bool has_header(const QList<Header>& headers, const QByteArray& name) {
    for (const Header& h : headers) {
        if (h.name == name)
            return true;
    }
    return false;
}

// What a client saw on one synthesis socket.
struct Frame {
    bool binary = false;
    QByteArray data;
    // Text frames: headers and body. Binary frames: the header block and the payload.
    QList<Header> headers;
    QByteArray body;
    bool well_formed = true; // binary: length prefix fits
};

Frame make_frame(bool binary, const QByteArray& data) {
    Frame f;
    f.binary = binary;
    f.data = data;
    if (!binary) {
        const qsizetype end = data.indexOf("\r\n\r\n");
        f.headers = parse_headers(data.left(end));
        f.body = data.mid(end + 4);
        return f;
    }
    if (data.size() < 2) {
        f.well_formed = false;
        return f;
    }
    const int n = (static_cast<quint8>(data[0]) << 8) | static_cast<quint8>(data[1]);
    if (n > data.size() - 2) {
        f.well_formed = false;
        return f;
    }
    f.headers = parse_headers(data.mid(2, n));
    f.body = data.mid(2 + n);
    return f;
}

class EdgeClient : public QObject {
public:
    explicit EdgeClient(const QUrl& url) {
        connect(&socket, &QWebSocket::textMessageReceived, this,
                [this](const QString& m) { frames.append(make_frame(false, m.toUtf8())); });
        connect(&socket, &QWebSocket::binaryMessageReceived, this,
                [this](const QByteArray& m) { frames.append(make_frame(true, m)); });
        connect(&socket, &QWebSocket::disconnected, this, [this] { closed = true; });
        socket.open(url);
    }

    bool wait_connected(int ms = 5000) {
        if (socket.state() == QAbstractSocket::ConnectedState)
            return true;
        QSignalSpy spy(&socket, &QWebSocket::connected);
        return spy.wait(ms) || socket.state() == QAbstractSocket::ConnectedState;
    }

    void send(const QByteArray& text) { socket.sendTextMessage(QString::fromUtf8(text)); }

    // Waits for the count-th turn.end (counting from the start), or the close.
    bool wait_turn_end(int count = 1, int ms = 15000) {
        QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            if (turn_ends() >= count)
                return true;
            if (closed)
                return false;
            QTest::qWait(10);
        }
        return false;
    }

    int turn_ends() const {
        int n = 0;
        for (const Frame& f : frames) {
            if (!f.binary && header_of(f.headers, "Path") == "turn.end")
                ++n;
        }
        return n;
    }

    QByteArray audio() const {
        QByteArray all;
        for (const Frame& f : frames) {
            if (f.binary && f.well_formed && header_of(f.headers, "Content-Type") == "audio/mpeg")
                all += f.body;
        }
        return all;
    }

    QWebSocket socket;
    QList<Frame> frames;
    bool closed = false;
};

// A raw upgrade request, to see the status line and headers of a refusal.
struct RawReply {
    int status = 0;
    QList<Header> headers;
};

RawReply raw_upgrade(quint16 port, const QUrl& url) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    RawReply reply;
    if (!socket.waitForConnected(5000))
        return reply;
    const QByteArray target =
        url.path(QUrl::FullyEncoded).toLatin1() + '?' + url.query(QUrl::FullyEncoded).toLatin1();
    socket.write(
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray data;
    while (!data.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
        data += socket.readAll();
    const QByteArray head = data.left(data.indexOf("\r\n\r\n"));
    const qsizetype eol = head.indexOf("\r\n");
    reply.status = head.left(eol).split(' ').value(1).toInt();
    reply.headers = parse_headers(head.mid(eol + 2));
    return reply;
}

// Opens the synthesis socket by hand, to see its bytes as they come; head is the upgrade reply's.
bool raw_open(QTcpSocket& socket, const QUrl& url, QByteArray* head) {
    const quint16 port = static_cast<quint16>(url.port());
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return false;
    const QByteArray target =
        url.path(QUrl::FullyEncoded).toLatin1() + '?' + url.query(QUrl::FullyEncoded).toLatin1();
    socket.write(
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    QByteArray data;
    while (!data.contains("\r\n\r\n")) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(5000))
            break;
        data += socket.read(1); // not a byte past the head
    }
    *head = data;
    return data.contains("\r\n\r\n");
}

// A client text frame, masked as clients must.
QByteArray masked_text_frame(const QByteArray& payload) {
    QByteArray frame;
    frame.append(static_cast<char>(0x81));
    const qsizetype n = payload.size();
    if (n < 126) {
        frame.append(static_cast<char>(0x80 | n));
    } else {
        frame.append(static_cast<char>(0x80 | 126));
        frame.append(static_cast<char>((n >> 8) & 0xFF));
        frame.append(static_cast<char>(n & 0xFF));
    }
    const QByteArray mask("\x12\x34\x56\x78", 4);
    frame += mask;
    for (qsizetype i = 0; i < n; ++i)
        frame.append(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// RFC 1123 ("Sun, 20 Dec 2026 22:12:21 GMT"); Qt 6.4's RFC 2822 parser refuses the "GMT".
qint64 parse_http_date(const QByteArray& text) {
    QDateTime t =
        QLocale::c().toDateTime(QString::fromLatin1(text), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
    if (!t.isValid())
        return -1;
    t.setTimeSpec(Qt::UTC);
    return t.toSecsSinceEpoch();
}

} // namespace

class TestStandinEdge : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(server.start_in_thread(0), qPrintable(server.error_text())); }
    void init() { server.state().reset(); }
    void cleanupTestCase() { server.stop(); }

    void voice_list() {
        QNetworkReply* reply = get(voices_url(server.port(), {}));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
        QVERIFY(document.isArray());
        const QJsonArray voices = document.array();
        QVERIFY(voices.size() >= 10);
        int brian = -1;
        for (int i = 0; i < voices.size(); ++i) {
            const QJsonObject v = voices[i].toObject();
            for (const char* field : {"Name", "ShortName", "Gender", "Locale", "SuggestedCodec",
                                      "FriendlyName", "Status", "VoiceTag"})
                QVERIFY2(v.contains(QLatin1String(field)), field);
            QCOMPARE(v.value(QLatin1String("Name")).toString(),
                     edge_long_voice_name(v.value(QLatin1String("ShortName")).toString()));
            if (v.value(QLatin1String("ShortName")).toString() ==
                QLatin1String("en-US-BrianMultilingualNeural"))
                brian = i;
        }
        QVERIFY(brian > 0); // listed, but not first
        QCOMPARE(
            edge_long_voice_name(QStringLiteral("zh-CN-liaoning-XiaobeiNeural")),
            QStringLiteral("Microsoft Server Speech Text to Speech Voice (zh-CN-liaoning, XiaobeiNeural)"));
        reply->deleteLater();
    }

    void voice_list_token_check_data() {
        QTest::addColumn<int>("mode");           // 1 or 2: the stand-in's token form
        QTest::addColumn<int>("token");          // the client's token form
        QTest::addColumn<int>("prefix");         // the client's version prefix
        QTest::addColumn<qint64>("server_skew"); // the stand-in's clock against the real one
        QTest::addColumn<int>("status");
        QTest::newRow("v2 current") << 2 << 2 << 2 << qint64(0) << 200;
        QTest::newRow("v1 mode, v1 token") << 1 << 1 << 1 << qint64(0) << 200;
        QTest::newRow("v1 token in v2 mode") << 2 << 1 << 1 << qint64(0) << 403;
        QTest::newRow("v2 token in v1 mode") << 1 << 2 << 2 << qint64(0) << 403;
        QTest::newRow("v2 token, 1- prefix") << 2 << 2 << 1 << qint64(0) << 403;
        QTest::newRow("stand-in clock 10 min ahead") << 2 << 2 << 2 << qint64(600) << 403;
        QTest::newRow("stand-in clock 10 min behind") << 2 << 2 << 2 << qint64(-600) << 403;
    }

    void voice_list_token_check() {
        QFETCH(int, mode);
        QFETCH(int, token);
        QFETCH(int, prefix);
        QFETCH(qint64, server_skew);
        QFETCH(int, status);
        server.set_edge_token_version(mode == 1 ? TokenVersion::V1 : TokenVersion::V2);
        server.set_clock_skew(server_skew);
        TokenForm form{token == 1 ? TokenVersion::V1 : TokenVersion::V2,
                       prefix == 1 ? TokenVersion::V1 : TokenVersion::V2, 0};
        QNetworkReply* reply = get(voices_url(server.port(), form));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QVERIFY(reply->hasRawHeader("Date"));
        const qint64 date = parse_http_date(reply->rawHeader("Date"));
        QVERIFY(qAbs(date - (QDateTime::currentSecsSinceEpoch() + server_skew)) <= 2);
        if (status == 403) {
            // The skew correction works: a token made for the stand-in's Date is taken.
            form.clock_offset = date - QDateTime::currentSecsSinceEpoch();
            reply->deleteLater();
            if (mode == token && mode == prefix) {
                reply = get(voices_url(server.port(), form));
                QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
            }
        }
        reply->deleteLater();
    }

    void voice_list_wrong_trusted_token() {
        QNetworkReply* reply = get(voices_url(server.port(), {}, "0000000000000000000000000000000F"));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 403);
        reply->deleteLater();
        QVERIFY(server.requests(Route::EdgeVoices).last().note.contains("trustedclienttoken"));
    }

    void upgrade_refused_with_date() {
        server.set_clock_skew(900);
        const RawReply refused = raw_upgrade(server.port(), synthesis_url(server.port()));
        QCOMPARE(refused.status, 403);
        const qint64 date = parse_http_date(header_of(refused.headers, "Date"));
        QVERIFY(qAbs(date - (QDateTime::currentSecsSinceEpoch() + 900)) <= 2);
        QVERIFY(!has_header(refused.headers, "Sec-WebSocket-Accept"));

        // With the client's clock put right by the Date, the upgrade goes through.
        const RawReply accepted = raw_upgrade(
            server.port(), synthesis_url(server.port(), {TokenVersion::V2, TokenVersion::V2, 900}));
        QCOMPARE(accepted.status, 101);
        QCOMPARE(header_of(accepted.headers, "Sec-WebSocket-Accept"),
                 QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    }

    void upgrade_v1_mode() {
        server.set_edge_token_version(TokenVersion::V1);
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port())).status, 403);
        QCOMPARE(
            raw_upgrade(server.port(), synthesis_url(server.port(), {TokenVersion::V1, TokenVersion::V1, 0}))
                .status,
            101);
    }

    void upgrade_checks_connection_id_when_present() {
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port(), {}, "not-hex")).status, 400);
        // Widely used clients leave it out, and the service serves them.
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port(), {}, "-")).status, 101);
        server.update_settings([](Settings& s) { s.check_connection_id = false; });
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port(), {}, "not-hex")).status, 101);
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port(), {}, "-")).status, 101);
    }

    void only_the_version_prefix_is_checked() {
        // Whether the service looks at the browser version after the prefix is not known.
        for (const QString& chromium : {QStringLiteral("130.0.2849.68"), QStringLiteral("1"), QString()})
            QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port(), {}, hex32(), chromium)).status,
                     101);
    }

    void websocket_accept_value() {
        // The example of RFC 6455, section 1.3.
        QCOMPARE(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), QByteArray("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
        QVERIFY(websocket_key_valid("dGhlIHNhbXBsZSBub25jZQ=="));
        QVERIFY(!websocket_key_valid("c2hvcnQ="));
    }

    void turn_sequence_and_frames() {
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        const QByteArray id = hex32();
        client.send(config_frame());
        client.send(ssml_frame(id, ssml_body(brian_long(), "Hello there, this is a test &amp; more.")));
        QVERIFY(client.wait_turn_end());

        const QList<Frame>& frames = client.frames;
        QVERIFY(frames.size() >= 6);
        QVERIFY(!frames[0].binary);
        QCOMPARE(header_of(frames[0].headers, "Path"), QByteArray("turn.start"));
        QCOMPARE(header_of(frames[1].headers, "Path"), QByteArray("response"));
        QCOMPARE(header_of(frames.last().headers, "Path"), QByteArray("turn.end"));
        int audio_frames = 0;
        int metadata = 0;
        bool end_frame_seen = false;
        for (const Frame& f : frames) {
            QCOMPARE(header_of(f.headers, "X-RequestId"), id);
            if (!f.binary) {
                QVERIFY(QJsonDocument::fromJson(f.body).isObject());
                if (header_of(f.headers, "Path") == "audio.metadata")
                    ++metadata;
                continue;
            }
            QVERIFY(f.well_formed);
            QVERIFY(!end_frame_seen); // the empty frame is the last binary one
            // u16 big-endian header length, CR LF after every header line, no blank line.
            const int n = (static_cast<quint8>(f.data[0]) << 8) | static_cast<quint8>(f.data[1]);
            QVERIFY(f.data.mid(2, n).endsWith("Path:audio\r\n"));
            QVERIFY(!f.data.mid(2, n).contains("\r\n\r\n"));
            QCOMPARE(header_of(f.headers, "Path"), QByteArray("audio"));
            if (has_header(f.headers, "Content-Type")) {
                QCOMPARE(header_of(f.headers, "Content-Type"), QByteArray("audio/mpeg"));
                QVERIFY(!f.body.isEmpty());
                ++audio_frames;
            } else {
                QVERIFY(f.body.isEmpty());
                end_frame_seen = true;
            }
        }
        QVERIFY(end_frame_seen);
        QVERIFY2(audio_frames >= 3, qPrintable(QString::number(audio_frames)));
        QVERIFY(metadata >= 5); // one per word, as asked by wordBoundaryEnabled
        // The first audio frame comes after turn.start and response.
        QVERIFY(!frames[2].binary || has_header(frames[2].headers, "Content-Type"));

        const QByteArray mp3 = client.audio();
        const test::Mp3Scan scan = test::scan_mp3(mp3);
        QVERIFY2(scan.ok, qPrintable(scan.problem));
        QCOMPARE(scan.sample_rate, 24000);
        QCOMPARE(scan.kbps, 48);
        QVERIFY(scan.mono);
        QVERIFY(scan.frames > 20); // more than a second of speech
        QVERIFY(mp3.size() > 3000);
        QCOMPARE(static_cast<quint8>(mp3[0]), quint8(0xFF));
        QCOMPARE(static_cast<quint8>(mp3[1]) & 0xE0, 0xE0);

        // What the client sent is on record.
        const QList<RecordedMessage> messages = server.edge_messages();
        QCOMPARE(messages.size(), 2);
        QCOMPARE(messages[0].path, QByteArray("speech.config"));
        QCOMPARE(messages[1].path, QByteArray("ssml"));
        QVERIFY(messages[1].note.isEmpty());
        const QList<RecordedRequest> upgrades = server.requests(Route::EdgeSynthesis);
        QCOMPARE(upgrades.size(), 1);
        QCOMPARE(upgrades[0].status, 101);
        QVERIFY(upgrades[0].query.contains("ConnectionId="));
    }

    void short_voice_name_and_no_metadata() {
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send(config_frame("false"));
        client.send(ssml_frame(hex32(), ssml_body("en-GB-SoniaNeural", "Short name works too.", "-20%")));
        QVERIFY(client.wait_turn_end());
        for (const Frame& f : client.frames)
            QVERIFY(header_of(f.headers, "Path") != "audio.metadata");
        QVERIFY(test::scan_mp3(client.audio()).ok);
    }

    void several_turns_on_one_socket() {
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send(config_frame());
        const QByteArray first = hex32();
        const QByteArray second = hex32();
        client.send(ssml_frame(first, ssml_body(brian_long(), "First turn.")));
        QVERIFY(client.wait_turn_end(1));
        const qsizetype split = client.frames.size();
        client.send(ssml_frame(second, ssml_body(brian_long(), "Second turn, a little longer.")));
        QVERIFY(client.wait_turn_end(2));
        for (qsizetype i = 0; i < client.frames.size(); ++i)
            QCOMPARE(header_of(client.frames[i].headers, "X-RequestId"), i < split ? first : second);
    }

    void one_turn_per_socket() {
        for (int round = 0; round < 3; ++round) {
            EdgeClient client(synthesis_url(server.port()));
            QVERIFY(client.wait_connected());
            client.send(config_frame());
            client.send(
                ssml_frame(hex32(), ssml_body(brian_long(), "Round " + QByteArray::number(round) + ".")));
            QVERIFY(client.wait_turn_end());
            QVERIFY(test::scan_mp3(client.audio()).ok);
            client.socket.close();
        }
        QTRY_COMPARE(server.requests(Route::EdgeSynthesis).size(), 3);
    }

    void fragmented_client_frames_and_ping() {
        EdgeClient client(synthesis_url(server.port()));
        client.socket.setOutgoingFrameSize(7); // every message in many continuation frames
        QVERIFY(client.wait_connected());
        QSignalSpy pong(&client.socket, &QWebSocket::pong);
        client.socket.ping("are you there");
        QVERIFY(pong.wait(5000));
        QCOMPARE(pong.first().at(1).toByteArray(), QByteArray("are you there"));
        client.send(config_frame());
        client.send(ssml_frame(hex32(), ssml_body(brian_long(), "Fragmented.")));
        QVERIFY(client.wait_turn_end());
        QVERIFY(test::scan_mp3(client.audio()).ok);
    }

    void refused_ssml_data() {
        QTest::addColumn<QByteArray>("ssml");
        QTest::addColumn<QByteArray>("note");
        QTest::newRow("unlisted voice") << ssml_body("en-US-NobodyNeural", "Hi.") << QByteArray("not listed");
        QTest::newRow("raw ampersand")
            << ssml_body(brian_long(), "Fish & chips") << QByteArray("well-formed");
        QTest::newRow("two voices")
            << QByteArray(
                   "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
                   "<voice name='en-US-GuyNeural'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>a</prosody>"
                   "</voice><voice name='en-US-GuyNeural'><prosody pitch='+0Hz' rate='+0%' volume='+0%'>b"
                   "</prosody></voice></speak>")
            << QByteArray("exactly one <voice>");
        QTest::newRow("markup inside prosody")
            << ssml_body(brian_long(), "a <break time='1s'/> b") << QByteArray("text only");
        QTest::newRow("vertical tab")
            << ssml_body(brian_long(), "a\x0b b") << QByteArray("control character");
    }

    void refused_ssml() {
        QFETCH(QByteArray, ssml);
        QFETCH(QByteArray, note);
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send(config_frame());
        client.send(ssml_frame(hex32(), ssml));
        // What the real service does with SSML it would not produce: a turn with no audio.
        QVERIFY(client.wait_turn_end());
        QVERIFY(client.audio().isEmpty());
        const QList<RecordedMessage> messages = server.edge_messages();
        QCOMPARE(messages.size(), 2);
        QVERIFY2(messages[1].note.contains(note), messages[1].note.constData());
    }

    // What other clients send, and the service serves: the turn has audio.
    void served_as_the_service_serves_it_data() {
        QTest::addColumn<QList<QByteArray>>("messages");
        QTest::addColumn<QByteArray>("request_id"); // the id every reply frame carries
        const QByteArray id = hex32();
        QTest::newRow("rate without sign")
            << QList<QByteArray>{config_frame(), ssml_frame(id, ssml_body(brian_long(), "Hi there.", "0%"))}
            << id;
        QTest::newRow("rate and volume as numbers")
            << QList<QByteArray>{config_frame(),
                                 ssml_frame(
                                     id, "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' "
                                         "xml:lang='en-US'><voice name='en-US-GuyNeural'><prosody "
                                         "rate='1' volume='100'>Hi there.</prosody></voice></speak>")}
            << id;
        QTest::newRow("raw greater-than")
            << QList<QByteArray>{config_frame(), ssml_frame(id, ssml_body(brian_long(), "five > four"))}
            << id;
        QTest::newRow("speak without version and language, a comment")
            << QList<QByteArray>{config_frame(),
                                 ssml_frame(id,
                                            "<speak xmlns='http://www.w3.org/2001/10/synthesis'><!-- hi -->"
                                            "<voice name='en-US-GuyNeural'><prosody pitch='+0Hz' "
                                            "rate='+0%' volume='+0%'>Hi there.</prosody></voice></speak>")}
            << id;
        QTest::newRow("ssml without speech.config")
            << QList<QByteArray>{ssml_frame(id, ssml_body(brian_long(), "Hi there."))} << id;
        const QByteArray upper = hex32().toUpper().replace('0', 'A');
        QTest::newRow("upper-case request id")
            << QList<QByteArray>{config_frame(), ssml_frame(upper, ssml_body(brian_long(), "Hi there."))}
            << upper;
        QTest::newRow("no Content-Type, no X-Timestamp, LF line ends")
            << QList<QByteArray>{QByteArray("Path:speech.config\r\n\r\n{}"),
                                 "X-RequestId:" + id + "\nPath:ssml\r\n\r\n" +
                                     ssml_body(brian_long(), "Hi there.")}
            << id;
        QTest::newRow("pretty-printed config, boolean flags")
            << QList<
                   QByteArray>{QByteArray(
                                   "Path:speech.config\r\n\r\n{\n  \"context\": {\"synthesis\": {\"audio\": "
                                   "{\"metadataoptions\": {\"wordBoundaryEnabled\": true}, "
                                   "\"outputFormat\": \"audio-24khz-96kbitrate-mono-mp3\"}}}\n}\n"),
                               ssml_frame(id, ssml_body(brian_long(), "Hi there."))}
            << id;
    }

    void served_as_the_service_serves_it() {
        QFETCH(QList<QByteArray>, messages);
        QFETCH(QByteArray, request_id);
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        for (const QByteArray& m : messages)
            client.send(m);
        QVERIFY(client.wait_turn_end());
        const test::Mp3Scan scan = test::scan_mp3(client.audio());
        QVERIFY2(scan.ok, qPrintable(scan.problem));
        for (const Frame& f : client.frames)
            QCOMPARE(header_of(f.headers, "X-RequestId"), request_id);
        for (const RecordedMessage& m : server.edge_messages())
            QVERIFY2(m.note.isEmpty(), m.note.constData());
    }

    // Messages that mean nothing to the service are left unanswered; the socket stays open and the
    // next turn is served.
    void messages_it_cannot_use_are_ignored_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("binary");
        QTest::newRow("no header block") << QByteArray("hello") << false;
        QTest::newRow("header line without a colon") << QByteArray("Path ssml\r\n\r\n<speak/>") << false;
        QTest::newRow("unknown path") << QByteArray("X-Timestamp:x\r\nPath:weird\r\n\r\n{}") << false;
        QTest::newRow("binary message") << QByteArray("\x00\x02hi", 4) << true;
    }

    void messages_it_cannot_use_are_ignored() {
        QFETCH(QByteArray, message);
        QFETCH(bool, binary);
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        if (binary)
            client.socket.sendBinaryMessage(message);
        else
            client.send(message);
        client.send(config_frame());
        client.send(ssml_frame(hex32(), ssml_body(brian_long(), "Still here.")));
        QVERIFY(client.wait_turn_end());
        QVERIFY(test::scan_mp3(client.audio()).ok);
        QVERIFY(!client.closed);
        const QList<RecordedMessage> seen = server.edge_messages();
        QCOMPARE(seen.size(), 3);
        QVERIFY2(seen[0].note.startsWith("ignored: "), seen[0].note.constData());
    }

    void output_format_it_cannot_make_gives_no_audio() {
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send("Path:speech.config\r\n\r\n{\"context\":{\"synthesis\":{\"audio\":{\"outputFormat\":"
                    "\"webm-24khz-16bit-mono-opus\"}}}}");
        client.send(ssml_frame(hex32(), ssml_body(brian_long(), "Opus, please.")));
        QVERIFY(client.wait_turn_end());
        QVERIFY(client.audio().isEmpty());
        QVERIFY(server.edge_messages().last().note.contains("MP3 only"));
    }

    void turn_faults_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("turn_end");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("audio");
        QTest::newRow("no_audio") << "no_audio" << true << false << false;
        QTest::newRow("close_before_turn_end") << "close_before_turn_end" << false << true << true;
        QTest::newRow("close_before_any_frame") << "close_before_any_frame" << false << true << false;
        QTest::newRow("short_binary_frame") << "short_binary_frame" << true << false << true;
        QTest::newRow("header_length_too_big") << "header_length_too_big" << true << false << true;
        QTest::newRow("wrong_path") << "wrong_path" << true << false << true;
        QTest::newRow("wrong_content_type") << "wrong_content_type" << true << false << true;
        QTest::newRow("empty_audio_mpeg") << "empty_audio_mpeg" << true << false << true;
        QTest::newRow("data_without_content_type") << "data_without_content_type" << true << false << true;
        QTest::newRow("unknown_text_path") << "unknown_text_path" << true << false << true;
    }

    void turn_faults() {
        QFETCH(QString, fault);
        QFETCH(bool, turn_end);
        QFETCH(bool, closes);
        QFETCH(bool, audio);
        QString error;
        QVERIFY2(server.apply_json(QJsonObject{{QStringLiteral("edge_turns"), QJsonArray{fault}}}, &error),
                 qPrintable(error));
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send(config_frame());
        client.send(ssml_frame(hex32(), ssml_body(brian_long(), "Something to say here.")));
        if (turn_end) {
            QVERIFY(client.wait_turn_end());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(client.closed, 10000);
            QCOMPARE(client.turn_ends(), 0);
        }
        QCOMPARE(!client.audio().isEmpty(), audio);
        if (closes)
            QVERIFY(client.closed);

        bool odd = false;
        for (const Frame& f : client.frames) {
            const QByteArray path = header_of(f.headers, "Path");
            if (f.binary) {
                const bool has_type = has_header(f.headers, "Content-Type");
                const QByteArray type = header_of(f.headers, "Content-Type");
                odd = odd || !f.well_formed || path != "audio" || (has_type && type != "audio/mpeg") ||
                      (!has_type && !f.body.isEmpty()) || (has_type && f.body.isEmpty());
            } else {
                odd = odd || (path != "turn.start" && path != "response" && path != "audio.metadata" &&
                              path != "turn.end");
            }
        }
        const bool bad_frame =
            fault != QLatin1String("no_audio") && !fault.startsWith(QLatin1String("close_"));
        QCOMPARE(odd, bad_frame);

        // The next turn is normal again.
        EdgeClient next(synthesis_url(server.port()));
        QVERIFY(next.wait_connected());
        next.send(config_frame());
        next.send(ssml_frame(hex32(), ssml_body(brian_long(), "Normal again.")));
        QVERIFY(next.wait_turn_end());
        QVERIFY(test::scan_mp3(next.audio()).ok);
    }

    void garbage_frame_breaks_the_socket() {
        server.script_edge_turns({EdgeTurnFault::GarbageFrame});
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send(config_frame());
        client.send(ssml_frame(hex32(), ssml_body(brian_long(), "Garbage follows.")));
        // The client's WebSocket refuses the frame and drops the connection.
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 10000);
        QCOMPARE(client.turn_ends(), 0);
    }

    void silence() {
        server.set_edge_turn_default(EdgeTurnFault::Silence);
        EdgeClient client(synthesis_url(server.port()));
        QVERIFY(client.wait_connected());
        client.send(config_frame());
        client.send(ssml_frame(hex32(), ssml_body(brian_long(), "Anyone?")));
        QTest::qWait(700);
        QVERIFY(client.frames.isEmpty());
        QVERIFY(!client.closed);
    }

    void reset_mid_frame() {
        server.script_edge_turns({EdgeTurnFault::ResetMidFrame});
        QTcpSocket socket;
        QByteArray head;
        QVERIFY(raw_open(socket, synthesis_url(server.port()), &head));
        QVERIFY2(head.startsWith("HTTP/1.1 101"), head.constData());
        socket.write(masked_text_frame(config_frame()));
        socket.write(
            masked_text_frame(ssml_frame(hex32(), ssml_body(brian_long(), "Broken off mid-frame."))));
        QVERIFY(socket.waitForBytesWritten(5000));
        // Read on the bare descriptor, to tell a reset from an orderly end.
        const int fd = static_cast<int>(socket.socketDescriptor());
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        qint64 received = socket.bytesAvailable();
        int end_errno = 0;
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received += n;
                continue;
            }
            end_errno = n == 0 ? 0 : errno;
            break;
        }
        QCOMPARE(end_errno, ECONNRESET);
        QVERIFY(received > 0); // the turn had begun
    }

    void trickle_sends_a_byte_a_second() {
        server.script_edge_turns({EdgeTurnFault::Trickle});
        QTcpSocket socket;
        QByteArray head;
        QVERIFY(raw_open(socket, synthesis_url(server.port()), &head));
        QVERIFY2(head.startsWith("HTTP/1.1 101"), head.constData());
        socket.write(masked_text_frame(config_frame()));
        socket.write(masked_text_frame(ssml_frame(hex32(), ssml_body(brian_long(), "Drip, drip."))));
        QByteArray got;
        QList<qint64> arrivals;
        QElapsedTimer clock;
        clock.start();
        while (got.size() < 3 && clock.elapsed() < 20000) {
            socket.waitForReadyRead(100);
            for (const char byte : socket.readAll()) {
                got.append(byte);
                arrivals.append(clock.elapsed());
            }
        }
        QCOMPARE(got.size(), 3);
        QCOMPARE(static_cast<quint8>(got[0]), quint8(0x81)); // a whole text frame begins
        QVERIFY2(arrivals[2] - arrivals[0] >= 1000,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(arrivals[0]).arg(arrivals[1]).arg(arrivals[2])));
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }

    void flood_of_audio_data() {
        QTest::addColumn<EdgeTurnFault>("fault");
        QTest::addColumn<bool>("ends");
        QTest::newRow("huge_audio") << EdgeTurnFault::HugeAudio << true;
        QTest::newRow("endless_audio") << EdgeTurnFault::EndlessAudio << false;
    }
    void flood_of_audio() {
        QFETCH(EdgeTurnFault, fault);
        QFETCH(bool, ends);
        constexpr qint64 FIFTY_MB = 50LL * 1024 * 1024;
        server.script_edge_turns({fault});
        QWebSocket socket;
        qint64 audio = 0;
        bool turn_end = false;
        connect(&socket, &QWebSocket::binaryMessageReceived, this, [&](const QByteArray& message) {
            const Frame frame = make_frame(true, message);
            if (header_of(frame.headers, "Content-Type") == "audio/mpeg")
                audio += frame.body.size();
            if (!ends && audio > FIFTY_MB + 10 * 1024 * 1024)
                socket.close();
        });
        connect(&socket, &QWebSocket::textMessageReceived, this, [&](const QString& message) {
            turn_end = turn_end || message.contains(QLatin1String("Path:turn.end"));
        });
        socket.open(synthesis_url(server.port()));
        QTRY_COMPARE(socket.state(), QAbstractSocket::ConnectedState);
        socket.sendTextMessage(QString::fromUtf8(config_frame()));
        socket.sendTextMessage(
            QString::fromUtf8(ssml_frame(hex32(), ssml_body(brian_long(), "Over and over."))));
        QTRY_VERIFY_WITH_TIMEOUT(turn_end || socket.state() == QAbstractSocket::UnconnectedState, 60000);
        QCOMPARE(turn_end, ends);
        // Frames of the turn's audio, whole: close to 50 MB of them, or more than that with no end.
        if (ends)
            QVERIFY2(audio > FIFTY_MB * 9 / 10 && audio <= FIFTY_MB, qPrintable(QString::number(audio)));
        else
            QVERIFY2(audio > FIFTY_MB, qPrintable(QString::number(audio)));
    }

    void scripted_upgrade_refusal() {
        server.script_statuses(Route::EdgeSynthesis, {403, 503});
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port())).status, 403);
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port())).status, 503);
        QCOMPARE(raw_upgrade(server.port(), synthesis_url(server.port())).status, 101);
    }

private:
    QNetworkReply* get(const QUrl& url) {
        QNetworkRequest request(url);
        request.setTransferTimeout(10000);
        QNetworkReply* reply = nam.get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(15000);
        return reply;
    }

    StandinServer server;
    QNetworkAccessManager nam;
};

QTEST_GUILESS_MAIN(TestStandinEdge)
#include "tst_standin_edge.moc"

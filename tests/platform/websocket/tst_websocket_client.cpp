// The WebSocket client against a server on loopback that, once the upgrade is done, sends whatever
// bytes the test gives it: what the client makes of them, and what it answers.

#include "platform/websocket/frame_reader.h"
#include "platform/websocket/websocket_client.h"
#include "tools/standin/websocket.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using vantri::standin::WebSocketConnection;
using vantri::websocket::FrameReader;
using vantri::websocket::ServerFrame;
using vantri::websocket::WebSocketClient;

Q_DECLARE_METATYPE(ServerFrame::Kind)

namespace {

constexpr int WAIT_MS = 5000;

// A server frame as it goes on the wire: never masked.
QByteArray frame(quint8 opcode, const QByteArray& payload, bool fin = true) {
    QByteArray out;
    out.append(char((fin ? 0x80 : 0x00) | opcode));
    if (payload.size() < 126) {
        out.append(char(payload.size()));
    } else {
        out.append(char(126));
        out.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF));
    }
    return out + payload;
}

QByteArray close_body(int code, const QByteArray& reason = {}) {
    QByteArray body;
    body.append(char(code >> 8)).append(char(code & 0xFF));
    return body + reason;
}

// Accepts one connection, answers its upgrade with 101 and the given bytes, and then reads the
// client's frames as a server does.
class RawServer : public QObject {
public:
    explicit RawServer(QByteArray after_upgrade) : after_upgrade_(std::move(after_upgrade)) {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            QTcpSocket* socket = server_.nextPendingConnection();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_upgrade(socket); });
        });
        server_.listen(QHostAddress::LocalHost);
    }
    QUrl url() const { return QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server_.serverPort())); }

    // What the client's close said: its code (1005 for a close with no code), once it came.
    std::optional<int> client_close;
    QList<QByteArray> client_pongs;

private:
    void read_upgrade(QTcpSocket* socket) {
        request_ += socket->readAll();
        const qsizetype end = request_.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        QByteArray key;
        for (const QByteArray& line : request_.first(end).split('\n'))
            if (line.toLower().startsWith("sec-websocket-key:"))
                key = line.mid(line.indexOf(':') + 1).trimmed();
        socket->disconnect(this);
        socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                      vantri::standin::websocket_accept(key) + "\r\n\r\n");
        auto* ws = new WebSocketConnection(socket, request_.sliced(end + 4), this);
        connect(ws, &WebSocketConnection::closed, this, [this](int code, const QByteArray&) {
            if (!client_close)
                client_close = code;
        });
        ws->send_raw(after_upgrade_);
    }

    QTcpServer server_;
    QByteArray after_upgrade_;
    QByteArray request_;
};

} // namespace

class TestWebSocketClient : public QObject {
    Q_OBJECT
private slots:
    // The server's close is answered with its code when an endpoint may send that code, and with
    // no code at all when it may not (a close frame of one byte is no code either).
    void a_close_is_answered_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("reason");
        QTest::addColumn<int>("answered");
        QTest::newRow("1000 with a reason") << close_body(1000, "bye") << 1000 << QByteArray("bye") << 1000;
        QTest::newRow("4000") << close_body(4000) << 4000 << QByteArray() << 4000;
        QTest::newRow("1011") << close_body(1011, "Internal error") << 1011 << QByteArray("Internal error")
                              << 1011;
        QTest::newRow("no code") << QByteArray() << 1005 << QByteArray() << 1005;
        QTest::newRow("a one-byte body") << QByteArray(1, '\x03') << 1005 << QByteArray() << 1005;
        QTest::newRow("1005 written in the frame") << close_body(1005) << 1005 << QByteArray() << 1005;
        QTest::newRow("1006 written in the frame") << close_body(1006) << 1006 << QByteArray() << 1005;
        QTest::newRow("1015 written in the frame") << close_body(1015) << 1015 << QByteArray() << 1005;
        QTest::newRow("999, below every code") << close_body(999) << 999 << QByteArray() << 1005;
        QTest::newRow("2999, kept for standards") << close_body(2999) << 2999 << QByteArray() << 1005;
        QTest::newRow("5000, above every code") << close_body(5000) << 5000 << QByteArray() << 1005;
    }
    void a_close_is_answered() {
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QByteArray, reason);
        QFETCH(int, answered);
        RawServer server(frame(0x8, body));
        WebSocketClient client;
        QSignalSpy ended(&client, &WebSocketClient::ended);
        client.open(server.url(), {});
        QVERIFY(ended.wait(WAIT_MS));
        QCOMPARE(ended.first().at(0).toBool(), true); // a clean close
        QCOMPARE(client.close_code(), code);
        QCOMPARE(client.close_reason(), reason);
        QVERIFY(QTest::qWaitFor([&] { return server.client_close.has_value(); }, WAIT_MS));
        QCOMPARE(*server.client_close, answered);
    }

    // A fragmented message comes whole, however many pieces it came in and whatever control frames
    // came between them.
    void fragments_make_one_message() {
        RawServer server(frame(0x1, "Path: turn", false) + frame(0x9, "are you there") +
                         frame(0x0, ".", false) + frame(0x0, "end\r\n\r\n{}") +
                         frame(0x2, QByteArray(300, 'a')));
        WebSocketClient client;
        QSignalSpy texts(&client, &WebSocketClient::text_message);
        QSignalSpy binaries(&client, &WebSocketClient::binary_message);
        client.open(server.url(), {});
        QVERIFY(QTest::qWaitFor([&] { return binaries.size() == 1; }, WAIT_MS));
        QCOMPARE(texts.size(), 1);
        QCOMPARE(texts.first().at(0).toByteArray(), QByteArray("Path: turn.end\r\n\r\n{}"));
        QCOMPARE(binaries.first().at(0).toByteArray(), QByteArray(300, 'a'));
    }

    // The reader alone: what a server's bytes come to, and when it stops reading.
    void the_reader_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QList<ServerFrame::Kind>>("kinds");
        using K = ServerFrame::Kind;
        QTest::newRow("a message, a ping, a pong")
            << frame(0x1, "hi") + frame(0x9, "p") + frame(0xA, "") << QList<K>{K::Text, K::Ping, K::Pong};
        QTest::newRow("nothing after a close")
            << frame(0x8, close_body(1000)) + frame(0x1, "late") << QList<K>{K::Close};
        QTest::newRow("nothing after a failure")
            << QByteArray("\x81\x82", 2) + "abcdef" + frame(0x1, "late") << QList<K>{K::Failure};
        QTest::newRow("reserved bits") << QByteArray("\xC1\x00", 2) << QList<K>{K::Failure};
        QTest::newRow("an unknown kind") << frame(0x3, "x") << QList<K>{K::Failure};
        QTest::newRow("a continuation without a message") << frame(0x0, "x") << QList<K>{K::Failure};
        QTest::newRow("a message inside another")
            << frame(0x1, "a", false) + frame(0x2, "b") << QList<K>{K::Failure};
        QTest::newRow("a fragmented ping") << frame(0x9, "p", false) << QList<K>{K::Failure};
        QTest::newRow("a ping over 125 bytes") << frame(0x9, QByteArray(126, 'p')) << QList<K>{K::Failure};
        QTest::newRow("a message over the limit")
            << frame(0x2, QByteArray(1001, 'x')) << QList<K>{K::Failure};
        QTest::newRow("fragments over the limit")
            << frame(0x2, QByteArray(600, 'x'), false) + frame(0x0, QByteArray(401, 'x'))
            << QList<K>{K::Failure};
        QTest::newRow("a 64-bit length far over the limit")
            << QByteArray("\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10) << QList<K>{K::Failure};
        // Refused at the header, with none of the payload come: nothing is held for it.
        QTest::newRow("a ping announced over 125 bytes")
            << QByteArray("\x89\x7E\x03\xE8", 4) << QList<K>{K::Failure};
        QTest::newRow("a frame of an unknown kind announced")
            << QByteArray("\x83\x7E\x03\xE8", 4) << QList<K>{K::Failure};
        QTest::newRow("a continuation without a message announced")
            << QByteArray("\x80\x7E\x03\xE8", 4) << QList<K>{K::Failure};
        QTest::newRow("a frame not yet whole") << frame(0x1, "hello").chopped(1) << QList<K>{};
    }
    void the_reader() {
        QFETCH(QByteArray, bytes);
        QFETCH(QList<ServerFrame::Kind>, kinds);
        FrameReader reader(1000);
        reader.append(bytes);
        QList<ServerFrame::Kind> got;
        while (const auto frame = reader.next())
            got << frame->kind;
        QCOMPARE(got, kinds);
        QCOMPARE(reader.over(), !kinds.isEmpty() && (kinds.last() == ServerFrame::Kind::Close ||
                                                     kinds.last() == ServerFrame::Kind::Failure));
        if (reader.over())
            QCOMPARE(reader.held_bytes(), 0);
    }
};

QTEST_GUILESS_MAIN(TestWebSocketClient)
#include "tst_websocket_client.moc"

#pragma once

// The server side of RFC 6455 on a socket that the HTTP server has handed over after its
// "101 Switching Protocols": masked client frames, text, binary, close, ping and pong, and
// fragmented messages. No extension is negotiated. Sending is unmasked, as servers do; raw bytes
// can be written as well, to send frames that are broken on purpose.

#include <QByteArray>
#include <QObject>
#include <QString>

class QTcpSocket;

namespace vantri::standin {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
QByteArray websocket_accept(const QByteArray& key);
// A valid Sec-WebSocket-Key: base64 of exactly 16 bytes.
bool websocket_key_valid(const QByteArray& key);

class WebSocketConnection : public QObject {
    Q_OBJECT
public:
    enum Opcode : quint8 {
        Continuation = 0x0,
        Text = 0x1,
        Binary = 0x2,
        Close = 0x8,
        Ping = 0x9,
        Pong = 0xA
    };

    // Takes the socket over (becomes its parent); `leftover` is what the HTTP layer read past the
    // upgrade request, already the first frame bytes.
    WebSocketConnection(QTcpSocket* socket, const QByteArray& leftover, QObject* parent = nullptr);
    ~WebSocketConnection() override;

    void send_text(const QByteArray& utf8);
    void send_binary(const QByteArray& data);
    void send_frame(quint8 opcode, const QByteArray& payload, bool fin = true);
    void send_raw(const QByteArray& bytes);
    // A server frame as it goes on the wire (unmasked).
    static QByteArray encode_frame(quint8 opcode, const QByteArray& payload, bool fin = true);
    // What is written and not yet taken by the system, for senders that keep pace with the peer.
    qint64 bytes_to_write() const;
    // Starts the close handshake (a close frame with the code and reason), then closes the TCP
    // connection once the peer has answered, or after a second.
    void close(quint16 code = 1000, const QByteArray& reason = {});
    // Ends the TCP connection at once, with no close frame.
    void drop();
    // Resets the TCP connection: no close frame, no orderly close either.
    void reset();
    bool is_open() const;

signals:
    void text_received(const QByteArray& utf8);
    void binary_received(const QByteArray& data);
    void ping_received(const QByteArray& payload);
    // The connection is over: the peer's close code (1005 none, 1006 lost without a close frame).
    void closed(int code, const QByteArray& reason);
    void protocol_error(const QString& what);
    // The system took some of what was written.
    void bytes_written();

private:
    void on_ready_read();
    void parse();
    void fail(quint16 code, const QString& what);
    void finish(int code, const QByteArray& reason);

    QTcpSocket* socket_;
    QByteArray buffer_;
    QByteArray message_;
    quint8 message_opcode_ = 0;
    bool in_fragmented_ = false;
    bool close_sent_ = false;
    bool finished_ = false;
};

} // namespace vantri::standin

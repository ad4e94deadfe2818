#pragma once

#include "platform/http/blocking_http.h"
#include "platform/websocket/frame_reader.h"

#include <QByteArray>
#include <QObject>
#include <QUrl>

class QTcpSocket;

namespace vantri::websocket {

// A small RFC 6455 client over QTcpSocket / QSslSocket, shared by the Edge read-aloud client and the
// speech recognition client. QWebSocket keeps the reply to a refused upgrade to itself (Edge tells
// its clock only in that reply's Date header, the recognition service its refusals only in the
// status); here every header sent and received is ours. No extensions, no subprotocol. Lives on
// one thread, which must run an event loop.
class WebSocketClient : public QObject {
    Q_OBJECT
public:
    // The longest message the client takes (far above anything the services send: an audio frame
    // is a few kilobytes); a longer one fails the connection.
    static constexpr quint64 MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

    explicit WebSocketClient(QObject* parent = nullptr);
    ~WebSocketClient() override;

    // Connects to a ws:// or wss:// address and sends the upgrade request with these extra
    // headers. Ends in opened(), refused() or failed().
    void open(const QUrl& url, const http::Headers& headers);
    void send_text(const QByteArray& utf8);
    void send_binary(const QByteArray& data);
    // Sends a close frame (1000 unless told otherwise) and ends the connection once it is written;
    // emits nothing more but closed(), once the connection is gone.
    void close(quint16 code = 1000, const QByteArray& reason = {});
    bool is_open() const { return state_ == State::Open; }
    // The longest message taken from the server, whole (its fragments together), in place of
    // MAX_MESSAGE_BYTES; a longer one ends the connection as a breach, before more of it is held.
    // Set before open().
    void set_max_message_bytes(quint64 bytes) { reader_ = FrameReader(bytes); }

    // After ended(true, ...): the code and reason of the server's close frame (1005 and empty when
    // the frame carried none).
    int close_code() const { return close_code_; }
    QByteArray close_reason() const { return close_reason_; }

signals:
    void opened();
    // The server answered the upgrade with something other than 101.
    void refused(int status, const vantri::http::Headers& headers);
    void text_message(const QByteArray& utf8);
    void binary_message(const QByteArray& data);
    // Bytes arrived (for inactivity timers).
    void activity();
    // The connection is over: the server closed it with a close frame (clean_close), or it
    // dropped (no error), or it failed: a socket error or a breach of the protocol (error set).
    void ended(bool clean_close, const QString& error);
    // A close() of ours has completed: the connection is gone.
    void closed();

private:
    enum class State { Idle, Connecting, Handshaking, Open, Closing, Done };

    void on_connected();
    void on_ready_read();
    void on_disconnected();
    void on_socket_error();
    void read_handshake_reply();
    void read_frames();
    void send_frame(quint8 opcode, const QByteArray& payload);
    void fail(const QString& error);
    void finish(bool clean_close, const QString& error);

    QTcpSocket* socket_ = nullptr;
    State state_ = State::Idle;
    QByteArray request_;
    QByteArray key_;
    QByteArray buffer_; // the upgrade reply, until it is whole
    FrameReader reader_{MAX_MESSAGE_BYTES};
    int close_code_ = 0;
    QByteArray close_reason_;
};

} // namespace vantri::websocket

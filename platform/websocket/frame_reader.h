#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace vantri::websocket {

// One thing a server's bytes come to: a whole message, a control frame, or a breach of the
// protocol.
struct ServerFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close, Failure };
    Kind kind = Kind::Failure;
    // Text, Binary: the whole message. Ping, Pong: the frame's payload. Close: the frame's reason.
    QByteArray payload;
    int close_code = 0; // Close: the code, 1005 when the frame carries none
    QString error;      // Failure: what the server did wrong

    friend bool operator==(const ServerFrame&, const ServerFrame&) = default;
};

// The body of the close frame that answers a server's close with this code: the code itself when
// it is one an endpoint may put in a close frame (RFC 6455 7.4.1), else nothing (as for a close
// that carried no code, 1005).
QByteArray close_answer(int code);

// Reads RFC 6455 frames as a client receives them (a server's frames are never masked), from bytes
// as they arrive, and puts fragmented messages together. Needs no socket: the caller feeds it what
// it read and answers pings and closes itself. A message (or a frame) longer than the limit is a
// failure, so the reader never holds much more than a message and the frame it waits for.
class FrameReader {
public:
    explicit FrameReader(quint64 max_message_bytes) : max_message_bytes_(max_message_bytes) {}

    // Bytes that arrived; after a Close or a Failure they are not looked at.
    void append(const QByteArray& bytes);
    // What the next whole frame of the bytes held gives; nothing while more bytes are needed, or
    // once a Close or a Failure has been given.
    std::optional<ServerFrame> next();

    bool over() const { return over_; }
    // What the reader holds: bytes of a frame not yet whole, and of a message not yet ended.
    qsizetype held_bytes() const { return buffer_.size() + message_.size(); }

private:
    std::optional<ServerFrame> take_frame();
    ServerFrame failure(const QString& error);

    quint64 max_message_bytes_;
    bool over_ = false;
    QByteArray buffer_;
    QByteArray message_; // a fragmented message in the making
    quint8 message_opcode_ = 0;
};

} // namespace vantri::websocket

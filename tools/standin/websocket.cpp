#include "tools/standin/websocket.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace vantri::standin {

namespace {

constexpr qsizetype MAX_MESSAGE_BYTES = 16 * 1024 * 1024;

bool valid_utf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

} // namespace

QByteArray websocket_accept(const QByteArray& key) {
    return QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
        .toBase64();
}

bool websocket_key_valid(const QByteArray& key) {
    const auto decoded = QByteArray::fromBase64Encoding(key, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 16 && key.size() == 24;
}

WebSocketConnection::WebSocketConnection(QTcpSocket* socket, const QByteArray& leftover, QObject* parent)
    : QObject(parent), socket_(socket), buffer_(leftover) {
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, &WebSocketConnection::on_ready_read);
    connect(socket_, &QTcpSocket::bytesWritten, this, &WebSocketConnection::bytes_written);
    connect(socket_, &QTcpSocket::disconnected, this, [this] { finish(1006, {}); });
    if (!buffer_.isEmpty())
        QTimer::singleShot(0, this, &WebSocketConnection::parse);
}

WebSocketConnection::~WebSocketConnection() {
    if (socket_)
        disconnect(socket_, nullptr, this, nullptr);
}

bool WebSocketConnection::is_open() const {
    return !finished_ && socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void WebSocketConnection::send_frame(quint8 opcode, const QByteArray& payload, bool fin) {
    if (is_open())
        socket_->write(encode_frame(opcode, payload, fin));
}

qint64 WebSocketConnection::bytes_to_write() const {
    return socket_ ? socket_->bytesToWrite() : 0;
}

QByteArray WebSocketConnection::encode_frame(quint8 opcode, const QByteArray& payload, bool fin) {
    QByteArray frame;
    frame.append(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F)));
    const quint64 n = static_cast<quint64>(payload.size());
    if (n < 126) {
        frame.append(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        frame.append(static_cast<char>(126));
        frame.append(static_cast<char>((n >> 8) & 0xFF));
        frame.append(static_cast<char>(n & 0xFF));
    } else {
        frame.append(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(static_cast<char>((n >> shift) & 0xFF));
    }
    frame += payload;
    return frame;
}

void WebSocketConnection::send_text(const QByteArray& utf8) {
    send_frame(Text, utf8);
}

void WebSocketConnection::send_binary(const QByteArray& data) {
    send_frame(Binary, data);
}

void WebSocketConnection::send_raw(const QByteArray& bytes) {
    if (is_open())
        socket_->write(bytes);
}

void WebSocketConnection::close(quint16 code, const QByteArray& reason) {
    if (!is_open() || close_sent_)
        return;
    QByteArray payload;
    payload.append(static_cast<char>((code >> 8) & 0xFF));
    payload.append(static_cast<char>(code & 0xFF));
    payload += reason.left(123);
    send_frame(Close, payload);
    close_sent_ = true;
    socket_->flush();
    QTimer::singleShot(1000, this, [this] {
        if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState)
            socket_->disconnectFromHost();
    });
}

void WebSocketConnection::reset() {
    if (!socket_)
        return;
    socket_->flush();
    // Linger on, for no time: the close then resets the connection.
    const linger no_linger{1, 0};
    ::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &no_linger,
                 sizeof no_linger);
    socket_->abort();
}

void WebSocketConnection::drop() {
    if (!socket_)
        return;
    socket_->flush();
    socket_->disconnectFromHost();
}

void WebSocketConnection::fail(quint16 code, const QString& what) {
    emit protocol_error(what);
    close(code, what.toUtf8());
    buffer_.clear();
}

void WebSocketConnection::finish(int code, const QByteArray& reason) {
    if (finished_)
        return;
    finished_ = true;
    emit closed(code, reason);
}

void WebSocketConnection::on_ready_read() {
    buffer_ += socket_->readAll();
    parse();
}

void WebSocketConnection::parse() {
    while (!finished_ && socket_) {
        if (buffer_.size() < 2)
            return;
        const auto b0 = static_cast<quint8>(buffer_[0]);
        const auto b1 = static_cast<quint8>(buffer_[1]);
        const bool fin = b0 & 0x80;
        const quint8 rsv = b0 & 0x70;
        const quint8 opcode = b0 & 0x0F;
        const bool masked = b1 & 0x80;
        quint64 length = b1 & 0x7F;
        qsizetype at = 2;
        if (length == 126) {
            if (buffer_.size() < 4)
                return;
            length = (static_cast<quint64>(static_cast<quint8>(buffer_[2])) << 8) |
                     static_cast<quint8>(buffer_[3]);
            at = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10)
                return;
            length = 0;
            for (int i = 0; i < 8; ++i)
                length = (length << 8) | static_cast<quint8>(buffer_[2 + i]);
            at = 10;
        }
        if (rsv != 0)
            return fail(1002, QStringLiteral("reserved bits set with no extension negotiated"));
        if (!masked)
            return fail(1002, QStringLiteral("client frame not masked"));
        const bool control = opcode & 0x08;
        if (opcode != Continuation && opcode != Text && opcode != Binary && opcode != Close &&
            opcode != Ping && opcode != Pong)
            return fail(1002, QStringLiteral("unknown opcode %1").arg(opcode));
        if (control && (!fin || length > 125))
            return fail(1002, QStringLiteral("control frame fragmented or longer than 125 bytes"));
        if (length > static_cast<quint64>(MAX_MESSAGE_BYTES))
            return fail(1009, QStringLiteral("frame too big"));
        if (buffer_.size() < at + 4 + static_cast<qsizetype>(length))
            return;
        const QByteArray mask = buffer_.mid(at, 4);
        QByteArray payload = buffer_.mid(at + 4, static_cast<qsizetype>(length));
        for (qsizetype i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
        buffer_.remove(0, at + 4 + static_cast<qsizetype>(length));

        switch (opcode) {
        case Ping:
            emit ping_received(payload);
            send_frame(Pong, payload);
            break;
        case Pong:
            break;
        case Close: {
            int code = 1005;
            QByteArray reason;
            if (payload.size() == 1)
                return fail(1002, QStringLiteral("close frame with a one-byte payload"));
            if (payload.size() >= 2) {
                code = (static_cast<quint8>(payload[0]) << 8) | static_cast<quint8>(payload[1]);
                reason = payload.mid(2);
            }
            if (!close_sent_) {
                QByteArray echo;
                if (payload.size() >= 2)
                    echo = payload.left(2);
                send_frame(Close, echo);
                close_sent_ = true;
            }
            socket_->flush();
            // The peer's code first: with nothing left to write, disconnectFromHost() reports the
            // end of the connection at once, which would otherwise read as a loss (1006).
            finish(code, reason);
            socket_->disconnectFromHost();
            return;
        }
        case Continuation:
            if (!in_fragmented_)
                return fail(1002, QStringLiteral("continuation frame with no message in progress"));
            message_ += payload;
            if (message_.size() > MAX_MESSAGE_BYTES)
                return fail(1009, QStringLiteral("message too big"));
            break;
        default: // Text, Binary
            if (in_fragmented_)
                return fail(1002, QStringLiteral("new data frame inside a fragmented message"));
            message_ = payload;
            message_opcode_ = opcode;
            in_fragmented_ = true;
            break;
        }
        if (!control && fin) {
            in_fragmented_ = false;
            const QByteArray message = std::exchange(message_, QByteArray());
            if (message_opcode_ == Text) {
                if (!valid_utf8(message))
                    return fail(1007, QStringLiteral("text message is not valid UTF-8"));
                emit text_received(message);
            } else {
                emit binary_received(message);
            }
        }
    }
}

} // namespace vantri::standin

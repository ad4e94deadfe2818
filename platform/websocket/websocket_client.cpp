#include "platform/websocket/websocket_client.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTcpSocket>

using namespace Qt::StringLiterals;

namespace vantri::websocket {
namespace {

constexpr char ACCEPT_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Far above anything a service sends in its reply to the upgrade.
constexpr qsizetype MAX_HANDSHAKE_REPLY_BYTES = 64 * 1024;
// What the socket takes from the system ahead of our reading: a server that sends faster than we
// read is held back by the connection's own flow control, not by our memory.
constexpr qint64 READ_AHEAD_BYTES = 256 * 1024;

// The frames the client sends.
enum Opcode : quint8 {
    TEXT = 0x1,
    BINARY = 0x2,
    CLOSE = 0x8,
    PONG = 0xA,
};

QByteArray random_bytes(int count) {
    QByteArray bytes(count, '\0');
    for (char& b : bytes)
        b = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QByteArray header_value(const http::Headers& headers, const QByteArray& name) {
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return {};
}

} // namespace

WebSocketClient::WebSocketClient(QObject* parent) : QObject(parent) {}

WebSocketClient::~WebSocketClient() {
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
    }
}

void WebSocketClient::open(const QUrl& url, const http::Headers& headers) {
    const bool secure = url.scheme() == u"wss"_s;
    state_ = State::Connecting;
    if (!secure && url.scheme() != u"ws"_s) {
        QMetaObject::invokeMethod(
            this, [this] { fail(u"The address is not a ws:// or wss:// address."_s); }, Qt::QueuedConnection);
        return;
    }
    const quint16 port = quint16(url.port(secure ? 443 : 80));
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(port);

    key_ = random_bytes(16).toBase64();
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + host +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key_ +
               "\r\nSec-WebSocket-Version: 13\r\n";
    for (const auto& header : headers)
        request_ += header.first + ": " + header.second + "\r\n";
    request_ += "\r\n";

    if (secure) {
        auto* ssl = new QSslSocket(this);
        socket_ = ssl;
        connect(ssl, &QSslSocket::encrypted, this, &WebSocketClient::on_connected);
    } else {
        socket_ = new QTcpSocket(this);
        connect(socket_, &QTcpSocket::connected, this, &WebSocketClient::on_connected);
    }
    socket_->setReadBufferSize(READ_AHEAD_BYTES);
    connect(socket_, &QTcpSocket::readyRead, this, &WebSocketClient::on_ready_read);
    connect(socket_, &QTcpSocket::disconnected, this, &WebSocketClient::on_disconnected);
    connect(socket_, &QTcpSocket::errorOccurred, this, &WebSocketClient::on_socket_error);
    if (secure)
        static_cast<QSslSocket*>(socket_)->connectToHostEncrypted(url.host(), port);
    else
        socket_->connectToHost(url.host(), port);
}

void WebSocketClient::send_text(const QByteArray& utf8) {
    if (state_ == State::Open)
        send_frame(TEXT, utf8);
}

void WebSocketClient::send_binary(const QByteArray& data) {
    if (state_ == State::Open)
        send_frame(BINARY, data);
}

void WebSocketClient::close(quint16 code, const QByteArray& reason) {
    if (state_ == State::Done || state_ == State::Closing || !socket_)
        return;
    if (state_ == State::Open) {
        QByteArray payload;
        payload.append(char(code >> 8)).append(char(code & 0xFF));
        payload += reason.left(123); // a control frame carries at most 125 bytes
        send_frame(CLOSE, payload);
        socket_->flush(); // hand the close frame to the system before the socket goes
    }
    state_ = State::Closing;
    socket_->disconnectFromHost();
}

void WebSocketClient::on_connected() {
    if (state_ != State::Connecting)
        return;
    state_ = State::Handshaking;
    // Frames are small and answered at once: waiting for delayed acknowledgements costs tens of ms.
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_->write(request_);
}

void WebSocketClient::on_ready_read() {
    if (state_ == State::Done || state_ == State::Closing) {
        socket_->readAll();
        return;
    }
    buffer_ += socket_->readAll();
    emit activity();
    if (state_ == State::Handshaking)
        read_handshake_reply();
    if (state_ == State::Open)
        read_frames();
}

void WebSocketClient::on_disconnected() {
    if (state_ == State::Handshaking || state_ == State::Open)
        on_ready_read(); // whatever arrived with the end of the connection
    switch (state_) {
    case State::Connecting:
    case State::Handshaking:
        fail(u"The connection closed before the WebSocket upgrade completed."_s);
        break;
    case State::Open:
        finish(false, {}); // dropped without a close frame: the owner knows how far it got
        break;
    case State::Closing:
        state_ = State::Done;
        emit closed();
        break;
    case State::Idle:
    case State::Done:
        break;
    }
}

void WebSocketClient::on_socket_error() {
    if (state_ == State::Done || state_ == State::Closing)
        return;
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError)
        return; // disconnected() follows and tells how far we got
    fail(socket_->errorString());
}

void WebSocketClient::read_handshake_reply() {
    const qsizetype end = buffer_.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer_.size() > MAX_HANDSHAKE_REPLY_BYTES)
            fail(u"The upgrade reply is too long."_s);
        return;
    }
    const QList<QByteArray> lines = buffer_.first(end).split('\n');
    buffer_.remove(0, end + 4);
    const QList<QByteArray> status_line = lines.first().trimmed().split(' ');
    bool numeric = false;
    const int status = status_line.size() >= 2 ? status_line[1].toInt(&numeric) : 0;
    if (!status_line.first().startsWith("HTTP/") || !numeric) {
        fail(u"The upgrade reply is not HTTP."_s);
        return;
    }
    http::Headers headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            headers.append({line.first(colon).trimmed(), line.sliced(colon + 1).trimmed()});
    }
    if (status != 101) {
        state_ = State::Done;
        socket_->disconnect(this);
        socket_->abort();
        emit refused(status, headers);
        return;
    }
    const QByteArray expected_accept =
        QCryptographicHash::hash(key_ + ACCEPT_GUID, QCryptographicHash::Sha1).toBase64();
    if (header_value(headers, "Upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
        !header_value(headers, "Connection").toLower().contains("upgrade") ||
        header_value(headers, "Sec-WebSocket-Accept") != expected_accept) {
        fail(u"The upgrade reply is not a valid WebSocket handshake."_s);
        return;
    }
    if (!header_value(headers, "Sec-WebSocket-Extensions").isEmpty()) {
        fail(u"The server chose a WebSocket extension that was not offered."_s);
        return;
    }
    state_ = State::Open;
    emit opened();
}

void WebSocketClient::read_frames() {
    reader_.append(std::exchange(buffer_, {}));
    while (state_ == State::Open) {
        const std::optional<ServerFrame> frame = reader_.next();
        if (!frame)
            return;
        switch (frame->kind) {
        case ServerFrame::Kind::Text:
            emit text_message(frame->payload);
            break;
        case ServerFrame::Kind::Binary:
            emit binary_message(frame->payload);
            break;
        case ServerFrame::Kind::Ping:
            send_frame(PONG, frame->payload);
            break;
        case ServerFrame::Kind::Pong:
            break;
        case ServerFrame::Kind::Close:
            close_code_ = frame->close_code;
            close_reason_ = frame->payload;
            send_frame(CLOSE, close_answer(frame->close_code));
            finish(true, {});
            return;
        case ServerFrame::Kind::Failure:
            fail(frame->error);
            return;
        }
    }
}

void WebSocketClient::send_frame(quint8 opcode, const QByteArray& payload) {
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    const quint64 length = quint64(payload.size());
    if (length < 126) {
        frame.append(char(0x80 | length));
    } else if (length <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        frame.append(char(length >> 8)).append(char(length & 0xFF));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((length >> shift) & 0xFF));
    }
    const QByteArray mask = random_bytes(4);
    frame += mask;
    QByteArray masked = payload;
    for (qsizetype i = 0; i < masked.size(); ++i)
        masked[i] = char(masked[i] ^ mask[i % 4]);
    frame += masked;
    socket_->write(frame);
}

void WebSocketClient::fail(const QString& error) {
    finish(false, error);
}

void WebSocketClient::finish(bool clean_close, const QString& error) {
    if (state_ == State::Done)
        return;
    state_ = State::Done;
    if (socket_) {
        socket_->disconnect(this);
        if (clean_close)
            socket_->disconnectFromHost();
        else
            socket_->abort();
    }
    emit ended(clean_close, error);
}

} // namespace vantri::websocket

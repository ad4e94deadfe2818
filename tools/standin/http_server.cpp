#include "tools/standin/http_server.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace vantri::standin {

namespace {

constexpr qsizetype MAX_HEAD_BYTES = 64 * 1024;
constexpr qsizetype MAX_BODY_BYTES = 32 * 1024 * 1024;
// Blank filler goes out in blocks of this size, while fewer than FILLER_BUFFERED bytes wait.
constexpr qint64 FILLER_BLOCK = 64 * 1024;
constexpr qint64 FILLER_BUFFERED = 4 * FILLER_BLOCK;

bool is_token_char(char c) {
    static const QByteArray specials = "()<>@,;:\\\"/[]?={} \t";
    return c > 32 && c < 127 && !specials.contains(c);
}

bool header_list_has(const QByteArray& value, const QByteArray& token) {
    const QList<QByteArray> items = value.split(',');
    for (const QByteArray& item : items) {
        if (item.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

// ---- HttpRequest ----

QByteArray HttpRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool HttpRequest::has_header(const QByteArray& name) const {
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QList<QByteArray> HttpRequest::header_values(const QByteArray& name) const {
    QList<QByteArray> values;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            values.append(value);
    }
    return values;
}

QByteArray HttpRequest::query_value(const QByteArray& name, bool ignore_case) const {
    const QList<QByteArray> items = query.split('&');
    for (const QByteArray& item : items) {
        const qsizetype eq = item.indexOf('=');
        QByteArray key = QByteArray::fromPercentEncoding(eq < 0 ? item : item.left(eq));
        const bool same = ignore_case ? key.compare(name, Qt::CaseInsensitive) == 0 : key == name;
        if (same) {
            QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
            value.replace('+', ' ');
            return QByteArray::fromPercentEncoding(value);
        }
    }
    return {};
}

bool HttpRequest::has_query_item(const QByteArray& name, bool ignore_case) const {
    if (!has_query)
        return false;
    const QList<QByteArray> items = query.split('&');
    for (const QByteArray& item : items) {
        const qsizetype eq = item.indexOf('=');
        QByteArray key = QByteArray::fromPercentEncoding(eq < 0 ? item : item.left(eq));
        if (ignore_case ? key.compare(name, Qt::CaseInsensitive) == 0 : key == name)
            return true;
    }
    return false;
}

// ---- HttpResponse ----

HttpResponse HttpResponse::json(int status, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    response.body = {body};
    return response;
}

HttpResponse HttpResponse::text(int status, const QByteArray& body, const QByteArray& content_type) {
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), content_type));
    response.body = {body};
    return response;
}

void HttpResponse::set_header(const QByteArray& name, const QByteArray& value) {
    for (auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry.second = value;
            return;
        }
    }
    headers.append(qMakePair(name, value));
}

QByteArray HttpResponse::body_bytes() const {
    QByteArray all;
    for (const QByteArray& piece : body)
        all += piece;
    return all;
}

QByteArray reason_phrase(int status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 415:
        return "Unsupported Media Type";
    case 422:
        return "Unprocessable Entity";
    case 426:
        return "Upgrade Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Status";
    }
}

QByteArray http_date(qint64 unix_seconds) {
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime t = QDateTime::fromSecsSinceEpoch(unix_seconds, Qt::UTC);
    const QDate d = t.date();
    const QTime tm = t.time();
    return QByteArray(days[d.dayOfWeek() - 1]) + ", " + QByteArray::number(d.day()).rightJustified(2, '0') +
           ' ' + months[d.month() - 1] + ' ' + QByteArray::number(d.year()) + ' ' +
           QByteArray::number(tm.hour()).rightJustified(2, '0') + ':' +
           QByteArray::number(tm.minute()).rightJustified(2, '0') + ':' +
           QByteArray::number(tm.second()).rightJustified(2, '0') + " GMT";
}

// ---- HttpConnection ----

HttpConnection::HttpConnection(HttpServer* server, QTcpSocket* socket, quint64 id, int accept_delay_ms)
    : QObject(server), server_(server), socket_(socket), id_(id) {
    socket_->setParent(this);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::on_ready_read);
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] {
        if (filling_)
            send_filler();
    });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
        closing_ = true;
        timer_->stop();
        deleteLater();
    });
    if (accept_delay_ms > 0) {
        QTimer::singleShot(accept_delay_ms, this, [this] {
            started_ = true;
            on_ready_read();
        });
    } else {
        started_ = true;
        QTimer::singleShot(0, this, &HttpConnection::on_ready_read);
    }
}

HttpConnection::~HttpConnection() {
    notify_done();
}

void HttpConnection::notify_done() {
    if (auto done = std::exchange(done_, nullptr))
        done();
}

bool HttpConnection::is_open() const {
    return socket_ && !closing_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void HttpConnection::on_ready_read() {
    if (!started_ || !socket_ || closing_)
        return;
    buffer_ += socket_->readAll();
    try_parse();
}

void HttpConnection::write(const QByteArray& bytes) {
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState)
        socket_->write(bytes);
}

void HttpConnection::close_socket() {
    closing_ = true;
    timer_->stop();
    if (socket_) {
        socket_->flush();
        socket_->disconnectFromHost();
    }
}

void HttpConnection::reset_socket() {
    closing_ = true;
    timer_->stop();
    if (!socket_)
        return;
    socket_->flush();
    // Linger on, for no time: the close then resets the connection.
    const linger no_linger{1, 0};
    ::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_LINGER, &no_linger,
                 sizeof no_linger);
    socket_->abort();
}

void HttpConnection::fail_request(int status, const QByteArray& message) {
    // The request cannot be read: answer it and close, since the stream is out of step.
    HttpRequest bad;
    bad.method = "-";
    bad.path = "-";
    bad.connection_id = id_;
    server_->observe(bad, status, message);
    const QByteArray body = message + "\n";
    write(
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_phrase(status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\nConnection: close\r\nDate: " + http_date(server_->now()) + "\r\n\r\n" + body);
    buffer_.clear();
    close_socket();
}

void HttpConnection::try_parse() {
    if (busy_ || closing_)
        return;
    const qsizetype head_end = buffer_.indexOf("\r\n\r\n");
    if (head_end < 0) {
        if (buffer_.size() > MAX_HEAD_BYTES)
            fail_request(431, "request head too large");
        return;
    }
    if (head_end > MAX_HEAD_BYTES) {
        fail_request(431, "request head too large");
        return;
    }
    // Each line keeps its CR; the split leaves an empty element after the last LF.
    QList<QByteArray> lines = buffer_.left(head_end + 2).split('\n');
    lines.removeLast();
    HttpRequest request;
    request.connection_id = id_;
    request.index_on_connection = requests_seen_;
    {
        QByteArray line = lines.value(0);
        if (!line.endsWith('\r')) {
            fail_request(400, "request line must end in CR LF");
            return;
        }
        line.chop(1);
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty()) {
            fail_request(400, "malformed request line");
            return;
        }
        for (char c : parts[0]) {
            if (!is_token_char(c)) {
                fail_request(400, "malformed method");
                return;
            }
        }
        if (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0") {
            fail_request(400, "unsupported HTTP version");
            return;
        }
        request.method = parts[0];
        request.target = parts[1];
        request.version = parts[2];
        const qsizetype q = request.target.indexOf('?');
        request.path = q < 0 ? request.target : request.target.left(q);
        request.has_query = q >= 0;
        request.query = q < 0 ? QByteArray() : request.target.mid(q + 1);
        if (!request.path.startsWith('/')) {
            fail_request(400, "request target must be a path");
            return;
        }
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r')) {
            fail_request(400, "header line must end in CR LF");
            return;
        }
        line.chop(1);
        if (line.startsWith(' ') || line.startsWith('\t')) {
            fail_request(400, "obsolete header folding");
            return;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            fail_request(400, "malformed header line");
            return;
        }
        const QByteArray name = line.left(colon);
        for (char c : name) {
            if (!is_token_char(c)) {
                fail_request(400, "malformed header name");
                return;
            }
        }
        request.headers.append({name, line.mid(colon + 1).trimmed()});
    }
    if (request.version == "HTTP/1.1" && request.header_values("Host").size() != 1) {
        fail_request(400, "HTTP/1.1 needs exactly one Host header");
        return;
    }

    // The body.
    qsizetype consumed = head_end + 4;
    const QByteArray transfer = request.header("Transfer-Encoding");
    const QList<QByteArray> lengths = request.header_values("Content-Length");
    if (!transfer.isEmpty()) {
        if (!lengths.isEmpty()) {
            fail_request(400, "both Content-Length and Transfer-Encoding");
            return;
        }
        if (transfer.trimmed().compare("chunked", Qt::CaseInsensitive) != 0) {
            fail_request(501, "unsupported Transfer-Encoding");
            return;
        }
        QByteArray body;
        qsizetype at = consumed;
        for (;;) {
            const qsizetype eol = buffer_.indexOf("\r\n", at);
            if (eol < 0)
                return; // wait for more
            QByteArray size_text = buffer_.mid(at, eol - at);
            const qsizetype semi = size_text.indexOf(';');
            if (semi >= 0)
                size_text.truncate(semi);
            bool ok = false;
            const qlonglong size = size_text.trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0 || body.size() + size > MAX_BODY_BYTES) {
                fail_request(400, "malformed chunk size");
                return;
            }
            at = eol + 2;
            if (size == 0) {
                // Trailers, then an empty line.
                for (;;) {
                    const qsizetype end = buffer_.indexOf("\r\n", at);
                    if (end < 0)
                        return;
                    const bool empty = end == at;
                    at = end + 2;
                    if (empty)
                        break;
                }
                break;
            }
            if (buffer_.size() < at + size + 2)
                return;
            body += buffer_.mid(at, size);
            if (buffer_.mid(at + size, 2) != "\r\n") {
                fail_request(400, "chunk not followed by CR LF");
                return;
            }
            at += size + 2;
        }
        request.body = body;
        consumed = at;
    } else if (!lengths.isEmpty()) {
        bool ok = false;
        const qlonglong length = lengths.first().toLongLong(&ok);
        for (const QByteArray& other : lengths) {
            if (other != lengths.first())
                ok = false;
        }
        if (!ok || length < 0) {
            fail_request(400, "malformed Content-Length");
            return;
        }
        if (length > MAX_BODY_BYTES) {
            fail_request(413, "body too large");
            return;
        }
        if (buffer_.size() < consumed + length)
            return;
        request.body = buffer_.mid(consumed, length);
        consumed += length;
    }
    buffer_.remove(0, consumed);

    const QByteArray connection = request.header("Connection");
    if (request.version == "HTTP/1.0")
        keep_alive_ = header_list_has(connection, "keep-alive");
    else
        keep_alive_ = !header_list_has(connection, "close");

    ++requests_seen_;
    busy_ = true;
    current_ = request;
    server_->dispatch(request, this);
}

void HttpConnection::reply(HttpResponse response) {
    if (!busy_ || closing_) {
        if (response.on_done)
            response.on_done();
        return;
    }
    server_->observe(current_, response.silent ? -1 : response.status, response.note);
    pending_ = std::move(response);
    done_ = std::exchange(pending_.on_done, nullptr);
    if (pending_.silent)
        return; // the request stays in hand until the peer gives up
    if (pending_.delay_ms > 0) {
        disconnect(timer_, nullptr, this, nullptr);
        connect(timer_, &QTimer::timeout, this, &HttpConnection::begin_reply);
        timer_->start(pending_.delay_ms);
    } else {
        begin_reply();
    }
}

void HttpConnection::begin_reply() {
    if (closing_ || !socket_)
        return;
    if (pending_.send_raw) {
        write(pending_.raw);
        close_socket();
        return;
    }
    const bool head_only = current_.method == "HEAD";
    const bool no_body = pending_.status < 200 || pending_.status == 204 || pending_.status == 304 ||
                         static_cast<bool>(pending_.take_over);
    if (!keep_alive_)
        pending_.close_connection = true;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(pending_.status) + ' ' +
                      (pending_.reason.isEmpty() ? reason_phrase(pending_.status) : pending_.reason) + "\r\n";
    bool has_date = false;
    for (const auto& [name, value] : pending_.headers) {
        if (name.compare("Date", Qt::CaseInsensitive) == 0)
            has_date = true;
    }
    if (!has_date)
        head += "Date: " + http_date(server_->now()) + "\r\n";
    for (const auto& [name, value] : pending_.headers)
        head += name + ": " + value + "\r\n";
    if (!no_body) {
        if (pending_.chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (pending_.endless)
            pending_.close_connection = true; // the body ends with the connection: never
        else
            head += "Content-Length: " +
                    QByteArray::number(pending_.body_bytes().size() + pending_.filler_bytes) + "\r\n";
    }
    if (pending_.close_connection && !pending_.take_over)
        head += "Connection: close\r\n";
    else if (!pending_.take_over && current_.version == "HTTP/1.0")
        head += "Connection: keep-alive\r\n";
    head += "\r\n";

    pieces_.clear();
    body_written_ = 0;
    filler_left_ = 0;
    if (!no_body && !head_only) {
        for (const QByteArray& piece : pending_.body) {
            if (!piece.isEmpty())
                pieces_.append(piece);
        }
        filler_left_ = pending_.filler_bytes;
    } else {
        pending_.endless = false;
    }
    head_pieces_.clear();
    if (pending_.head_piece_bytes > 0) {
        for (qsizetype at = 0; at < head.size(); at += pending_.head_piece_bytes)
            head_pieces_.append(head.mid(at, pending_.head_piece_bytes));
        send_head_piece();
        return;
    }
    write(head);
    send_next_piece();
}

void HttpConnection::send_head_piece() {
    if (closing_ || !socket_)
        return;
    write(head_pieces_.takeFirst());
    if (head_pieces_.isEmpty()) {
        send_next_piece();
        return;
    }
    disconnect(timer_, nullptr, this, nullptr);
    connect(timer_, &QTimer::timeout, this, &HttpConnection::send_head_piece);
    timer_->start(pending_.chunk_delay_ms);
}

bool HttpConnection::write_body_piece(const QByteArray& piece) {
    const bool cut = pending_.close_after_body_bytes >= 0 &&
                     body_written_ + piece.size() >= pending_.close_after_body_bytes;
    const QByteArray part = cut ? piece.left(pending_.close_after_body_bytes - body_written_) : piece;
    if (pending_.chunked)
        write(QByteArray::number(piece.size(), 16) + "\r\n" + part +
              (cut ? QByteArray() : QByteArray("\r\n")));
    else
        write(part);
    body_written_ += part.size();
    if (!cut)
        return true;
    if (pending_.reset_on_cut)
        reset_socket();
    else
        close_socket();
    return false;
}

void HttpConnection::send_filler() {
    filling_ = true;
    while (!closing_ && socket_ && (pending_.endless || filler_left_ > 0)) {
        if (socket_->bytesToWrite() >= FILLER_BUFFERED)
            return; // bytesWritten brings us back
        const qint64 size = pending_.endless ? FILLER_BLOCK : qMin(FILLER_BLOCK, filler_left_);
        if (!write_body_piece(QByteArray(size, ' ')))
            return;
        filler_left_ -= size;
    }
    filling_ = false;
    if (!closing_ && socket_)
        finish_reply();
}

void HttpConnection::send_next_piece() {
    while (!closing_ && socket_) {
        if (pieces_.isEmpty()) {
            send_filler();
            return;
        }
        if (!write_body_piece(pieces_.takeFirst()))
            return;
        if (!pieces_.isEmpty() && pending_.chunk_delay_ms > 0) {
            disconnect(timer_, nullptr, this, nullptr);
            connect(timer_, &QTimer::timeout, this, &HttpConnection::send_next_piece);
            timer_->start(pending_.chunk_delay_ms);
            return;
        }
    }
}

void HttpConnection::finish_reply() {
    notify_done();
    const bool head_only = current_.method == "HEAD";
    if (pending_.chunked && !head_only && !pending_.take_over && pending_.status >= 200 &&
        pending_.status != 204 && pending_.status != 304) {
        if (pending_.close_after_body_bytes >= 0 && body_written_ >= pending_.close_after_body_bytes) {
            close_socket();
            return;
        }
        write("0\r\n\r\n");
    }
    if (pending_.take_over) {
        auto take_over = std::move(pending_.take_over);
        pending_ = HttpResponse();
        QTcpSocket* socket = socket_;
        disconnect(socket, nullptr, this, nullptr);
        socket->setParent(nullptr);
        socket_ = nullptr;
        closing_ = true;
        const QByteArray leftover = buffer_;
        buffer_.clear();
        take_over(socket, leftover);
        deleteLater();
        return;
    }
    if (pending_.close_connection) {
        close_socket();
        return;
    }
    busy_ = false;
    pending_ = HttpResponse();
    if (!buffer_.isEmpty())
        QTimer::singleShot(0, this, &HttpConnection::try_parse);
}

// ---- HttpServer ----

HttpServer::HttpServer(QObject* parent) : QObject(parent), tcp_(new QTcpServer(this)) {
    connect(tcp_, &QTcpServer::newConnection, this, &HttpServer::on_new_connection);
}

HttpServer::~HttpServer() {
    close();
}

qint64 HttpServer::now() const {
    return clock_ ? clock_() : QDateTime::currentSecsSinceEpoch();
}

bool HttpServer::listen(quint16 port) {
    if (!tcp_->listen(QHostAddress::LocalHost, port))
        return false;
    port_ = tcp_->serverPort();
    return true;
}

quint16 HttpServer::port() const {
    return port_;
}

void HttpServer::refuse_connections() {
    if (!tcp_->isListening())
        return;
    close();
    // Connections to a port bound without listening are refused; no one else can take it meanwhile.
    port_holder_ = new QTcpSocket(this);
    port_holder_->bind(QHostAddress::LocalHost, port_,
                       QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint);
}

bool HttpServer::accept_connections() {
    if (tcp_->isListening())
        return true;
    // Listening while the holder is still bound, so that the port is never free.
    const bool listening = tcp_->listen(QHostAddress::LocalHost, port_);
    delete std::exchange(port_holder_, nullptr);
    return listening;
}

QString HttpServer::error_text() const {
    return tcp_->errorString();
}

void HttpServer::close() {
    tcp_->close();
    const auto connections = connections_;
    connections_.clear();
    for (const QPointer<HttpConnection>& connection : connections) {
        delete connection.data();
    }
}

void HttpServer::on_new_connection() {
    while (QTcpSocket* socket = tcp_->nextPendingConnection()) {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const int delay = accept_delay_ ? accept_delay_() : 0;
        connections_.removeAll(QPointer<HttpConnection>());
        connections_.append(new HttpConnection(this, socket, next_id_++, delay));
    }
}

void HttpServer::dispatch(const HttpRequest& request, HttpConnection* connection) {
    if (handler_)
        handler_(request, connection);
    else
        connection->reply(HttpResponse::text(404, "no handler\n"));
}

void HttpServer::observe(const HttpRequest& request, int status, const QByteArray& note) {
    if (observer_)
        observer_(request, status, note);
}

} // namespace vantri::standin

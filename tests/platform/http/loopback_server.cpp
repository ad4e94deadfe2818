#include "loopback_server.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/socket.h>

namespace {

constexpr int RELEASE_POLL_MS = 5;
constexpr int GIVE_UP_MS = 3000;
const QList<int> CHUNKS_AFTER_RELEASE = {1, 700, 5000, 1024, 1025, 4096};
constexpr int FIRST_CHUNK = 3000;
constexpr int ENDLESS_CHUNK = 64 * 1024;
constexpr qint64 ENDLESS_BUFFERED = 4 * ENDLESS_CHUNK;

QByteArray reason_of(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Whatever";
    }
}

QByteArray head(int status, const QByteArray& extra_headers) {
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason_of(status) + "\r\n" + extra_headers +
           "\r\n";
}

void answer(QTcpSocket* socket, int status, const QByteArray& body, const QByteArray& extra = {}) {
    socket->write(head(status, extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n") + body);
}

QByteArray cut_reply() {
    QByteArray sent(LoopbackServer::CUT_SENT, Qt::Uninitialized);
    for (int i = 0; i < sent.size(); ++i)
        sent[i] = LoopbackServer::pattern_byte(i);
    return head(200, "Transfer-Encoding: chunked\r\nContent-Type: audio/mpeg\r\n") +
           QByteArray::number(LoopbackServer::CUT_CHUNK, 16) + "\r\n" + sent;
}

QByteArray chunk(int from, int size) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = LoopbackServer::pattern_byte(from + i);
    return QByteArray::number(size, 16) + "\r\n" + data + "\r\n";
}

} // namespace

QByteArray LoopbackServer::Seen::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// Lives on the server thread.
class ServerCore : public QObject {
public:
    explicit ServerCore(LoopbackServer& owner) : owner_(owner) {}

    quint16 listen() {
        server_ = new QTcpServer(this);
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_->nextPendingConnection()) {
                const int id = ++connections_;
                connect(socket, &QTcpSocket::readyRead, this, [this, socket, id] { on_data(socket, id); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return server_->serverPort();
    }

private:
    void on_data(QTcpSocket* socket, int id) {
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        if (qint64& left = discarding_[socket]; left > 0) {
            const qint64 dropped = qMin<qint64>(left, buffer.size());
            buffer.remove(0, dropped);
            left -= dropped;
        }
        for (;;) {
            const qsizetype end = buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer.left(end).split('\n');
            LoopbackServer::Seen seen;
            const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
            seen.method = request_line.value(0);
            seen.target = request_line.value(1);
            seen.connection = id;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    seen.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
            }
            const int length = seen.header("Content-Length").toInt();
            if (seen.target == "/cut-early") {
                // Answered before the body is read: the client is still sending it.
                buffer.remove(0, end + 4);
                discarding_[socket] = length;
                owner_.record(seen);
                socket->write(cut_reply());
                socket->flush();
                ::shutdown(static_cast<int>(socket->socketDescriptor()), SHUT_WR);
                on_data(socket, id);
                return;
            }
            if (buffer.size() < end + 4 + length)
                return;
            seen.body = buffer.mid(end + 4, length);
            buffer.remove(0, end + 4 + length);
            owner_.record(seen);
            route(socket, seen);
        }
    }

    void route(QTcpSocket* socket, const LoopbackServer::Seen& seen) {
        const QByteArray path = seen.target.split('?').value(0);
        if (path == "/echo") {
            answer(socket, 200, "hello " + seen.method, "X-Reply: yes\r\nContent-Type: text/plain\r\n");
        } else if (path.startsWith("/status/")) {
            answer(socket, path.mid(8).toInt(), R"({"detail":"nope"})", "Content-Type: application/json\r\n");
        } else if (path == "/chunked") {
            stream_chunked(socket);
        } else if (path == "/drip") {
            socket->write(
                head(200, "Content-Length: " +
                              QByteArray::number(LoopbackServer::DRIP_PIECES * LoopbackServer::DRIP_PIECE) +
                              "\r\n"));
            drip(socket, LoopbackServer::DRIP_PIECES);
        } else if (path == "/slow") {
            QTimer::singleShot(LoopbackServer::SLOW_MS, socket, [socket] { answer(socket, 200, "slow"); });
        } else if (path == "/rendezvous") {
            rendezvous(socket);
        } else if (path == "/stall") {
            socket->write(head(200, "Content-Length: 1000\r\n") + "0123456789");
        } else if (path == "/cut") {
            socket->write(cut_reply());
            socket->disconnectFromHost();
        } else if (path == "/drop") {
            socket->disconnectFromHost();
        } else if (path.startsWith("/redirect/")) {
            socket->write(head(path.mid(10).toInt(), "Location: /echo\r\nContent-Length: 0\r\n"));
        } else if (path == "/trickle") {
            socket->write(
                head(200, "Content-Length: " + QByteArray::number(LoopbackServer::TRICKLE_BYTES) + "\r\n"));
            trickle(socket, LoopbackServer::TRICKLE_BYTES);
        } else if (path == "/endless") {
            socket->write(head(200, "Transfer-Encoding: chunked\r\n"));
            connect(socket, &QTcpSocket::bytesWritten, socket, [socket] { keep_flowing(socket); });
            keep_flowing(socket);
        } else if (path == "/announced") {
            socket->write(
                head(200, "Content-Length: " + QByteArray::number(LoopbackServer::ANNOUNCED_BYTES) + "\r\n") +
                "0123456789");
        } else if (path == "/silent") {
            // Keep the connection open and say nothing.
        } else {
            answer(socket, 404, "no such route");
        }
    }

    void stream_chunked(QTcpSocket* socket) {
        socket->write(head(200, "Transfer-Encoding: chunked\r\nContent-Type: audio/mpeg\r\n") +
                      chunk(0, FIRST_CHUNK));
        socket->flush();
        auto* poll = new QTimer(socket);
        auto started = std::make_shared<QElapsedTimer>();
        started->start();
        connect(poll, &QTimer::timeout, socket, [this, socket, poll, started] {
            const bool released = owner_.release_stream.load();
            if (!released && started->elapsed() < GIVE_UP_MS)
                return;
            poll->deleteLater();
            owner_.stream_released_in_time = released;
            int from = FIRST_CHUNK;
            for (int size : CHUNKS_AFTER_RELEASE) {
                socket->write(chunk(from, size));
                from += size;
            }
            socket->write("0\r\n\r\n");
        });
        poll->start(RELEASE_POLL_MS);
    }

    void drip(QTcpSocket* socket, int left) {
        if (left == 0)
            return;
        QTimer::singleShot(LoopbackServer::DRIP_INTERVAL_MS, socket, [this, socket, left] {
            socket->write(QByteArray(LoopbackServer::DRIP_PIECE, 'd'));
            drip(socket, left - 1);
        });
    }

    void trickle(QTcpSocket* socket, int left) {
        if (left == 0)
            return;
        QTimer::singleShot(LoopbackServer::TRICKLE_INTERVAL_MS, socket, [this, socket, left] {
            socket->write("t");
            trickle(socket, left - 1);
        });
    }

    // Tops the socket's output up to a few chunks: the body is endless, the memory it takes is not.
    static void keep_flowing(QTcpSocket* socket) {
        static const QByteArray piece = chunk(0, ENDLESS_CHUNK);
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() < ENDLESS_BUFFERED)
            socket->write(piece);
    }

    void rendezvous(QTcpSocket* socket) {
        waiting_.append(socket);
        if (waiting_.size() >= 2) {
            for (const QPointer<QTcpSocket>& held : std::exchange(waiting_, {}))
                if (held)
                    answer(held, 200, "met");
            return;
        }
        QTimer::singleShot(GIVE_UP_MS, socket, [this, socket] {
            if (waiting_.removeAll(socket) > 0)
                answer(socket, 503, "alone");
        });
    }

    LoopbackServer& owner_;
    QTcpServer* server_ = nullptr;
    int connections_ = 0;
    QHash<QTcpSocket*, QByteArray> buffers_;
    QHash<QTcpSocket*, qint64> discarding_; // body bytes still to come and be thrown away
    QList<QPointer<QTcpSocket>> waiting_;
};

LoopbackServer::LoopbackServer() {
    thread_.setObjectName(QStringLiteral("loopback-server"));
    core_ = new ServerCore(*this);
    core_->moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(
        core_, [this] { port_ = core_->listen(); }, Qt::BlockingQueuedConnection);
}

LoopbackServer::~LoopbackServer() {
    QMetaObject::invokeMethod(
        core_, [this] { delete core_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

QUrl LoopbackServer::url(const QString& path_and_query) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path_and_query));
}

QList<LoopbackServer::Seen> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::record(const Seen& seen) {
    std::lock_guard lock(mutex_);
    requests_.append(seen);
}

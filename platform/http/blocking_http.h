#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace vantri::http {

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct Request {
    QByteArray method = "GET";
    QUrl url;
    Headers headers;
    QByteArray body;
    // Longest wait for the connection and for each piece of reply data; 0 means no limit.
    int inactivity_timeout_ms = 0;
};

struct Response {
    // True when a reply with a status line arrived and its body was received completely
    // (whatever the status). False on a transport failure, a time-out or an aborted stream.
    bool completed = false;
    int status = 0;
    Headers headers;   // reply headers
    QByteArray body;   // the whole body, unless it was streamed to a StreamHandler
    // Describes a failure for the log: never holds a request header (keys travel in headers).
    QString error;

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
};

// Lets a caller take a reply body in pieces as it arrives instead of whole.
struct StreamHandler {
    // Called once the status and headers are known. Return false to take the body whole
    // into Response::body instead of streaming it (e.g. for error statuses).
    std::function<bool(int status, const Headers& headers)> on_head;
    // Called with each piece (at most max_piece bytes), in order, on the network thread while
    // the caller waits. Return false to abort the transfer (the response then fails).
    std::function<bool(const QByteArray& piece)> on_piece;
    int max_piece = 1024;
};

// One network thread owns the QNetworkAccessManager; send() hands it a request and blocks the
// calling thread (without running an event loop) until the exchange has ended. Connections to a
// host are reused. Safe to call from any thread except the network thread itself.
class BlockingHttp {
public:
    static BlockingHttp& instance();
    // Ends the network thread; later send() calls start it again.
    static void shutdown();

    Response send(const Request& request, const StreamHandler* stream = nullptr);

    ~BlockingHttp();

private:
    BlockingHttp();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Shorthands.
Response get(const QUrl& url, const Headers& headers = {}, int inactivity_timeout_ms = 0);

} // namespace vantri::http

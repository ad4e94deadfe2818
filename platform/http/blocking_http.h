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
    // It never bounds the whole exchange: a reply that keeps coming in is waited for.
    int inactivity_timeout_ms = 0;
    // How much reply body counts as a piece of data for the time-out: the wait restarts at the
    // reply's head and then each time this many body bytes have come since it last restarted. A
    // reply that trickles in more slowly than that times out like one that has stopped, so a
    // server dripping a byte a second cannot hold the caller for ever. 0: every byte counts.
    qint64 min_progress_bytes = 0;
    // Longest reply body, streamed or whole; a longer one fails the exchange as soon as it shows
    // (a Content-Length above it at the head, before a byte of the body is read). 0: no limit.
    qint64 max_body_bytes = 0;
};

struct Response {
    // True when a reply with a status line arrived and its body was received completely
    // (whatever the status: a 401 or a 500 is a completed exchange, the caller judges the status).
    // False on a transport failure, a time-out or an aborted stream.
    bool completed = false;
    int status = 0;  // 0 until a status line arrived
    Headers headers; // reply headers, when they arrived
    QByteArray body; // the whole body, unless it was streamed to a StreamHandler
    // Describes a failure for the log, such as "Connection refused (GET http://host/v1/voices)" or
    // "HTTP 401 Unauthorized (GET ...)". Also set for completed replies with a status of 400 or
    // more; empty otherwise. Never holds a request header value (keys travel in headers), nor the
    // URL's user info or query.
    QString error;

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
};

// Lets a caller take a reply body in pieces as it arrives instead of whole.
struct StreamHandler {
    // Called once the status and headers are known. Return false to take the body whole
    // into Response::body instead of streaming it (e.g. for error statuses). May be left empty:
    // the body is then streamed whatever the status.
    std::function<bool(int status, const Headers& headers)> on_head;
    // Called with each piece (at most max_piece bytes), in order, on the network thread while
    // the caller waits. Return false to abort the transfer (the response then fails). A handler
    // without on_piece takes the body whole. An exception thrown here aborts the transfer too.
    std::function<bool(const QByteArray& piece)> on_piece;
    int max_piece = 1024;
};

// One network thread owns the QNetworkAccessManager; send() hands it a request and blocks the
// calling thread (without running an event loop) until the exchange has ended. Connections to a
// host are reused. Any number of threads may call at once. Redirects follow Qt's default policy
// (NoLessSafeRedirectPolicy: never from https to http).
// A request that carries a body, or whose method is not idempotent (POST), goes out once per call:
// when its connection breaks before the reply is whole the call fails, and the caller decides
// whether to send it again; a redirect that would send it again (307, 308) is not followed, the
// call fails. Other requests Qt may send again by itself when a connection breaks before any reply.
// Safe to call from any thread except the network thread itself (a StreamHandler callback):
// such a call fails at once instead of deadlocking.
class BlockingHttp {
public:
    static BlockingHttp& instance();
    // Ends and joins the network thread, failing the exchanges still in flight; later send()
    // calls start it again. Safe when it never started; does nothing on the network thread.
    // Also runs by itself as the application object is destroyed.
    static void shutdown();

    Response send(const Request& request, const StreamHandler* stream = nullptr);

    ~BlockingHttp();
    BlockingHttp(const BlockingHttp&) = delete;
    BlockingHttp& operator=(const BlockingHttp&) = delete;

private:
    BlockingHttp();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Shorthands.
Response get(const QUrl& url, const Headers& headers = {}, int inactivity_timeout_ms = 0);

} // namespace vantri::http

#pragma once

// A small HTTP/1.1 server of our own on QTcpServer, so that every byte the stand-in sends is under
// test control: keep-alive, Content-Length and chunked replies, delays before the status line and
// between chunks, replies cut off mid-body, raw garbage, and silence. A reply can hand the socket
// over afterwards (the WebSocket upgrade).

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QTimer;

namespace vantri::standin {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QByteArray method;
    QByteArray target; // as sent: path and query, percent-encoded
    QByteArray path;   // the target up to '?', still percent-encoded
    QByteArray query;  // after '?', without it; empty when there is none
    bool has_query = false;
    QByteArray version; // "HTTP/1.1"
    HeaderList headers; // in order, names as sent
    QByteArray body;    // de-chunked when the request was chunked
    quint64 connection_id = 0;
    int index_on_connection = 0; // 0 for the first request on a connection

    // The value of the first header of that name (any case); empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool has_header(const QByteArray& name) const;
    // Every value of that name, in order.
    QList<QByteArray> header_values(const QByteArray& name) const;
    // The value of a query member (name compared exactly, or ignoring case), percent-decoded.
    QByteArray query_value(const QByteArray& name, bool ignore_case = false) const;
    bool has_query_item(const QByteArray& name, bool ignore_case = false) const;
};

struct HttpResponse {
    int status = 200;
    QByteArray reason; // empty: the usual phrase for the status
    HeaderList headers;
    // The body. With chunked = false it is sent with a Content-Length; with chunked = true each
    // element is one chunk (empty elements are skipped), then the last-chunk.
    QList<QByteArray> body;
    bool chunked = false;
    int delay_ms = 0;       // silence before the status line
    int chunk_delay_ms = 0; // between chunks (chunked replies)
    // The status line and headers go out in pieces of this size, chunk_delay_ms apart (an
    // upgrade's reply, which has no body to trickle); 0: at once.
    int head_piece_bytes = 0;
    // Cut the connection after this many body bytes (counted in the body, not in the framing);
    // negative: never. The reply is then incomplete on purpose.
    qint64 close_after_body_bytes = -1;
    bool reset_on_cut = false; // the cut resets the connection instead of closing it in order
    // Blanks after the body (counted in Content-Length), or for ever: written only as fast as the
    // peer takes them, so that a huge or endless body never sits in memory.
    qint64 filler_bytes = 0;
    bool endless = false;
    bool close_connection = false; // "Connection: close" and close after the reply
    bool silent = false;           // never answer; the connection stays open until the peer closes
    // Sent verbatim instead of an HTTP reply (garbage), then the connection is closed.
    QByteArray raw;
    bool send_raw = false;
    // Called once the reply is written, with the socket: the connection lets go of it (upgrade).
    std::function<void(QTcpSocket*, QByteArray leftover)> take_over;
    // Called once when the reply is over: written whole, cut, or its connection gone.
    std::function<void()> on_done;
    // Not sent: why the stand-in answered so (a refused header, a scripted fault), for the record.
    QByteArray note;

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse text(int status, const QByteArray& body,
                             const QByteArray& content_type = "text/plain; charset=utf-8");
    void set_header(const QByteArray& name, const QByteArray& value); // replaces
    QByteArray body_bytes() const;
};

class HttpServer;

// One client connection: parses requests one at a time and writes the replies in order.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(HttpServer* server, QTcpSocket* socket, quint64 id, int accept_delay_ms);
    ~HttpConnection() override;

    // Answers the request in hand. Must be called exactly once per dispatched request.
    void reply(HttpResponse response);
    bool is_open() const;
    quint64 id() const { return id_; }

private:
    void on_ready_read();
    void try_parse();
    void begin_reply();
    void send_head_piece();
    void send_next_piece();
    void send_filler();
    // Writes one piece of the body (chunk-framed when chunked), and cuts the connection there if
    // the reply is to be cut; false when it was.
    bool write_body_piece(const QByteArray& piece);
    void finish_reply();
    void fail_request(int status, const QByteArray& message);
    void write(const QByteArray& bytes);
    void close_socket();
    void reset_socket(); // a TCP reset: no orderly close
    void notify_done();

    HttpServer* server_;
    QTcpSocket* socket_;
    HttpRequest current_;
    quint64 id_;
    QByteArray buffer_;
    bool started_ = false; // reading begins after the accept delay
    bool busy_ = false;    // a request is in hand (not yet replied)
    bool closing_ = false;
    int requests_seen_ = 0;
    bool keep_alive_ = true;
    HttpResponse pending_;
    QList<QByteArray> head_pieces_; // of the status line and headers, still to write
    QList<QByteArray> pieces_;      // chunks still to write
    qint64 body_written_ = 0;
    qint64 filler_left_ = 0;
    bool filling_ = false;
    QTimer* timer_ = nullptr;
    std::function<void()> done_;
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<void(const HttpRequest&, HttpConnection*)>;
    // Called once per request when its answer is decided (status -1: silence), and for requests
    // that could not be read (method and path "-").
    using Observer = std::function<void(const HttpRequest&, int status, const QByteArray& note)>;

    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    void set_handler(Handler handler) { handler_ = std::move(handler); }
    void set_observer(Observer observer) { observer_ = std::move(observer); }
    // Connections accepted from now on are not read for this long.
    void set_accept_delay_provider(std::function<int()> provider) { accept_delay_ = std::move(provider); }
    // The clock of the Date header (UNIX seconds); the system clock by default.
    void set_clock(std::function<qint64()> clock) { clock_ = std::move(clock); }
    qint64 now() const;

    bool listen(quint16 port); // 127.0.0.1 only
    quint16 port() const;
    QString error_text() const;
    void close(); // stops listening and drops every connection
    // Stops listening and drops every connection, but keeps the port: a client is refused there
    // as if nothing listened, until accept_connections() listens on it again.
    void refuse_connections();
    bool accept_connections();

    void dispatch(const HttpRequest& request, HttpConnection* connection);
    void observe(const HttpRequest& request, int status, const QByteArray& note);

private:
    void on_new_connection();

    QTcpServer* tcp_;
    QTcpSocket* port_holder_ = nullptr; // bound, never listening: keeps the port while refusing
    quint16 port_ = 0;
    Handler handler_;
    Observer observer_;
    std::function<int()> accept_delay_;
    std::function<qint64()> clock_;
    quint64 next_id_ = 1;
    QList<QPointer<HttpConnection>> connections_;
};

QByteArray reason_phrase(int status);
// RFC 1123 date of a UNIX time, as in the Date header.
QByteArray http_date(qint64 unix_seconds);

} // namespace vantri::standin

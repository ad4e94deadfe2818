#include "loopback_server.h"

#include "platform/http/blocking_http.h"
#include "process_stats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace vantri::http;

namespace {

constexpr int TIMEOUT_MS = 5000;
constexpr int PIECE = 1024;
// More than the socket buffers of both ends hold: a reply sent as soon as the request head is in
// arrives while the rest of the body is still being sent.
constexpr int EARLY_BODY_BYTES = 32 * 1024 * 1024;

Request make(const QByteArray& method, const QUrl& url, const Headers& headers = {},
             const QByteArray& body = {}, int timeout_ms = TIMEOUT_MS) {
    Request request;
    request.method = method;
    request.url = url;
    request.headers = headers;
    request.body = body;
    request.inactivity_timeout_ms = timeout_ms;
    return request;
}

Response send(const Request& request, const StreamHandler* stream = nullptr) {
    return BlockingHttp::instance().send(request, stream);
}

QByteArray binary_body() {
    QByteArray body;
    for (int i = 0; i < 4 * 256; ++i)
        body += static_cast<char>(i % 256);
    return body;
}

qint64 resident_kb() {
    return vantri::test::resident_memory(QCoreApplication::applicationPid()).total_kib;
}

QUrl refused_url(const QString& path) {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
}

} // namespace

class TestBlockingHttp : public QObject {
    Q_OBJECT

private slots:
    void shutdown_when_never_started() {
        BlockingHttp::shutdown();
        BlockingHttp::shutdown();
    }

    void init() { server_ = std::make_unique<LoopbackServer>(); }
    void cleanup() { server_.reset(); }
    void cleanupTestCase() { BlockingHttp::shutdown(); }

    void request_arrives_exactly_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<Headers>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("get with query")
            << QByteArray("GET") << QStringLiteral("/echo?voice=a%2Fb&n=2")
            << Headers{{"xi-api-key", "k-123"}, {"Accept", "audio/mpeg"}} << QByteArray();
        QTest::newRow("post json") << QByteArray("POST") << QStringLiteral("/echo")
                                   << Headers{{"Content-Type", "application/json"},
                                              {"Authorization", "Bearer tok.en-42"}}
                                   << QByteArray(R"({"text":"Grüße","voice_settings":{"stability":0.75}})");
        QTest::newRow("post binary") << QByteArray("POST") << QStringLiteral("/echo")
                                     << Headers{{"Content-Type", "application/octet-stream"}}
                                     << binary_body();
    }
    void request_arrives_exactly() {
        QFETCH(QByteArray, method);
        QFETCH(QString, target);
        QFETCH(Headers, headers);
        QFETCH(QByteArray, body);

        const Response response = send(make(method, server_->url(target), headers, body));

        QVERIFY2(response.completed, qPrintable(response.error));
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, "hello " + method);
        QCOMPARE(response.header("x-REPLY"), QByteArray("yes"));
        QCOMPARE(response.header("X-Missing"), QByteArray());
        QVERIFY(response.error.isEmpty());

        const QList<LoopbackServer::Seen> seen = server_->requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, method);
        QCOMPARE(seen[0].target, target.toLatin1());
        for (const auto& [name, value] : headers)
            QCOMPARE(seen[0].header(name), value);
        QCOMPARE(seen[0].body, body);
    }

    void error_status_is_a_completed_exchange_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("described");
        QTest::newRow("401") << 401 << QStringLiteral("HTTP 401 Unauthorized");
        QTest::newRow("403") << 403 << QStringLiteral("HTTP 403 Forbidden");
        QTest::newRow("429") << 429 << QStringLiteral("HTTP 429 Too Many Requests");
        QTest::newRow("500") << 500 << QStringLiteral("HTTP 500 Internal Server Error");
    }
    void error_status_is_a_completed_exchange() {
        QFETCH(int, status);
        QFETCH(QString, described);
        const QString path = QStringLiteral("/status/%1").arg(status);

        const Response response = send(make("GET", server_->url(path)));

        QVERIFY(response.completed);
        QCOMPARE(response.status, status);
        QCOMPARE(response.body, QByteArray(R"({"detail":"nope"})"));
        QCOMPARE(response.header("content-type"), QByteArray("application/json"));
        QCOMPARE(response.error, described + QStringLiteral(" (GET %1)").arg(server_->url(path).toString()));
    }

    void streams_in_pieces_as_data_arrives() {
        QByteArray assembled;
        int pieces = 0;
        int largest = 0;
        int head_status = 0;
        StreamHandler stream;
        stream.on_head = [&](int status, const Headers& headers) {
            head_status = status;
            return status == 200 && !headers.isEmpty();
        };
        stream.on_piece = [&](const QByteArray& piece) {
            ++pieces;
            largest = std::max(largest, int(piece.size()));
            assembled += piece;
            // The server sends the rest only once a first piece has been seen here.
            server_->release_stream = true;
            return true;
        };

        const Response response = send(make("GET", server_->url(QStringLiteral("/chunked"))), &stream);

        QVERIFY2(response.completed, qPrintable(response.error));
        QCOMPARE(head_status, 200);
        QVERIFY(server_->stream_released_in_time);
        QVERIFY(response.body.isEmpty());
        QCOMPARE(assembled.size(), LoopbackServer::CHUNKED_TOTAL);
        for (int i = 0; i < assembled.size(); ++i)
            if (assembled[i] != LoopbackServer::pattern_byte(i))
                QFAIL(qPrintable(QStringLiteral("byte %1 out of order").arg(i)));
        QVERIFY(largest <= PIECE);
        QVERIFY(pieces >= LoopbackServer::CHUNKED_TOTAL / PIECE);
    }

    void stream_head_can_take_the_body_whole() {
        int pieces = 0;
        StreamHandler stream;
        stream.on_head = [](int status, const Headers&) {
            return status == 200;
        };
        stream.on_piece = [&](const QByteArray&) {
            return ++pieces, true;
        };

        const Response response = send(make("GET", server_->url(QStringLiteral("/status/500"))), &stream);

        QVERIFY(response.completed);
        QCOMPARE(response.status, 500);
        QCOMPARE(response.body, QByteArray(R"({"detail":"nope"})"));
        QCOMPARE(pieces, 0);
    }

    void stream_aborted_by_the_receiver_data() {
        QTest::addColumn<bool>("throws");
        QTest::newRow("returns false") << false;
        QTest::newRow("throws") << true;
    }
    void stream_aborted_by_the_receiver() {
        QFETCH(bool, throws);
        int pieces = 0;
        StreamHandler stream;
        stream.on_piece = [&](const QByteArray&) {
            ++pieces;
            if (throws)
                throw std::runtime_error("disk full");
            return false;
        };

        const Response response = send(make("GET", server_->url(QStringLiteral("/chunked"))), &stream);

        QVERIFY(!response.completed);
        QCOMPARE(response.status, 200);
        QCOMPARE(pieces, 1);
        QVERIFY2(response.error.startsWith(QStringLiteral("transfer aborted")), qPrintable(response.error));
        if (throws)
            QVERIFY(response.error.contains(QStringLiteral("disk full")));
        // The network thread goes on serving.
        QVERIFY(send(make("GET", server_->url(QStringLiteral("/echo")))).completed);
    }

    void send_from_a_stream_handler_fails_at_once() {
        Response nested;
        StreamHandler stream;
        stream.on_piece = [&](const QByteArray&) {
            nested = send(make("GET", server_->url(QStringLiteral("/echo"))));
            return true;
        };
        server_->release_stream = true;

        const Response response = send(make("GET", server_->url(QStringLiteral("/chunked"))), &stream);

        QVERIFY(response.completed);
        QVERIFY(!nested.completed);
        QVERIFY2(nested.error.startsWith(QStringLiteral("called on the network thread")),
                 qPrintable(nested.error));
    }

    void times_out_when_data_stops_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::newRow("accepted, never answered") << QStringLiteral("/silent") << 0;
        QTest::newRow("headers, then stalled") << QStringLiteral("/stall") << 200;
    }
    void times_out_when_data_stops() {
        QFETCH(QString, path);
        QFETCH(int, status);
        QElapsedTimer clock;
        clock.start();

        const Response response = send(make("GET", server_->url(path)));

        const qint64 elapsed = clock.elapsed();
        QVERIFY(!response.completed);
        QCOMPARE(response.status, status);
        QCOMPARE(
            response.error,
            QStringLiteral("timed out after 5 s without data (GET %1)").arg(server_->url(path).toString()));
        QVERIFY2(elapsed >= 4000 && elapsed <= 15000, qPrintable(QString::number(elapsed)));
    }

    // A reply that breaks off is no complete reply, whenever it breaks off: also when it comes,
    // cut, while the request is still being sent.
    void a_cut_reply_is_never_complete_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("body_bytes");
        QTest::addColumn<bool>("streamed");
        QTest::newRow("POST, cut after the request, streamed")
            << QStringLiteral("/cut") << QByteArray("POST") << 100 << true;
        QTest::newRow("POST, cut after the request, whole")
            << QStringLiteral("/cut") << QByteArray("POST") << 100 << false;
        QTest::newRow("PUT, cut after the request, whole")
            << QStringLiteral("/cut") << QByteArray("PUT") << 100 << false;
        QTest::newRow("POST, cut while the request is sent, streamed")
            << QStringLiteral("/cut-early") << QByteArray("POST") << EARLY_BODY_BYTES << true;
        QTest::newRow("PUT, cut while the request is sent, whole")
            << QStringLiteral("/cut-early") << QByteArray("PUT") << EARLY_BODY_BYTES << false;
    }
    void a_cut_reply_is_never_complete() {
        QFETCH(QString, path);
        QFETCH(QByteArray, method);
        QFETCH(int, body_bytes);
        QFETCH(bool, streamed);
        QByteArray received;
        StreamHandler stream;
        stream.on_piece = [&](const QByteArray& piece) {
            received += piece;
            return true;
        };
        const QUrl url = server_->url(path);

        const Response response = send(
            make(method, url, {{"Content-Type", "application/octet-stream"}}, QByteArray(body_bytes, 'b')),
            streamed ? &stream : nullptr);

        QVERIFY(!response.completed);
        QCOMPARE(response.status, 200);
        QCOMPARE(
            response.error,
            QStringLiteral("Connection closed (%1 %2)").arg(QString::fromLatin1(method), url.toString()));
        QVERIFY(response.body.isEmpty());
        QVERIFY(received.size() <= LoopbackServer::CUT_SENT);
        for (int i = 0; i < received.size(); ++i)
            if (received[i] != LoopbackServer::pattern_byte(i))
                QFAIL(qPrintable(QStringLiteral("byte %1 out of order").arg(i)));
        QCOMPARE(server_->requests().size(), 1);
    }

    // The caller decides whether such a request is worth sending again, not the network layer.
    void a_request_with_a_body_or_not_idempotent_is_sent_once_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("POST") << QByteArray("POST") << QByteArray(R"({"text":"once"})");
        QTest::newRow("POST, no body") << QByteArray("POST") << QByteArray();
        QTest::newRow("PATCH") << QByteArray("PATCH") << QByteArray("x=1");
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("x=1");
    }
    void a_request_with_a_body_or_not_idempotent_is_sent_once() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, body);
        const QUrl url = server_->url(QStringLiteral("/drop"));

        const Response response = send(make(method, url, {{"Content-Type", "text/plain"}}, body));

        QVERIFY(!response.completed);
        QCOMPARE(response.status, 0);
        QCOMPARE(
            response.error,
            QStringLiteral("Connection closed (%1 %2)").arg(QString::fromLatin1(method), url.toString()));
        // Whatever else the connection might see, no second copy of the request reaches the server.
        QTest::qWait(200);
        const QList<LoopbackServer::Seen> seen = server_->requests();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen[0].method, method);
        QCOMPARE(seen[0].body, body);
    }

    // A redirect that turns the request into a GET is followed; one that would send the body
    // again is not.
    void redirect_of_a_post_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("refused"); // empty: followed
        QTest::newRow("303") << 303 << QString();
        QTest::newRow("307") << 307 << QStringLiteral("HTTP 307 Temporary Redirect");
        QTest::newRow("308") << 308 << QStringLiteral("HTTP 308 Permanent Redirect");
    }
    void redirect_of_a_post() {
        QFETCH(int, status);
        QFETCH(QString, refused);
        const QByteArray body = R"({"text":"follow me"})";
        const QUrl url = server_->url(QStringLiteral("/redirect/%1").arg(status));

        const Response response = send(make("POST", url, {{"Content-Type", "application/json"}}, body));

        QTest::qWait(200);
        const QList<LoopbackServer::Seen> seen = server_->requests();
        QCOMPARE(seen.value(0).body, body);
        if (refused.isEmpty()) {
            QVERIFY2(response.completed, qPrintable(response.error));
            QCOMPARE(response.body, QByteArray("hello GET"));
            QCOMPARE(seen.size(), 2);
            QCOMPARE(seen[1].method, QByteArray("GET"));
            QCOMPARE(seen[1].target, QByteArray("/echo"));
            QCOMPARE(seen[1].body, QByteArray());
        } else {
            QVERIFY(!response.completed);
            QCOMPARE(response.status, status);
            QCOMPARE(
                response.error,
                refused +
                    QStringLiteral(" not followed: the request is sent once (POST %1)").arg(url.toString()));
            QCOMPARE(seen.size(), 1);
        }
    }

    void time_out_is_no_deadline_for_the_whole_transfer() {
        // Ten pieces 250 ms apart: 2.5 s in all, never 1 s without data.
        const Response response = send(make("GET", server_->url(QStringLiteral("/drip")), {}, {}, 1000));

        QVERIFY2(response.completed, qPrintable(response.error));
        QCOMPARE(response.body.size(), LoopbackServer::DRIP_PIECES * LoopbackServer::DRIP_PIECE);
    }

    // A drip slower than the least progress is waited for no longer than a stall; one that keeps
    // bringing that much is waited for however long it takes.
    void least_progress_per_wait_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("min_progress");
        QTest::addColumn<bool>("completes");
        // 100 bytes every 250 ms with a 1 s wait: each piece is progress enough.
        QTest::newRow("drip, pieces count")
            << QStringLiteral("/drip") << qint64(LoopbackServer::DRIP_PIECE) << true;
        // The same drip brings 400 bytes a second, fewer than 1024 in one wait.
        QTest::newRow("drip, too slow") << QStringLiteral("/drip") << qint64(1024) << false;
        QTest::newRow("a byte every 100 ms") << QStringLiteral("/trickle") << qint64(64) << false;
    }
    void least_progress_per_wait() {
        QFETCH(QString, path);
        QFETCH(qint64, min_progress);
        QFETCH(bool, completes);
        Request request = make("GET", server_->url(path), {}, {}, 1000);
        request.min_progress_bytes = min_progress;
        QElapsedTimer clock;
        clock.start();

        const Response response = send(request);

        const qint64 elapsed = clock.elapsed();
        QCOMPARE(response.completed, completes);
        if (completes)
            return;
        QCOMPARE(response.status, 200);
        QCOMPARE(response.error, QStringLiteral("timed out after 1 s with too little data (GET %1)")
                                     .arg(server_->url(path).toString()));
        QVERIFY(response.body.isEmpty());
        QVERIFY2(elapsed >= 900 && elapsed <= 10000, qPrintable(QString::number(elapsed)));
    }

    void body_longer_than_allowed_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<bool>("streamed");
        QTest::addColumn<bool>("completes");
        const qint64 drip_total = LoopbackServer::DRIP_PIECES * LoopbackServer::DRIP_PIECE;
        QTest::newRow("announced length at the limit")
            << QStringLiteral("/drip") << drip_total << false << true;
        QTest::newRow("announced length one over")
            << QStringLiteral("/drip") << drip_total - 1 << false << false;
        QTest::newRow("chunked at the limit, whole")
            << QStringLiteral("/chunked") << qint64(LoopbackServer::CHUNKED_TOTAL) << false << true;
        QTest::newRow("chunked one over, whole")
            << QStringLiteral("/chunked") << qint64(LoopbackServer::CHUNKED_TOTAL - 1) << false << false;
        QTest::newRow("chunked one over, streamed")
            << QStringLiteral("/chunked") << qint64(LoopbackServer::CHUNKED_TOTAL - 1) << true << false;
        QTest::newRow("endless, whole")
            << QStringLiteral("/endless") << qint64(4 * 1024 * 1024) << false << false;
        QTest::newRow("endless, streamed")
            << QStringLiteral("/endless") << qint64(4 * 1024 * 1024) << true << false;
        // Refused at the head: the 50 MB are never waited for (the server sends ten bytes of them).
        QTest::newRow("announced 50 MB")
            << QStringLiteral("/announced") << qint64(1024 * 1024) << true << false;
    }
    void body_longer_than_allowed() {
        QFETCH(QString, path);
        QFETCH(qint64, limit);
        QFETCH(bool, streamed);
        QFETCH(bool, completes);
        server_->release_stream = true;
        Request request = make("GET", server_->url(path));
        request.max_body_bytes = limit;
        qint64 streamed_bytes = 0;
        StreamHandler stream;
        stream.on_piece = [&](const QByteArray& piece) {
            streamed_bytes += piece.size();
            return true;
        };
        QElapsedTimer clock;
        clock.start();

        const Response response = send(request, streamed ? &stream : nullptr);

        QCOMPARE(response.completed, completes);
        QVERIFY(streamed_bytes <= limit);
        if (completes) {
            QCOMPARE(response.body.size(), limit);
            return;
        }
        QVERIFY(response.body.isEmpty());
        const QString size = limit % (1024 * 1024) == 0 ? QStringLiteral("%1 MB").arg(limit / (1024 * 1024))
                                                        : QStringLiteral("%1 bytes").arg(limit);
        QCOMPARE(
            response.error,
            QStringLiteral("the reply is larger than %1 (GET %2)").arg(size, server_->url(path).toString()));
        QVERIFY2(clock.elapsed() < TIMEOUT_MS, qPrintable(QString::number(clock.elapsed())));
    }

    // An endless body gathered whole takes no more memory than its limit (and a little).
    void endless_body_gathered_whole_takes_its_limit() {
        Request request = make("GET", server_->url(QStringLiteral("/endless")));
        request.max_body_bytes = 16 * 1024 * 1024;
        const qint64 before = resident_kb();
        std::atomic<qint64> highest = before;
        std::atomic<bool> done = false;
        std::thread watcher([&] {
            while (!done) {
                highest = std::max<qint64>(highest, resident_kb());
                QThread::msleep(2);
            }
        });

        const Response response = send(request);
        done = true;
        watcher.join();

        QVERIFY(!response.completed);
        QVERIFY(response.error.startsWith(QStringLiteral("the reply is larger than 16 MB")));
        if (vantri::test::RESIDENT_GROWTH_IS_MEANINGFUL)
            QVERIFY2(highest - before < 24 * 1024,
                     qPrintable(QStringLiteral("%1 kB more").arg(highest - before)));
    }

    // Qt reads ahead of its reader only a little: a body that comes far faster than it is taken
    // waits on the network, not in memory.
    void fast_body_taken_slowly_waits_on_the_network() {
        Request request = make("GET", server_->url(QStringLiteral("/endless")));
        request.max_body_bytes = 64 * 1024 * 1024;
        const qint64 before = resident_kb();
        qint64 highest = before;
        qint64 taken = 0;
        StreamHandler stream;
        stream.on_piece = [&](const QByteArray& piece) {
            taken += piece.size();
            if (taken % (256 * 1024) < piece.size()) {
                highest = std::max(highest, resident_kb());
                QThread::msleep(5); // a slow disk
            }
            return true;
        };

        const Response response = send(request, &stream);

        QVERIFY(!response.completed);
        QVERIFY(response.error.startsWith(QStringLiteral("the reply is larger than 64 MB")));
        if (vantri::test::RESIDENT_GROWTH_IS_MEANINGFUL)
            QVERIFY2(highest - before < 16 * 1024,
                     qPrintable(QStringLiteral("%1 kB more").arg(highest - before)));
    }

    // Qt fails a reply of an unknown scheme as soon as it starts, while the call still sets it up:
    // the call fails, and so does nothing later (a shutdown aborts what is still in flight).
    void reply_failed_at_its_start_leaves_nothing_in_flight() {
        const Response response =
            send(make("GET", QUrl(QStringLiteral("unknown-scheme://127.0.0.1/v1/voices"))));
        QVERIFY(!response.completed);
        QVERIFY(!response.error.isEmpty());
        BlockingHttp::shutdown();
        const Response again = send(make("GET", server_->url(QStringLiteral("/echo"))));
        QVERIFY2(again.completed, qPrintable(again.error));
    }

    void connection_refused() {
        const QUrl url = refused_url(QStringLiteral("/v1/voices"));

        const Response response = send(make("GET", url));

        QVERIFY(!response.completed);
        QCOMPARE(response.status, 0);
        QCOMPARE(response.error, QStringLiteral("Connection refused (GET %1)").arg(url.toString()));
    }

    void error_text_hides_headers_and_query_data() {
        QTest::addColumn<QString>("route"); // empty: a refused connection
        QTest::addColumn<int>("timeout_ms");
        QTest::newRow("refused") << QString() << TIMEOUT_MS;
        QTest::newRow("status 401") << QStringLiteral("/status/401") << TIMEOUT_MS;
        QTest::newRow("time-out") << QStringLiteral("/silent") << 300;
    }
    void error_text_hides_headers_and_query() {
        QFETCH(QString, route);
        QFETCH(int, timeout_ms);
        const QString query = QStringLiteral("?token=QUERYSECRET&x=1");
        QUrl url =
            route.isEmpty() ? refused_url(QStringLiteral("/v1/voices") + query) : server_->url(route + query);
        url.setUserInfo(QStringLiteral("someone:PASSSECRET"));
        const Headers headers = {{"xi-api-key", "KEYSECRET-1"}, {"Authorization", "Bearer TOKENSECRET"}};

        const Response response = send(make("GET", url, headers, {}, timeout_ms));

        QVERIFY(!response.error.isEmpty());
        for (const char* secret :
             {"QUERYSECRET", "PASSSECRET", "someone", "KEYSECRET-1", "TOKENSECRET", "token="})
            QVERIFY2(!response.error.contains(QLatin1String(secret)), qPrintable(response.error));
        const QString shown = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery).toString();
        QVERIFY2(response.error.endsWith(QStringLiteral("(GET %1)").arg(shown)), qPrintable(response.error));
    }

    void two_threads_call_at_once() {
        // Each request is held by the server until the other one has arrived too.
        Response first, second;
        std::unique_ptr<QThread> a(QThread::create(
            [&] { first = send(make("GET", server_->url(QStringLiteral("/rendezvous?n=1")))); }));
        std::unique_ptr<QThread> b(QThread::create(
            [&] { second = send(make("GET", server_->url(QStringLiteral("/rendezvous?n=2")))); }));
        a->start();
        b->start();
        QVERIFY(a->wait(10000));
        QVERIFY(b->wait(10000));

        QCOMPARE(first.status, 200);
        QCOMPARE(second.status, 200);
        QCOMPARE(first.body, QByteArray("met"));
        QCOMPARE(second.body, QByteArray("met"));
    }

    void reuses_the_connection_to_a_host() {
        QVERIFY(send(make("GET", server_->url(QStringLiteral("/echo")))).completed);
        QVERIFY(
            send(make("POST", server_->url(QStringLiteral("/echo")), {{"Content-Type", "text/plain"}}, "x"))
                .completed);

        const QList<LoopbackServer::Seen> seen = server_->requests();
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen[1].connection, seen[0].connection);
    }

    void caller_runs_no_event_loop() {
        // A timer due at once on this thread must not fire while the call blocks it.
        bool fired = false;
        QTimer::singleShot(0, this, [&] { fired = true; });

        const Response response = send(make("GET", server_->url(QStringLiteral("/slow"))));

        QVERIFY(response.completed);
        QVERIFY(!fired);
        QTRY_VERIFY(fired);
    }

    void shutdown_fails_the_call_in_flight_and_restarts() {
        Response stuck;
        std::unique_ptr<QThread> caller(QThread::create(
            [&] { stuck = send(make("GET", server_->url(QStringLiteral("/silent")), {}, {}, 0)); }));
        caller->start();
        QTRY_COMPARE(server_->requests().size(), 1);

        BlockingHttp::shutdown();

        QVERIFY(caller->wait(5000));
        QVERIFY(!stuck.completed);
        QVERIFY2(stuck.error.startsWith(QStringLiteral("the network thread was shut down")),
                 qPrintable(stuck.error));
        BlockingHttp::shutdown();
        const Response again = send(make("GET", server_->url(QStringLiteral("/echo"))));
        QVERIFY2(again.completed, qPrintable(again.error));
        QCOMPARE(again.body, QByteArray("hello GET"));
    }

    void get_shorthand() {
        const Response response = get(server_->url(QStringLiteral("/echo")), {{"X-Probe", "1"}}, TIMEOUT_MS);

        QCOMPARE(response.body, QByteArray("hello GET"));
        QCOMPARE(server_->requests().value(0).header("X-Probe"), QByteArray("1"));
    }

private:
    std::unique_ptr<LoopbackServer> server_;
};

QTEST_GUILESS_MAIN(TestBlockingHttp)
#include "test_blocking_http.moc"

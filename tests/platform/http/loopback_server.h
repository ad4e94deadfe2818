#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <mutex>

class ServerCore;

// A small HTTP/1.1 server on 127.0.0.1 with a thread of its own: the call under test blocks its
// caller, so the server must not depend on the test's thread. Routes:
//   /echo            200 "hello <METHOD>" with the header "X-Reply: yes"
//   /status/<code>   that status with a small JSON body
//   /chunked         a chunked body of CHUNKED_TOTAL bytes (pattern_byte); after the first chunk
//                    it waits until release_stream is set (or 3 s pass) before sending the rest
//   /drip            DRIP_PIECES pieces of DRIP_PIECE bytes, one every DRIP_INTERVAL_MS
//   /slow            200 after SLOW_MS
//   /rendezvous      held until two requests wait there, then both get 200 (503 after 3 s)
//   /silent          accepted and read, never answered
//   /stall           status line and headers, a few body bytes, then nothing
//   /cut             a chunked reply that announces CUT_CHUNK bytes, sends CUT_SENT of them and
//                    closes the connection
//   /cut-early       the same reply as /cut, sent as soon as the request head is in, while the
//                    body is still coming (read and thrown away); the server then only stops
//                    sending, it takes the rest of the body before the connection ends
//   /drop            read whole, then the connection is closed without a reply
//   /redirect/<code> that status (307, 308, 303...) with "Location: /echo"
//   /trickle         a Content-Length body of TRICKLE_BYTES, one byte every TRICKLE_INTERVAL_MS
//   /endless         a chunked body that never ends, sent as fast as it is taken
//   /announced       a head announcing ANNOUNCED_BYTES, a few body bytes, then nothing
class LoopbackServer {
public:
    static constexpr int CUT_CHUNK = 3000;
    static constexpr int CUT_SENT = 1000;
    static constexpr int CHUNKED_TOTAL = 3000 + 1 + 700 + 5000 + 1024 + 1025 + 4096;
    static constexpr int DRIP_PIECES = 10;
    static constexpr int DRIP_PIECE = 100;
    static constexpr int DRIP_INTERVAL_MS = 250;
    static constexpr int SLOW_MS = 300;
    static constexpr int TRICKLE_BYTES = 1000;
    static constexpr int TRICKLE_INTERVAL_MS = 100;
    static constexpr qint64 ANNOUNCED_BYTES = 50LL * 1024 * 1024;

    struct Seen {
        QByteArray method;
        QByteArray target; // path and query as sent
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int connection = 0; // which TCP connection carried it

        QByteArray header(const QByteArray& name) const;
    };

    LoopbackServer();
    ~LoopbackServer();

    QUrl url(const QString& path_and_query) const;
    quint16 port() const { return port_; }
    QList<Seen> requests() const;

    std::atomic<bool> release_stream{false};
    // Set by /chunked when it sent the rest because release_stream was set (not on giving up).
    std::atomic<bool> stream_released_in_time{false};

    static char pattern_byte(int index) { return static_cast<char>((index * 7 + 3) % 256); }

private:
    friend class ServerCore;
    void record(const Seen& seen);

    QThread thread_;
    ServerCore* core_ = nullptr;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    QList<Seen> requests_;
};

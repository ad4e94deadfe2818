#pragma once

#include "platform/http/blocking_http.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

class QEventLoop;
class QIODevice;

namespace vantri::websocket {
class WebSocketClient;
}

namespace vantri::edge {

struct TurnLimits {
    int connect_timeout_ms = 0;
    // Longest wait for the next whole message once the connection is open: bytes that trickle in
    // without completing one do not count, so a drip cannot hold the turn for ever.
    int data_timeout_ms = 0;
    qint64 max_audio_bytes = 0; // 0: no limit
};

struct TurnOutcome {
    enum class Status { Done, Refused, Failed };
    Status status = Status::Failed;
    int http_status = 0;    // Refused: the status of the upgrade reply
    QByteArray date;        // Refused: its Date header, empty when absent
    QString error;          // Refused / Failed: what went wrong (never an address or a token)
    qint64 audio_bytes = 0; // audio written to the sink
};

// One synthesis turn on a connection of its own: upgrade, "speech.config" and "ssml", then the
// audio into sink until "turn.end". run() spins an event loop on the calling thread, so it is
// only for a thread of the client's own, never the GUI thread.
class SynthesisTurn : public QObject {
    Q_OBJECT
public:
    SynthesisTurn(QUrl url, http::Headers headers, QByteArray ssml, QIODevice* sink, TurnLimits limits);
    ~SynthesisTurn() override;

    TurnOutcome run();

private:
    void on_opened();
    // A whole message came: the data time-out starts again.
    void message_arrived();
    void on_text(const QByteArray& message);
    void on_binary(const QByteArray& message);
    void on_refused(int status, const http::Headers& headers);
    void on_ended(bool clean_close, const QString& error);
    void succeed();
    void fail(const QString& error);
    void end();

    QUrl url_;
    http::Headers headers_;
    QByteArray ssml_;
    QIODevice* sink_;
    TurnLimits limits_;
    websocket::WebSocketClient* socket_;
    QTimer connect_timer_;
    QTimer data_timer_;
    QEventLoop* loop_ = nullptr;
    TurnOutcome outcome_;
    bool opened_ = false;
    bool finished_ = false;
    bool bytes_since_message_ = false; // something arrived since the last whole message
};

} // namespace vantri::edge

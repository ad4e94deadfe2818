#pragma once

#include "platform/http/exchange.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QNetworkReply;

namespace vantri::http::detail {

class SingleSendBody;

// Carries one QNetworkReply to its end on the network thread: streams or collects the body and
// finishes the exchange exactly once, then deletes itself and the reply.
class Transfer : public QObject {
public:
    // body: the request's body when it must be sent once only, else null.
    Transfer(QNetworkReply* reply, SingleSendBody* body, std::shared_ptr<Exchange> exchange, QObject* parent);
    // Starts the reply now, with Qt's read-ahead limit in place; call once on_done is set.
    void begin();

    // Fails the transfer at once with the given reason (without the request label).
    void abort(const QString& reason);
    // Called once the exchange is finished, before the transfer deletes itself.
    std::function<void(Transfer*)> on_done;

private:
    void on_ready_read();
    void on_finished();
    // The reply's status and headers are in: progress, and the announced length is checked.
    void on_head_arrived();
    // The inactivity time-out: restarted by progress, it fails the transfer when it runs out.
    void restart_idle_timer();
    void on_idle_timeout();
    // Counts body bytes as they are read; false when the transfer failed (too long a body).
    bool take_arrival(qint64 bytes);
    // Takes status and headers once; asks the handler whether to stream.
    void take_head();
    // Hands everything readable to the handler; false when the transfer ended meanwhile.
    bool drain();
    // Takes everything readable into the whole body; false when the transfer ended (too long).
    bool gather();
    // Runs a handler callback; a false answer or an exception aborts the transfer.
    bool call_handler(const std::function<bool()>& callback);
    void fail(const QString& what);
    void finish();

    QPointer<QNetworkReply> reply_;
    QPointer<SingleSendBody> body_;
    std::shared_ptr<Exchange> exchange_;
    Response response_;
    QString abort_reason_;
    QByteArrayList gathered_; // a whole body so far
    QTimer idle_timer_;
    qint64 body_bytes_ = 0;     // body bytes that have arrived so far
    qint64 progress_bytes_ = 0; // body bytes since the time-out last restarted
    qint64 bytes_sent_ = 0;     // request body bytes handed to the network so far
    bool head_taken_ = false;
    bool streaming_ = false;
    bool done_ = false;
};

} // namespace vantri::http::detail

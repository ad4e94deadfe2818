#pragma once

#include "platform/http/exchange.h"

#include <QObject>
#include <QPointer>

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

    // Fails the transfer at once with the given reason (without the request label).
    void abort(const QString& reason);
    // Called once the exchange is finished, before the transfer deletes itself.
    std::function<void(Transfer*)> on_done;

private:
    void on_ready_read();
    void on_finished();
    // Takes status and headers once; asks the handler whether to stream.
    void take_head();
    // Hands everything readable to the handler; false when the transfer ended meanwhile.
    bool drain();
    // Runs a handler callback; a false answer or an exception aborts the transfer.
    bool call_handler(const std::function<bool()>& callback);
    void fail(const QString& what);
    void finish();

    QPointer<QNetworkReply> reply_;
    QPointer<SingleSendBody> body_;
    std::shared_ptr<Exchange> exchange_;
    Response response_;
    QString abort_reason_;
    bool head_taken_ = false;
    bool streaming_ = false;
    bool done_ = false;
};

} // namespace vantri::http::detail

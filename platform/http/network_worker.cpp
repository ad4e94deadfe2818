#include "platform/http/network_worker.h"

#include "platform/http/failure_text.h"
#include "platform/http/single_send_body.h"
#include "platform/http/transfer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace vantri::http::detail {
namespace {

// RFC 9110: sending one of these again after a broken connection does not change the outcome.
bool is_idempotent(const QByteArray& method) {
    static const QList<QByteArray> idempotent = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"};
    return idempotent.contains(method);
}

struct Sent {
    QNetworkReply* reply = nullptr;
    SingleSendBody* body = nullptr; // for a request that is sent once only
};

Sent send_request(QNetworkAccessManager& manager, const Request& request) {
    QNetworkRequest qrequest(request.url);
    // Qt drops a header whose value is a null byte array; an empty key is still sent, empty.
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value.isNull() ? QByteArray("") : value);
    // The inactivity time-out is the transfer's own (Qt's would count a trickle as progress).
    // Redirects keep Qt's NoLessSafeRedirectPolicy.
    const QByteArray& method = request.method;
    if (method == "HEAD")
        return {manager.head(qrequest)};
    if (request.body.isEmpty() && is_idempotent(method)) {
        if (method == "GET")
            return {manager.get(qrequest)};
        if (method == "PUT")
            return {manager.put(qrequest, request.body)};
        return {manager.sendCustomRequest(qrequest, method, request.body)};
    }

    // A body, or a method that is not idempotent: Qt may not send it again by itself.
    qrequest.setHeader(QNetworkRequest::ContentLengthHeader, request.body.size());
    auto* body = new SingleSendBody(request.body);
    QNetworkReply* reply = method == "POST"  ? manager.post(qrequest, body)
                           : method == "PUT" ? manager.put(qrequest, body)
                                             : manager.sendCustomRequest(qrequest, method, body);
    body->setParent(reply); // read by Qt until the reply has finished
    return {reply, body};
}

} // namespace

NetworkWorker::NetworkWorker() = default;

NetworkWorker::~NetworkWorker() {
    abort_all(QStringLiteral("the network thread ended"));
}

void NetworkWorker::start(const std::shared_ptr<Exchange>& exchange) {
    if (!exchange->request().url.isValid()) {
        Response response;
        response.error = describe_failure(exchange->request(), QStringLiteral("invalid address"));
        exchange->finish(std::move(response));
        return;
    }
    const Sent sent = send_request(*manager(), exchange->request());
    auto* transfer = new Transfer(sent.reply, sent.body, exchange, this);
    active_.insert(transfer);
    transfer->on_done = [this](Transfer* done) {
        active_.remove(done);
    };
    transfer->begin();
}

void NetworkWorker::abort_all(const QString& reason) {
    const QSet<Transfer*> transfers = active_; // each abort removes itself from active_
    for (Transfer* transfer : transfers)
        transfer->abort(reason);
}

QNetworkAccessManager* NetworkWorker::manager() {
    if (!manager_)
        manager_ = std::make_unique<QNetworkAccessManager>();
    return manager_.get();
}

} // namespace vantri::http::detail

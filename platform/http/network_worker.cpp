#include "platform/http/network_worker.h"

#include "platform/http/failure_text.h"
#include "platform/http/transfer.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace vantri::http::detail {
namespace {

QNetworkReply* send_request(QNetworkAccessManager& manager, const Request& request) {
    QNetworkRequest qrequest(request.url);
    // Qt drops a header whose value is a null byte array; an empty key is still sent, empty.
    for (const auto& [name, value] : request.headers)
        qrequest.setRawHeader(name, value.isNull() ? QByteArray("") : value);
    // The inactivity time-out is the transfer's own (Qt's would count a trickle as progress).
    // Redirects keep Qt's NoLessSafeRedirectPolicy.
    const QByteArray& method = request.method;
    if (method == "GET" && request.body.isEmpty())
        return manager.get(qrequest);
    if (method == "HEAD")
        return manager.head(qrequest);
    if (method == "POST")
        return manager.post(qrequest, request.body);
    if (method == "PUT")
        return manager.put(qrequest, request.body);
    return manager.sendCustomRequest(qrequest, method, request.body);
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
    auto* transfer = new Transfer(send_request(*manager(), exchange->request()), exchange, this);
    active_.insert(transfer);
    transfer->on_done = [this](Transfer* done) {
        active_.remove(done);
    };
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

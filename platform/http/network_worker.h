#pragma once

#include "platform/http/exchange.h"

#include <QObject>
#include <QSet>

#include <memory>

class QNetworkAccessManager;

namespace vantri::http::detail {

class Transfer;

// Lives on the network thread and owns its QNetworkAccessManager, so that every request shares
// one connection cache.
class NetworkWorker : public QObject {
public:
    NetworkWorker();
    ~NetworkWorker() override;

    // Starts the exchange's request; the exchange is finished when the reply has ended.
    void start(const std::shared_ptr<Exchange>& exchange);
    // Fails every exchange still in flight with the given reason.
    void abort_all(const QString& reason);

private:
    QNetworkAccessManager* manager();

    std::unique_ptr<QNetworkAccessManager> manager_; // made on first use, on the network thread
    QSet<Transfer*> active_;
};

} // namespace vantri::http::detail

#include "platform/http/blocking_http.h"

#include "platform/http/exchange.h"
#include "platform/http/failure_text.h"
#include "platform/http/network_worker.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

#include <mutex>
#include <utility>

namespace vantri::http {
namespace {

using detail::Exchange;
using detail::NetworkWorker;

// The network thread: its worker is made and destroyed on it, around the event loop.
class NetworkThread final : public QThread {
public:
    NetworkThread() { setObjectName(QStringLiteral("vantri-network")); }
    ~NetworkThread() override { wait(); }

    // Starts the thread and returns its worker once it exists.
    NetworkWorker* launch() {
        start();
        ready_.acquire();
        return worker_;
    }

protected:
    void run() override {
        NetworkWorker worker;
        worker_ = &worker;
        ready_.release();
        exec();
    }

private:
    QSemaphore ready_;
    NetworkWorker* worker_ = nullptr;
};

} // namespace

struct BlockingHttp::Impl {
    std::mutex lifecycle; // held through a whole stop, so that shutdown() returns joined
    std::mutex mutex;     // guards thread and worker
    std::unique_ptr<NetworkThread> thread;
    NetworkWorker* worker = nullptr;

    void stop() {
        std::lock_guard stopping(lifecycle);
        std::unique_ptr<NetworkThread> ending;
        NetworkWorker* ending_worker = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!thread || QThread::currentThread() == thread.get())
                return;
            ending = std::move(thread);
            ending_worker = std::exchange(worker, nullptr);
        }
        if (!QCoreApplication::instance()) {
            // Without the application object (a static destructor at exit) queued calls are no
            // longer delivered; nothing is in flight then, so the loop is simply ended.
            ending->quit();
            ending->wait();
            return;
        }
        // Queued after every request already handed over (they were posted under the mutex),
        // so none is lost: each either finishes first or is failed here.
        QMetaObject::invokeMethod(
            ending_worker,
            [ending_worker] {
                ending_worker->abort_all(QStringLiteral("the network thread was shut down"));
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
        ending->wait();
    }
};

BlockingHttp::BlockingHttp() : impl_(std::make_unique<Impl>()) {}

BlockingHttp::~BlockingHttp() {
    impl_->stop();
}

BlockingHttp& BlockingHttp::instance() {
    static BlockingHttp http;
    return http;
}

void BlockingHttp::shutdown() {
    instance().impl_->stop();
}

Response BlockingHttp::send(const Request& request, const StreamHandler* stream) {
    auto exchange = std::make_shared<Exchange>(request, stream);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->thread && QThread::currentThread() == impl_->thread.get()) {
            Response refused;
            refused.error = detail::describe_failure(request, QStringLiteral("called on the network thread"));
            return refused;
        }
        if (!impl_->thread) {
            impl_->thread = std::make_unique<NetworkThread>();
            impl_->worker = impl_->thread->launch();
            // The thread ends while the application object is still there, whoever forgets to
            // shut it down: the manager's own HTTP thread runs until the manager is destroyed,
            // and an event it handles once the application object is gone crashes the process.
            qRemovePostRoutine(&BlockingHttp::shutdown);
            qAddPostRoutine(&BlockingHttp::shutdown);
        }
        NetworkWorker* worker = impl_->worker;
        QMetaObject::invokeMethod(
            worker, [worker, exchange] { worker->start(exchange); }, Qt::QueuedConnection);
    }
    return exchange->wait();
}

QByteArray Response::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

Response get(const QUrl& url, const Headers& headers, int inactivity_timeout_ms) {
    Request request;
    request.url = url;
    request.headers = headers;
    request.inactivity_timeout_ms = inactivity_timeout_ms;
    return BlockingHttp::instance().send(request);
}

} // namespace vantri::http

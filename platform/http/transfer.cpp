#include "platform/http/transfer.h"

#include "platform/http/failure_text.h"
#include "platform/http/single_send_body.h"

#include <QCoreApplication>
#include <QNetworkReply>

#include <exception>

namespace vantri::http::detail {
namespace {

constexpr int DEFAULT_MAX_PIECE = 1024;
// What Qt may read ahead of us: beyond it the download waits, so that a sender faster than its
// receiver (the disk, or a bound on the body) never piles up in memory.
constexpr qint64 READ_AHEAD_BYTES = 256 * 1024;
constexpr qsizetype MAX_REASON_LENGTH = 80;

// Errors of the connection itself (refused, reset, time-out, TLS, proxy, insecure redirect) and a
// reply that broke off: the exchange did not complete, whatever status had arrived.
bool is_transport_error(QNetworkReply::NetworkError error) {
    return (error >= QNetworkReply::ConnectionRefusedError && error <= QNetworkReply::UnknownNetworkError) ||
           error == QNetworkReply::ProtocolFailure;
}

// "HTTP 401 Unauthorized": the reason phrase comes from the server, so only printable ASCII of it.
QString status_text(int status, const QByteArray& reason) {
    QString text = QStringLiteral("HTTP %1").arg(status);
    QString phrase;
    for (char c : reason.left(MAX_REASON_LENGTH))
        if (c >= 0x20 && c < 0x7f)
            phrase += QLatin1Char(c);
    phrase = phrase.trimmed();
    if (!phrase.isEmpty())
        text += u' ' + phrase;
    return text;
}

// "the reply is larger than 8 MB"
QString larger_than(qint64 limit) {
    constexpr qint64 MB = 1024 * 1024;
    constexpr qint64 KB = 1024;
    const QString size = limit % MB == 0   ? QStringLiteral("%1 MB").arg(limit / MB)
                         : limit % KB == 0 ? QStringLiteral("%1 KB").arg(limit / KB)
                                           : QStringLiteral("%1 bytes").arg(limit);
    return QStringLiteral("the reply is larger than %1").arg(size);
}

} // namespace

Transfer::Transfer(QNetworkReply* reply, SingleSendBody* body, std::shared_ptr<Exchange> exchange,
                   QObject* parent)
    : QObject(parent), reply_(reply), body_(body), exchange_(std::move(exchange)) {
    connect(reply, &QNetworkReply::readyRead, this, &Transfer::on_ready_read);
    connect(reply, &QNetworkReply::finished, this, &Transfer::on_finished);
    connect(reply, &QNetworkReply::metaDataChanged, this, &Transfer::on_head_arrived);
    // Besides the reply's head and body, the request going out and a redirect are progress too.
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64) {
        if (sent > bytes_sent_) {
            bytes_sent_ = sent;
            restart_idle_timer();
        }
    });
    connect(reply, &QNetworkReply::redirected, this, &Transfer::restart_idle_timer);
    idle_timer_.setSingleShot(true);
    connect(&idle_timer_, &QTimer::timeout, this, &Transfer::on_idle_timeout);
    restart_idle_timer();
}

void Transfer::begin() {
    // Qt's HTTP thread holds a reply back only once it has been told to, and only what it sends
    // from then on counts: told before the reply has started (Qt starts it from a call it posts to
    // the reply) the limit is lost; told on a later turn of this thread's loop, it may come after
    // the first megabytes of a fast sender, when this thread waited for a core. So the posted start
    // runs now and the limit follows it at once; again at the head, in case the start was put off.
    // The start may end the transfer already (on_done has been called then).
    QCoreApplication::sendPostedEvents(reply_, QEvent::MetaCall);
    if (reply_ && !done_)
        reply_->setReadBufferSize(READ_AHEAD_BYTES);
}

void Transfer::abort(const QString& reason) {
    if (done_)
        return;
    abort_reason_ = reason;
    if (reply_)
        reply_->abort(); // normally reports finished at once, which fails the transfer
    if (!done_)
        fail(reason);
}

void Transfer::on_ready_read() {
    if (done_)
        return;
    take_head();
    if (done_)
        return;
    // Streamed bodies are handed on as they arrive, whole ones gathered here: nothing waits in the
    // reply, so that Qt holds back the rest of a body that comes faster than it is taken.
    if (streaming_)
        drain();
    else
        gather();
}

bool Transfer::gather() {
    QByteArray data = reply_->readAll();
    if (!take_arrival(data.size()))
        return false;
    // Kept in pieces and joined once at the end: a body grown piece by piece would be copied as
    // it grows, and take two or three times its size on the way.
    if (!data.isEmpty()) {
        data.squeeze(); // a read may leave room to spare in its array
        gathered_.append(std::move(data));
    }
    return true;
}

void Transfer::on_head_arrived() {
    if (done_)
        return;
    restart_idle_timer();
    reply_->setReadBufferSize(READ_AHEAD_BYTES);
    // A body announced too long is refused before it comes (a redirect's own length is no matter).
    const qint64 limit = exchange_->request().max_body_bytes;
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    bool known = false;
    const qint64 announced = reply_->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
    if (limit > 0 && known && announced > limit && (status < 300 || status >= 400))
        abort(larger_than(limit));
}

bool Transfer::take_arrival(qint64 bytes) {
    if (bytes <= 0)
        return true;
    const Request& request = exchange_->request();
    if (request.max_body_bytes > 0 && body_bytes_ + bytes > request.max_body_bytes) {
        abort(larger_than(request.max_body_bytes));
        return false;
    }
    body_bytes_ += bytes;
    progress_bytes_ += bytes;
    if (progress_bytes_ >= qMax<qint64>(1, request.min_progress_bytes))
        restart_idle_timer();
    return true;
}

void Transfer::restart_idle_timer() {
    progress_bytes_ = 0;
    if (done_)
        return;
    const int timeout_ms = exchange_->request().inactivity_timeout_ms;
    if (timeout_ms > 0)
        idle_timer_.start(timeout_ms);
}

void Transfer::on_idle_timeout() {
    if (done_)
        return;
    const QString after = seconds_text(exchange_->request().inactivity_timeout_ms);
    abort(progress_bytes_ > 0 ? QStringLiteral("timed out after %1 s with too little data").arg(after)
                              : QStringLiteral("timed out after %1 s without data").arg(after));
}

void Transfer::on_finished() {
    if (done_)
        return;
    if (!abort_reason_.isEmpty()) {
        fail(abort_reason_);
        return;
    }
    const QNetworkReply::NetworkError error = reply_->error();
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (body_ && body_->rewind_refused()) {
        // Qt wanted to send the request again: to follow a redirect that keeps the method, or
        // because the connection closed under the exchange, and then whatever arrived is no
        // complete reply.
        if (status == 307 || status == 308) {
            const QByteArray reason =
                reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
            fail(status_text(status, reason) + QStringLiteral(" not followed: the request is sent once"));
        } else {
            fail(QStringLiteral("Connection closed"));
        }
        return;
    }
    // Qt reports 4xx and 5xx as errors too; here they are completed exchanges for the caller to judge.
    if (error == QNetworkReply::NoError || (status >= 400 && !is_transport_error(error))) {
        take_head();
        if (done_ || !(streaming_ ? drain() : gather()))
            return;
        response_.body = std::exchange(gathered_, {}).join();
        response_.completed = true;
        if (status >= 400) {
            const QByteArray reason =
                reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
            response_.error = describe_failure(exchange_->request(), status_text(status, reason));
        }
        finish();
        return;
    }
    fail(reply_->errorString());
}

void Transfer::take_head() {
    if (head_taken_)
        return;
    head_taken_ = true;
    response_.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response_.headers = reply_->rawHeaderPairs();
    const StreamHandler* stream = exchange_->stream();
    if (!stream || !stream->on_piece)
        return;
    if (!stream->on_head) {
        streaming_ = true;
        return;
    }
    // on_head answering false is no abort: the body is then taken whole.
    bool wanted = false;
    const bool alive = call_handler([&] {
        wanted = stream->on_head(response_.status, response_.headers);
        return true;
    });
    streaming_ = alive && wanted;
}

bool Transfer::drain() {
    const StreamHandler* stream = exchange_->stream();
    const int max_piece = stream->max_piece > 0 ? stream->max_piece : DEFAULT_MAX_PIECE;
    while (!done_ && reply_ && reply_->bytesAvailable() > 0) {
        const QByteArray piece = reply_->read(max_piece);
        if (piece.isEmpty())
            break;
        if (!take_arrival(piece.size()))
            return false;
        if (!call_handler([&] { return stream->on_piece(piece); }))
            return false;
    }
    return !done_;
}

bool Transfer::call_handler(const std::function<bool()>& callback) {
    QString reason;
    try {
        if (callback())
            return true;
        reason = QStringLiteral("transfer aborted by the receiver");
    } catch (const std::exception& e) {
        reason =
            QStringLiteral("transfer aborted, the receiver failed: %1").arg(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        reason = QStringLiteral("transfer aborted, the receiver failed");
    }
    abort(reason);
    return false;
}

void Transfer::fail(const QString& what) {
    if (reply_) {
        response_.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        response_.headers = reply_->rawHeaderPairs();
    }
    response_.completed = false;
    response_.body.clear();
    gathered_.clear();
    response_.error = describe_failure(exchange_->request(), what);
    finish();
}

void Transfer::finish() {
    done_ = true;
    idle_timer_.stop();
    if (reply_) {
        reply_->disconnect(this);
        reply_->deleteLater();
    }
    exchange_->finish(std::move(response_));
    exchange_.reset(); // the caller may return now: its handler is not touched again
    if (on_done)
        on_done(this);
    deleteLater();
}

} // namespace vantri::http::detail

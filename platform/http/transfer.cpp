#include "platform/http/transfer.h"

#include "platform/http/failure_text.h"
#include "platform/http/single_send_body.h"

#include <QNetworkReply>

#include <exception>

namespace vantri::http::detail {
namespace {

constexpr int DEFAULT_MAX_PIECE = 1024;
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

} // namespace

Transfer::Transfer(QNetworkReply* reply, SingleSendBody* body, std::shared_ptr<Exchange> exchange,
                   QObject* parent)
    : QObject(parent), reply_(reply), body_(body), exchange_(std::move(exchange)) {
    connect(reply, &QNetworkReply::readyRead, this, &Transfer::on_ready_read);
    connect(reply, &QNetworkReply::finished, this, &Transfer::on_finished);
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
    // Streamed bodies are handed on as they arrive; whole bodies wait in the reply until the end.
    if (!done_ && streaming_)
        drain();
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
        if (done_)
            return;
        if (streaming_) {
            if (!drain())
                return;
        } else {
            response_.body = reply_->readAll();
        }
        response_.completed = true;
        if (status >= 400) {
            const QByteArray reason =
                reply_->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
            response_.error = describe_failure(exchange_->request(), status_text(status, reason));
        }
        finish();
        return;
    }
    const int timeout_ms = exchange_->request().inactivity_timeout_ms;
    // The transfer timer reports itself as a cancelled operation; nothing else here cancels
    // without setting abort_reason_.
    if (error == QNetworkReply::OperationCanceledError && timeout_ms > 0)
        fail(QStringLiteral("timed out after %1 s without data").arg(seconds_text(timeout_ms)));
    else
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
    response_.error = describe_failure(exchange_->request(), what);
    finish();
}

void Transfer::finish() {
    done_ = true;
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

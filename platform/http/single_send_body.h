#pragma once

#include <QByteArray>
#include <QIODevice>

namespace vantri::http::detail {

// The body of a request that Qt must not send a second time by itself: one that carries a body
// or whose method is not idempotent (POST).
//
// Qt's HTTP/1 layer sends a request again on its own when the connection closes before it has
// read a reply, whatever the method, up to three times, and rewinds the body for it. For a POST
// that is a second order behind the caller's back (a second synthesis billed to the user). Worse,
// when the reply has come in while Qt still counted the request as being sent, the same path
// ends that reply, cut short, as if it were complete. Qt also rewinds the body to follow a 307 or
// 308 redirect, and then at times sends the first request again as well. This body refuses every
// rewind: Qt then fails the exchange instead, and the caller decides whether to try again.
class SingleSendBody final : public QIODevice {
public:
    explicit SingleSendBody(QByteArray data);

    bool isSequential() const override { return false; }
    qint64 size() const override { return data_.size(); }
    // How Qt asks for the body to send it again: refused.
    bool reset() override;
    // True once Qt asked to send the body again.
    bool rewind_refused() const { return rewind_refused_; }

protected:
    qint64 readData(char* data, qint64 max_size) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    const QByteArray data_;
    bool rewind_refused_ = false;
};

} // namespace vantri::http::detail

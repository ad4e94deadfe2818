#include "platform/edge/edge_turn.h"

#include "app/log.h"
#include "platform/edge/edge_constants.h"
#include "platform/edge/edge_frames.h"
#include "platform/edge/edge_request.h"
#include "platform/websocket/websocket_client.h"

#include <QDateTime>
#include <QEventLoop>
#include <QIODevice>

using namespace Qt::StringLiterals;

namespace vantri::edge {

using websocket::WebSocketClient;

namespace {

QString seconds(int ms) {
    return QString::number(ms / 1000.0, 'g', 3);
}

// "16 MB", "512 KB", "100 bytes".
QString size_text(qint64 bytes) {
    constexpr qint64 MB = 1024 * 1024;
    constexpr qint64 KB = 1024;
    if (bytes % MB == 0)
        return u"%1 MB"_s.arg(bytes / MB);
    if (bytes % KB == 0)
        return u"%1 KB"_s.arg(bytes / KB);
    return u"%1 bytes"_s.arg(bytes);
}

} // namespace

SynthesisTurn::SynthesisTurn(QUrl url, http::Headers headers, QByteArray ssml, QIODevice* sink,
                             TurnLimits limits)
    : url_(std::move(url)), headers_(std::move(headers)), ssml_(std::move(ssml)), sink_(sink),
      limits_(limits), socket_(new WebSocketClient(this)) {
    connect_timer_.setSingleShot(true);
    data_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this, [this] {
        fail(u"Could not connect to the service within %1 s."_s.arg(seconds(limits_.connect_timeout_ms)));
    });
    connect(&data_timer_, &QTimer::timeout, this, [this] {
        const QString after = seconds(limits_.data_timeout_ms);
        fail(bytes_since_message_ ? u"The service sent no whole message for %1 s."_s.arg(after)
                                  : u"The service sent nothing for %1 s."_s.arg(after));
    });
    connect(socket_, &WebSocketClient::opened, this, &SynthesisTurn::on_opened);
    connect(socket_, &WebSocketClient::text_message, this, &SynthesisTurn::on_text);
    connect(socket_, &WebSocketClient::binary_message, this, &SynthesisTurn::on_binary);
    connect(socket_, &WebSocketClient::refused, this, &SynthesisTurn::on_refused);
    connect(socket_, &WebSocketClient::ended, this, &SynthesisTurn::on_ended);
    connect(socket_, &WebSocketClient::activity, this, [this] { bytes_since_message_ = true; });
}

SynthesisTurn::~SynthesisTurn() = default;

TurnOutcome SynthesisTurn::run() {
    QEventLoop loop;
    loop_ = &loop;
    connect_timer_.start(limits_.connect_timeout_ms);
    socket_->open(url_, headers_);
    if (!finished_)
        loop.exec();
    loop_ = nullptr;
    return outcome_;
}

void SynthesisTurn::on_opened() {
    opened_ = true;
    connect_timer_.stop();
    bytes_since_message_ = false;
    data_timer_.start(limits_.data_timeout_ms);
    // Both frames go out at once; the service answers only after the ssml frame.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    socket_->send_text(speech_config_frame(frame_timestamp(now)));
    socket_->send_text(ssml_frame(random_id(), frame_timestamp(now), ssml_));
}

void SynthesisTurn::message_arrived() {
    bytes_since_message_ = false;
    data_timer_.start(limits_.data_timeout_ms);
}

void SynthesisTurn::on_text(const QByteArray& message) {
    if (finished_)
        return;
    message_arrived();
    const auto frame = parse_text_frame(message);
    if (!frame) {
        fail(u"The service sent a malformed text message."_s);
        return;
    }
    const QByteArray path = frame->header("Path");
    if (path == "turn.start" || path == "response" || path == "audio.metadata")
        return;
    if (path == "turn.end") {
        if (outcome_.audio_bytes == 0)
            fail(QString::fromLatin1(NO_AUDIO_MESSAGE));
        else
            succeed();
        return;
    }
    fail(u"The service sent a message of an unknown kind (path %1)."_s.arg(
        vantri::fmt::quoted(QString::fromUtf8(path.left(40)))));
}

void SynthesisTurn::on_binary(const QByteArray& message) {
    if (finished_)
        return;
    message_arrived();
    const AudioFrame frame = parse_audio_frame(message);
    switch (frame.kind) {
    case AudioFrame::Kind::Malformed:
        fail(u"The service sent %1."_s.arg(frame.problem));
        return;
    case AudioFrame::Kind::EndOfStream:
        return;
    case AudioFrame::Kind::Audio:
        if (limits_.max_audio_bytes > 0 &&
            outcome_.audio_bytes + frame.audio.size() > limits_.max_audio_bytes) {
            fail(u"The service sent more than %1 of audio for one piece of text."_s.arg(
                size_text(limits_.max_audio_bytes)));
            return;
        }
        if (sink_->write(frame.audio) != frame.audio.size()) {
            fail(u"Writing the audio file failed: %1"_s.arg(sink_->errorString()));
            return;
        }
        outcome_.audio_bytes += frame.audio.size();
        return;
    }
}

void SynthesisTurn::on_refused(int status, const http::Headers& headers) {
    if (finished_)
        return;
    for (const auto& header : headers)
        if (header.first.compare("Date", Qt::CaseInsensitive) == 0)
            outcome_.date = header.second;
    outcome_.http_status = status;
    outcome_.status = TurnOutcome::Status::Refused;
    outcome_.error = u"The service refused the connection (HTTP %1)."_s.arg(status);
    end();
}

void SynthesisTurn::on_ended(bool /*clean_close*/, const QString& error) {
    if (finished_)
        return;
    if (!opened_)
        fail(u"Could not connect to the service: %1"_s.arg(error));
    else if (!error.isEmpty())
        fail(u"The connection to the service failed: %1"_s.arg(error));
    else if (outcome_.audio_bytes == 0)
        fail(QString::fromLatin1(NO_AUDIO_MESSAGE));
    else
        fail(u"The connection closed before the turn ended; the audio is incomplete."_s);
}

void SynthesisTurn::succeed() {
    outcome_.status = TurnOutcome::Status::Done;
    end();
}

void SynthesisTurn::fail(const QString& error) {
    if (finished_)
        return;
    outcome_.status = TurnOutcome::Status::Failed;
    outcome_.error = error;
    end();
}

void SynthesisTurn::end() {
    finished_ = true;
    connect_timer_.stop();
    data_timer_.stop();
    socket_->close();
    if (loop_)
        loop_->quit();
}

} // namespace vantri::edge

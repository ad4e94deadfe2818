#include "platform/speech/recognition_session.h"

#include "app/log.h"
#include "platform/speech/audio_capture.h"
#include "platform/speech/service_messages.h"
#include "platform/speech/speech_constants.h"
#include "platform/websocket/websocket_client.h"

#include <QThread>
#include <QUrlQuery>

using namespace Qt::StringLiterals;

namespace vantri::speech::detail {
namespace {

QByteArray now_stamp() {
    return timestamp(QDateTime::currentDateTimeUtc());
}

// The address with the query the client sends by default; names the address has already are kept.
QUrl recognition_url(const SpeechConfig& speech) {
    QUrl url = speech.endpoint;
    QUrlQuery query(url);
    if (!query.hasQueryItem(u"language"_s))
        query.addQueryItem(u"language"_s, speech.language);
    if (!query.hasQueryItem(u"format"_s))
        query.addQueryItem(u"format"_s, QString::fromLatin1(OUTPUT_FORMAT));
    url.setQuery(query);
    return url;
}

// How long a closing connection may take to go once its close frame is out.
constexpr int CLOSE_WAIT_MS = 1000;

// Closes the service ends the recognition with, rather than opening the connection again.
bool fatal_close(int code) {
    return code == 1002 || code == 1003 || code == 1007 || code == 4000;
}

QString refusal_details(int status, CancellationErrorCode* code) {
    switch (status) {
    case 401:
    case 403:
        *code = CancellationErrorCode::AuthenticationFailure;
        return u"The speech service refused the connection (HTTP %1): authentication failed; check the "
               "Azure key and region."_s.arg(status);
    case 429:
        *code = CancellationErrorCode::TooManyRequests;
        return u"The speech service refused the connection (HTTP 429): too many requests."_s;
    case 400:
        *code = CancellationErrorCode::BadRequestParameters;
        return u"The speech service refused the connection (HTTP 400): bad request; check the language "
               "and the region."_s;
    default:
        *code = CancellationErrorCode::ConnectionFailure;
        return u"The speech service refused the connection (HTTP %1)."_s.arg(status);
    }
}

QString close_description(int code, const QByteArray& reason) {
    if (reason.isEmpty())
        return u"the service closed the connection with code %1"_s.arg(code);
    return u"the service closed the connection with code %1 (%2)"_s.arg(code).arg(
        vantri::fmt::quoted(QString::fromUtf8(reason)));
}

} // namespace

RecognitionSession::RecognitionSession(const SpeechConfig& speech, const AudioConfig& audio,
                                       ClientControl& control, ClientEvents events)
    : speech_(speech), audio_(audio), control_(control), events_(events), connection_id_(new_id()),
      session_id_(QString::fromLatin1(connection_id_)), backlog_(REPLAY_BUFFER_BYTES) {
    connect_timer_.setSingleShot(true);
    connect(&connect_timer_, &QTimer::timeout, this, [this] {
        const QString problem = u"could not connect within %1 s"_s.arg(CONNECT_TIMEOUT_MS / 1000);
        drop_socket();
        if (!ever_opened_)
            cancel(CancellationErrorCode::ConnectionFailure,
                   u"Could not connect to the speech service within %1 s."_s.arg(CONNECT_TIMEOUT_MS / 1000),
                   false);
        else
            connection_lost(problem);
    });
    pace_timer_.setSingleShot(true);
    connect(&pace_timer_, &QTimer::timeout, this, &RecognitionSession::pump);
    turn_end_timer_.setSingleShot(true);
    connect(&turn_end_timer_, &QTimer::timeout, this, &RecognitionSession::finish);
}

RecognitionSession::~RecognitionSession() {
    drop_socket();
    if (capture_)
        capture_->stop();
}

bool RecognitionSession::start() {
    {
        std::lock_guard lock(control_.mutex);
        if (control_.stop_requested) {
            // Stopped before it began: nothing to open, nothing to raise.
            over_ = true;
            QMetaObject::invokeMethod(this, &RecognitionSession::quit_thread, Qt::QueuedConnection);
            return false;
        }
    }
    capture_ = new AudioCapture(audio_.device(), this);
    connect(capture_, &AudioCapture::audio, this, &RecognitionSession::on_audio);
    connect(capture_, &AudioCapture::failed, this, &RecognitionSession::on_microphone_failed);
    QString error;
    if (!capture_->start(&error)) {
        cancel(CancellationErrorCode::RuntimeError, u"The microphone could not be opened: %1."_s.arg(error),
               false);
        return !over_;
    }
    connect_to_service();
    return !over_;
}

void RecognitionSession::connect_to_service() {
    drop_socket();
    socket_ = new websocket::WebSocketClient(this);
    socket_->set_max_message_bytes(MAX_SERVICE_MESSAGE_BYTES);
    connect(socket_, &websocket::WebSocketClient::opened, this, &RecognitionSession::on_opened);
    connect(socket_, &websocket::WebSocketClient::refused, this,
            [this](int status, const http::Headers&) { on_refused(status); });
    connect(socket_, &websocket::WebSocketClient::ended, this, &RecognitionSession::on_ended);
    connect(socket_, &websocket::WebSocketClient::text_message, this, &RecognitionSession::on_text);
    const http::Headers headers{{KEY_HEADER, speech_.key.toUtf8()}, {CONNECTION_ID_HEADER, connection_id_}};
    connect_timer_.start(CONNECT_TIMEOUT_MS);
    socket_->open(recognition_url(speech_), headers);
}

void RecognitionSession::drop_socket() {
    if (!socket_)
        return;
    socket_->disconnect(this);
    socket_->deleteLater(); // its destructor aborts the connection
    socket_ = nullptr;
    open_ = false;
    in_turn_ = false;
}

void RecognitionSession::on_opened() {
    connect_timer_.stop();
    open_ = true;
    connected_at_ = QDateTime::currentDateTimeUtc();
    sent_on_connection_ = 0;
    if (!ever_opened_) {
        ever_opened_ = true;
        session_started_ = true;
        events_.session_started->raise(SessionEventArgs{session_id_});
        if (over_ || !socket_)
            return;
    }
    begin_turn(true);
}

// speech.config (on a new connection), speech.context and the WAV header under a new request id,
// then the audio from the end of the last phrase on.
void RecognitionSession::begin_turn(bool with_config) {
    request_id_ = new_id();
    const QByteArray stamp = now_stamp();
    if (with_config)
        socket_->send_text(
            text_message("speech.config", request_id_, stamp, "application/json", speech_config_body()));
    socket_->send_text(text_message("speech.context", request_id_, stamp, "application/json",
                                    speech_context_body(speech_.language)));
    send_audio(wav_header(), true);
    turn_base_ = replay_start();
    send_pos_ = turn_base_;
    in_turn_ = true;
    stream_ended_ = false;
    pump();
}

qint64 RecognitionSession::replay_start() const {
    const qint64 aligned = phrase_end_ - phrase_end_ % CHUNK_BYTES;
    return qMax(backlog_.begin(), aligned);
}

void RecognitionSession::send_audio(const QByteArray& payload, bool wav_header) {
    socket_->send_binary(audio_message(request_id_, now_stamp(), payload, wav_header));
}

// Sends what is due: whole 100 ms pieces, the first 5 s of a connection at once and then at most
// twice real time; when the recognition ends, everything taken and then the end of the stream.
void RecognitionSession::pump() {
    if (!open_ || !in_turn_ || stream_ended_)
        return;
    const bool flush = ending_ != Ending::None;
    for (;;) {
        if (send_pos_ < backlog_.begin()) {
            // Unsent audio fell out of the bounded buffer: what the service counts moves on less.
            turn_base_ += backlog_.begin() - send_pos_;
            send_pos_ = backlog_.begin();
        }
        const qint64 available = backlog_.end() - send_pos_;
        if (available <= 0 || (available < CHUNK_BYTES && !flush))
            break;
        if (!flush && sent_on_connection_ >= UNTHROTTLED_BYTES && since_last_piece_.isValid()) {
            const qint64 wait = THROTTLED_INTERVAL_MS - since_last_piece_.elapsed();
            if (wait > 0) {
                if (!pace_timer_.isActive())
                    pace_timer_.start(int(wait));
                return;
            }
        }
        const QByteArray piece = backlog_.read(send_pos_, CHUNK_BYTES);
        send_audio(piece);
        send_pos_ += piece.size();
        sent_on_connection_ += piece.size();
        since_last_piece_.start();
    }
    if (flush) {
        send_audio(QByteArray()); // the end of the audio stream
        stream_ended_ = true;
        turn_end_timer_.start(TURN_END_TIMEOUT_MS);
    }
}

void RecognitionSession::on_audio(const QByteArray& pcm) {
    {
        std::lock_guard lock(control_.mutex);
        if (control_.stop_requested)
            return; // stop has returned: nothing more is taken from the microphone
        backlog_.append(pcm);
    }
    if (ending_ == Ending::None)
        pump();
}

void RecognitionSession::on_microphone_failed(const QString& reason) {
    cancel(CancellationErrorCode::RuntimeError, u"The microphone stopped: %1."_s.arg(reason), true);
}

void RecognitionSession::on_refused(int status) {
    connect_timer_.stop();
    drop_socket();
    CancellationErrorCode code = CancellationErrorCode::ConnectionFailure;
    const QString details = refusal_details(status, &code);
    cancel(code, details, false);
}

void RecognitionSession::on_ended(bool clean_close, const QString& error) {
    connect_timer_.stop();
    const bool was_open = open_;
    const int code = socket_ ? socket_->close_code() : 0;
    const QByteArray reason = socket_ ? socket_->close_reason() : QByteArray();
    drop_socket();
    if (over_)
        return;
    if (!was_open) {
        // The connection never opened.
        if (!ever_opened_)
            cancel(CancellationErrorCode::ConnectionFailure,
                   u"Could not connect to the speech service: %1"_s.arg(error), false);
        else
            connection_lost(u"could not connect again: %1"_s.arg(error));
        return;
    }
    if (ending_ != Ending::None) {
        finish(); // the connection went while we waited for the end of the turn
        return;
    }
    if (clean_close && fatal_close(code)) {
        cancel(code == 1007 ? CancellationErrorCode::BadRequestParameters
                            : CancellationErrorCode::ConnectionFailure,
               u"The speech service closed the connection (WebSocket close code %1%2)."_s.arg(code).arg(
                   reason.isEmpty() ? QString() : u", "_s + vantri::fmt::quoted(QString::fromUtf8(reason))),
               false);
        return;
    }
    if (clean_close)
        connection_lost(close_description(code, reason));
    else if (!error.isEmpty())
        connection_lost(u"the connection failed: %1"_s.arg(error));
    else
        connection_lost(u"the connection dropped without a close frame"_s);
}

// A transient loss: open the connection again at once, up to the limit of attempts in a row.
void RecognitionSession::connection_lost(const QString& problem) {
    if (reconnects_ >= MAX_RECONNECT_ATTEMPTS) {
        cancel(CancellationErrorCode::ConnectionFailure,
               u"The connection to the speech service was lost %1 times in a row with no phrase recognized "
               "(the last time %2)."_s.arg(reconnects_ + 1)
                   .arg(problem),
               false);
        return;
    }
    ++reconnects_;
    connect_to_service();
}

void RecognitionSession::on_text(const QByteArray& message) {
    if (over_)
        return;
    const ServiceOutcome outcome = read_service_message(message, {request_id_, turn_base_, send_pos_});
    switch (outcome.kind) {
    case ServiceOutcome::Kind::Nothing:
        return;
    case ServiceOutcome::Kind::Phrase:
        on_phrase(outcome);
        return;
    case ServiceOutcome::Kind::TurnEnd:
        on_turn_end();
        return;
    }
}

void RecognitionSession::on_phrase(const ServiceOutcome& phrase) {
    if (ending_ == Ending::Canceled)
        return;
    reconnects_ = 0;
    if (phrase.cancellation) {
        cancel(phrase.cancellation->code, phrase.cancellation->details, true);
        return;
    }
    if (!phrase.result)
        return; // the end of a dictation
    phrase_end_ = qMax(phrase_end_, phrase.phrase_end);
    backlog_.release_before(qMin(replay_start(), send_pos_));
    events_.recognized->raise(RecognitionEventArgs{session_id_, *phrase.result});
}

void RecognitionSession::on_turn_end() {
    in_turn_ = false;
    turn_end_timer_.stop();
    if (ending_ != Ending::None) {
        finish();
        return;
    }
    // The service ended its turn while we go on: telemetry under the finished turn's id, then a
    // new turn on the same connection.
    socket_->send_text(
        text_message("telemetry", request_id_, now_stamp(), "application/json",
                     telemetry_body(connection_id_, connected_at_, QDateTime::currentDateTimeUtc())));
    begin_turn(false);
}

void RecognitionSession::stop() {
    if (over_ || ending_ != Ending::None)
        return;
    if (capture_)
        capture_->stop();
    if (!open_) {
        // Not connected (yet, or again): nothing is waiting for the end of a turn.
        drop_socket();
        finish();
        return;
    }
    ending_ = Ending::Stopping;
    end_stream();
}

// Recognition cannot go on: raise canceled, then end the stream and close.
void RecognitionSession::cancel(CancellationErrorCode code, const QString& details, bool connection_usable) {
    if (over_ || ending_ == Ending::Canceled)
        return;
    ending_ = Ending::Canceled;
    if (capture_)
        capture_->stop();
    events_.canceled->raise(CancellationEventArgs{session_id_, CancellationReason::Error, code, details});
    if (connection_usable && open_)
        end_stream();
    else
        finish();
}

void RecognitionSession::end_stream() {
    pace_timer_.stop();
    if (!in_turn_) {
        // Between turns: there is no turn to end.
        finish();
        return;
    }
    if (stream_ended_)
        return; // already waiting for the end of the turn
    pump();
}

void RecognitionSession::finish() {
    if (over_)
        return;
    over_ = true;
    connect_timer_.stop();
    pace_timer_.stop();
    turn_end_timer_.stop();
    if (capture_)
        capture_->stop();
    if (socket_ && open_) {
        // Close with 1000 and let the thread end once the close frame is out and the connection gone.
        websocket::WebSocketClient* closing = socket_;
        socket_ = nullptr;
        open_ = false;
        in_turn_ = false;
        closing->disconnect(this);
        connect(closing, &websocket::WebSocketClient::closed, this, &RecognitionSession::quit_thread);
        QTimer::singleShot(CLOSE_WAIT_MS, this, &RecognitionSession::quit_thread);
        closing->close(1000, CLIENT_CLOSE_REASON);
    } else {
        drop_socket();
        QMetaObject::invokeMethod(this, &RecognitionSession::quit_thread, Qt::QueuedConnection);
    }
    if (session_started_)
        events_.session_stopped->raise(SessionEventArgs{session_id_});
}

void RecognitionSession::abort() {
    over_ = true;
    connect_timer_.stop();
    pace_timer_.stop();
    turn_end_timer_.stop();
    if (capture_)
        capture_->stop();
    drop_socket();
    quit_thread();
}

void RecognitionSession::quit_thread() {
    QThread::currentThread()->quit();
}

} // namespace vantri::speech::detail

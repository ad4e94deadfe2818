#include "tools/standin/speech_service.h"

#include "tools/standin/services.h"
#include "tools/standin/speech_detector.h"
#include "tools/standin/websocket.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

namespace vantri::standin {
namespace {

constexpr qsizetype MAX_AUDIO_HEADER_BYTES = 8192;
constexpr qsizetype MAX_AUDIO_PAYLOAD_BYTES = 8192;
constexpr qint64 TICKS_PER_SECOND = 10'000'000; // offsets are in 100-ns ticks
// The sample rates the service takes: 16 kHz, and 8 kHz (telephone audio).
constexpr quint32 SAMPLE_RATES[] = {16000, 8000};
constexpr char SERVICE_CONTENT_TYPE[] = "application/json; charset=utf-8";
// The hostile answers: a message of 50 MB, and blanks that go out in blocks while fewer than
// FLOOD_BUFFERED bytes wait for the client, so that the stand-in never holds them.
constexpr qint64 HUGE_MESSAGE_BYTES = 50LL * 1024 * 1024;
constexpr qint64 FLOOD_BLOCK = 64 * 1024;
constexpr qint64 FLOOD_BUFFERED = 4 * FLOOD_BLOCK;

const QList<QByteArray> RECOGNITION_PATHS = {
    "/speech/recognition/interactive/cognitiveservices/v1",
    "/speech/recognition/conversation/cognitiveservices/v1",
    "/speech/recognition/dictation/cognitiveservices/v1",
    "/stt/speech/universal/v2",
};

bool valid_request_id(const QByteArray& id) {
    static const QRegularExpression form(QStringLiteral("^[0-9A-Fa-f]{32}$"));
    return form.match(QString::fromLatin1(id)).hasMatch();
}

bool valid_connection_id(const QByteArray& id) {
    static const QRegularExpression form(QStringLiteral(
        "^([0-9A-Fa-f]{32}|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})$"));
    return form.match(QString::fromLatin1(id)).hasMatch();
}

bool valid_timestamp(const QByteArray& stamp) {
    static const QRegularExpression form(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d{1,7})?Z$"));
    return form.match(QString::fromLatin1(stamp)).hasMatch();
}

// A client message's header lines, "Name: value", each ending in CR LF.
struct ClientMessage {
    HeaderList headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    bool has(const QByteArray& name) const {
        for (const auto& entry : headers)
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

// A message's header lines, "Name: value". The service's own client ends them in CR LF; what the
// service does with other line ends, or with a line that is no header, is not known, so neither is
// refused: a line may end in LF alone, and a line without a name before a colon is passed over.
HeaderList header_lines(const QByteArray& block) {
    HeaderList headers;
    for (QByteArray line : block.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        const QByteArray name = line.left(qMax<qsizetype>(colon, 0)).trimmed();
        if (!name.isEmpty())
            headers.append({name, line.mid(colon + 1).trimmed()});
    }
    return headers;
}

// Why the WAV header of a turn is refused (empty: accepted).
QByteArray wav_problem(const QByteArray& header) {
    if (header.size() < 44)
        return "the WAV header is shorter than 44 bytes";
    const char* d = header.constData();
    if (header.left(4) != "RIFF" || header.mid(8, 4) != "WAVE" || header.mid(12, 4) != "fmt ")
        return "the WAV header has no RIFF/WAVE/fmt chunks";
    if (qFromLittleEndian<quint16>(d + 20) != 1)
        return "the audio is not PCM";
    if (qFromLittleEndian<quint16>(d + 22) != 1)
        return "the audio is not mono";
    if (!std::ranges::count(SAMPLE_RATES, qFromLittleEndian<quint32>(d + 24)))
        return "the audio is neither 16 kHz nor 8 kHz";
    if (qFromLittleEndian<quint16>(d + 34) != 16)
        return "the audio is not 16-bit";
    if (header.mid(36, 4) != "data")
        return "the WAV header has no data chunk";
    return {};
}

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Hypotheses are unpunctuated lower case, and grow word by word.
QString hypothesis_text(const QString& phrase, int words) {
    QString plain = phrase.toLower();
    plain.remove(QRegularExpression(QStringLiteral("[^\\w\\s']")));
    const QStringList all = plain.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    return all.mid(0, qBound(1, words, qMax<int>(1, int(all.size()) - 1))).join(QLatin1Char(' '));
}

QString heard_text(double seconds) {
    return QStringLiteral("I heard %1 seconds of speech.").arg(seconds, 0, 'f', 1);
}

} // namespace

bool is_speech_recognition_path(const QByteArray& path) {
    return RECOGNITION_PATHS.contains(path);
}

// One recognition connection.
class SpeechSession : public QObject {
public:
    SpeechSession(WebSocketConnection* ws, StandinState* state, quint64 connection, QByteArray connection_id,
                  int max_connection_ms, QObject* parent)
        : QObject(parent), ws_(ws), state_(state), speech_(&state->speech()), connection_(connection),
          connection_id_(std::move(connection_id)), settings_(speech_->settings()),
          script_(speech_->take_connection()), idle_(new QTimer(this)) {
        ws_->setParent(this);
        connect(ws_, &WebSocketConnection::text_received, this, &SpeechSession::on_text);
        connect(ws_, &WebSocketConnection::binary_received, this, &SpeechSession::on_binary);
        connect(ws_, &WebSocketConnection::bytes_written, this, [this] {
            if (flood_left_ != 0)
                flood();
        });
        connect(ws_, &WebSocketConnection::closed, this, [this](int code, const QByteArray& reason) {
            SpeechFrame frame = base(true, SpeechFrame::Kind::Close);
            frame.close_code = code;
            frame.body = reason;
            speech_->record(frame);
            closed_ = true;
            deleteLater();
        });
        idle_->setSingleShot(true);
        connect(idle_, &QTimer::timeout, this, [this] { close_with(1000, "Idle timeout", "idle timeout"); });
        idle_->start(settings_.idle_timeout_ms);
        QTimer::singleShot(max_connection_ms, this, [this] {
            close_with(1000, "Connection duration exceeded", "connection time limit");
        });
        if (script_.close_after_ms >= 0)
            QTimer::singleShot(script_.close_after_ms, this, [this] {
                if (script_.drop)
                    drop("scripted drop");
                else
                    close_with(quint16(script_.code), script_.reason, "scripted close");
            });
    }

    void close_now(const CloseNow& close) {
        if (close.drop)
            drop("close_now drop");
        else
            close_with(quint16(close.code), close.reason, "close_now");
    }

private:
    SpeechFrame base(bool from_client, SpeechFrame::Kind kind) const {
        SpeechFrame frame;
        frame.connection = connection_;
        frame.connection_id = connection_id_;
        frame.from_client = from_client;
        frame.kind = kind;
        frame.time_us = now_us();
        return frame;
    }

    void activity() { idle_->start(settings_.idle_timeout_ms); }

    // A breach of the protocol: the close code, the reason sent, and the same as a note.
    void refuse(SpeechFrame frame, quint16 code, const QByteArray& why) {
        frame.note = why;
        speech_->record(frame);
        close_with(code, why, why);
    }

    void close_with(quint16 code, const QByteArray& reason, const QByteArray& note) {
        if (closed_ || closing_ || flood_left_ != 0)
            return;
        closing_ = true;
        SpeechFrame frame = base(false, SpeechFrame::Kind::Close);
        frame.close_code = code;
        frame.body = reason;
        frame.note = note;
        speech_->record(frame);
        ws_->close(code, reason);
    }

    void drop(const QByteArray& note) {
        if (closed_ || closing_ || flood_left_ != 0)
            return;
        closing_ = true;
        SpeechFrame frame = base(false, SpeechFrame::Kind::Close);
        frame.close_code = 1006;
        frame.note = note;
        speech_->record(frame);
        ws_->drop();
    }

    void send(const QByteArray& path, const QByteArray& body, qint64 speech_end_arrived_us = 0) {
        if (closed_ || closing_ || script_.silent || flood_left_ != 0)
            return;
        const QByteArray message = "X-RequestId: " + turn_id_ + "\r\nContent-Type: " + SERVICE_CONTENT_TYPE +
                                   "\r\nPath: " + path + "\r\n\r\n" + body;
        if (script_.fault != SpeechConnectionFault::None)
            return commit_fault(message);
        SpeechFrame frame = base(false, SpeechFrame::Kind::Text);
        frame.path = path;
        frame.request_id = turn_id_;
        frame.content_type = SERVICE_CONTENT_TYPE;
        frame.headers = {{"X-RequestId", turn_id_}, {"Content-Type", SERVICE_CONTENT_TYPE}, {"Path", path}};
        frame.body = body;
        frame.speech_end_arrived_us = speech_end_arrived_us;
        speech_->record(frame);
        ws_->send_text(message);
        activity();
    }

    // The scripted fault, in place of the first message.
    void commit_fault(const QByteArray& message) {
        const SpeechConnectionFault fault = std::exchange(script_.fault, SpeechConnectionFault::None);
        SpeechFrame frame = base(false, SpeechFrame::Kind::Text);
        frame.note = "fault: " + speech_fault_name(fault).toLatin1();
        speech_->record(frame);
        const QByteArray whole = WebSocketConnection::encode_frame(WebSocketConnection::Text, message);
        switch (fault) {
        case SpeechConnectionFault::None:
            return;
        case SpeechConnectionFault::Garbage: {
            // Reserved bits, a reserved opcode and a length that runs past the data.
            static const char garbage[] = "\x7B\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFFgarbage";
            ws_->send_raw(QByteArray(garbage, sizeof(garbage) - 1));
            return;
        }
        case SpeechConnectionFault::CutShort:
            ws_->send_raw(whole.left(whole.size() / 2));
            closing_ = true;
            ws_->drop();
            return;
        case SpeechConnectionFault::ResetMidFrame:
            ws_->send_raw(whole.left(whole.size() / 2));
            closing_ = true;
            ws_->reset();
            return;
        case SpeechConnectionFault::HugeMessage: {
            // One frame: its header tells the whole length, the blanks follow as the client takes them.
            QByteArray header(1, char(0x80 | WebSocketConnection::Text));
            header.append(char(127));
            for (int shift = 56; shift >= 0; shift -= 8)
                header.append(char((HUGE_MESSAGE_BYTES >> shift) & 0xFF));
            ws_->send_raw(header + message);
            flood_left_ = HUGE_MESSAGE_BYTES - message.size();
            flood_fragments_ = false;
            break;
        }
        case SpeechConnectionFault::EndlessMessage:
            ws_->send_frame(WebSocketConnection::Text, message, false);
            flood_left_ = -1;
            flood_fragments_ = true;
            break;
        }
        idle_->stop();
        flood();
    }

    // Blanks, while the client keeps pace: raw bytes of the huge frame, or continuation fragments.
    void flood() {
        while (!closed_ && flood_left_ != 0 && ws_->is_open()) {
            if (ws_->bytes_to_write() >= FLOOD_BUFFERED)
                return; // bytes_written brings us back
            const qint64 size = flood_left_ < 0 ? FLOOD_BLOCK : qMin(FLOOD_BLOCK, flood_left_);
            const QByteArray blanks(size, ' ');
            if (flood_fragments_)
                ws_->send_frame(WebSocketConnection::Continuation, blanks, false);
            else
                ws_->send_raw(blanks);
            if (flood_left_ > 0)
                flood_left_ -= size;
        }
        if (flood_left_ == 0)
            activity(); // the huge message is through: the connection goes on as usual
    }

    void on_text(const QByteArray& message) {
        if (closing_)
            return;
        activity();
        SpeechFrame frame = base(true, SpeechFrame::Kind::Text);
        const qsizetype end = message.indexOf("\r\n\r\n");
        if (end < 0) {
            frame.body = message;
            return refuse(frame, 1007, "a text message needs an empty line after its headers");
        }
        ClientMessage parsed{header_lines(message.left(end)), message.mid(end + 4)};
        frame.body = parsed.body;
        frame.path = parsed.header("Path").toLower();
        frame.request_id = parsed.header("X-RequestId");
        frame.content_type = parsed.header("Content-Type");
        frame.headers = parsed.headers;
        if (const QByteArray problem = header_problem(parsed); !problem.isEmpty())
            return refuse(frame, 1002, problem);
        const QByteArray& path = frame.path;
        const QByteArray& id = frame.request_id;

        // What the bodies hold is not checked: whether the service looks into them is not known.
        if (path == "speech.config") {
            config_seen_ = true;
            speech_->record(frame);
            return;
        }
        if (path == "speech.context") {
            if (!config_seen_)
                return refuse(frame, 1002, "speech.context before speech.config");
            if (finished_ids_.contains(id.toUpper()))
                return refuse(frame, 1002, "the request id of a finished turn was used again");
            speech_->record(frame);
            if (turn_active_ && id.toUpper() != turn_id_.toUpper()) {
                // A new turn in the middle of one: the old one is over, and its late audio let be.
                finished_ids_.insert(turn_id_.toUpper());
            }
            begin_turn(id);
            return;
        }
        speech_->record(frame); // telemetry and other paths: accepted and not acted on
    }

    QByteArray header_problem(const ClientMessage& message) const {
        if (!message.has("Path") || message.header("Path").isEmpty())
            return "the message has no Path";
        if (!message.has("X-RequestId"))
            return "the message has no X-RequestId";
        if (!valid_request_id(message.header("X-RequestId")))
            return "X-RequestId must be 32 hex digits without dashes";
        if (!valid_timestamp(message.header("X-Timestamp")))
            return "X-Timestamp is missing or not an ISO 8601 UTC time";
        return {};
    }

    void begin_turn(const QByteArray& id) {
        turn_id_ = id;
        turn_active_ = true;
        header_seen_ = false;
        stream_ended_ = false;
        turn_bytes_ = 0;
        detector_.reset();
        phrase_.reset();
        hypotheses_ = 0;
    }

    void on_binary(const QByteArray& message) {
        if (closing_)
            return;
        activity();
        const qint64 arrived = now_us();
        SpeechFrame frame = base(true, SpeechFrame::Kind::Binary);
        frame.time_us = arrived;
        if (message.size() < 2) {
            frame.body = message;
            return refuse(frame, 1007, "a binary message shorter than its header length");
        }
        const qsizetype length = qFromBigEndian<quint16>(message.constData());
        if (length > MAX_AUDIO_HEADER_BYTES || length > message.size() - 2) {
            frame.body = message;
            return refuse(frame, 1007, "the header length runs past the message");
        }
        const QByteArray block = message.mid(2, length);
        ClientMessage parsed{header_lines(block), message.mid(2 + length)};
        frame.body = parsed.body;
        // A header length that does not end the header lines is a wrong one.
        if (!block.isEmpty() && !block.endsWith('\n'))
            return refuse(frame, 1007, "the header length ends inside a header line");
        frame.path = parsed.header("Path").toLower();
        frame.request_id = parsed.header("X-RequestId");
        frame.content_type = parsed.header("Content-Type");
        frame.headers = parsed.headers;
        if (const QByteArray problem = header_problem(parsed); !problem.isEmpty())
            return refuse(frame, 1002, problem);
        if (frame.path != "audio") {
            speech_->record(frame); // accepted and not acted on, like other text paths
            return;
        }
        const QByteArray id = frame.request_id.toUpper();
        if (finished_ids_.contains(id)) {
            // Audio the client sent before it saw this turn end: not acted on.
            frame.note = "audio of a finished turn, ignored";
            speech_->record(frame);
            return;
        }
        if (!turn_active_)
            return refuse(frame, 1002, "audio before speech.context");
        if (id != turn_id_.toUpper())
            return refuse(frame, 1002, "audio under another request id than the turn's");
        if (!header_seen_) {
            if (frame.content_type.compare("audio/x-wav", Qt::CaseInsensitive) != 0)
                return refuse(frame, 1007,
                              "the first audio message of a turn needs Content-Type: audio/x-wav");
            if (const QByteArray problem = wav_problem(parsed.body); !problem.isEmpty())
                return refuse(frame, 1007, problem);
            header_seen_ = true;
            bytes_per_second_ = 2 * qint64(qFromLittleEndian<quint32>(parsed.body.constData() + 24));
            detector_.emplace(int(bytes_per_second_ / 2), settings_.threshold, settings_.min_ms,
                              settings_.gap_ms, settings_.hypothesis_ms, settings_.silence_turn_end_ms);
            speech_->record(frame);
            send("turn.start", json(QJsonObject{{QStringLiteral("context"),
                                                 QJsonObject{{QStringLiteral("serviceTag"),
                                                              QString::fromLatin1(random_hex(32))}}}}));
            if (parsed.body.size() > 44)
                take_audio(parsed.body.mid(44), arrived);
            return;
        }
        if (parsed.body.size() > MAX_AUDIO_PAYLOAD_BYTES)
            return refuse(frame, 1007, "an audio message longer than 8192 bytes");
        speech_->record(frame);
        if (stream_ended_)
            return;
        if (parsed.body.isEmpty()) {
            end_of_stream();
            return;
        }
        take_audio(parsed.body, arrived);
    }

    void take_audio(const QByteArray& pcm, qint64 arrived) {
        turn_bytes_ += pcm.size();
        for (const SpeechEvent& event : detector_->feed(pcm, arrived)) {
            if (!turn_active_)
                return;
            switch (event.kind) {
            case SpeechEvent::Kind::Started:
                phrase_ = speech_->peek_phrase().value_or(PhraseScript());
                hypotheses_ = 0;
                send("speech.startDetected",
                     json(QJsonObject{{QStringLiteral("Offset"), double(ticks(event.begin))}}));
                break;
            case SpeechEvent::Kind::Hypothesis: {
                ++hypotheses_;
                const QString text = phrase_ && phrase_->text
                                         ? hypothesis_text(*phrase_->text, hypotheses_)
                                         : QStringLiteral("i heard %1 seconds")
                                               .arg(seconds(event.end - event.begin), 0, 'f', 1);
                send("speech.hypothesis",
                     json(QJsonObject{{QStringLiteral("Text"), text},
                                      {QStringLiteral("Offset"), double(ticks(event.begin))},
                                      {QStringLiteral("Duration"), double(ticks(event.end - event.begin))}}));
                break;
            }
            case SpeechEvent::Kind::Ended:
                final_phrase(event);
                break;
            case SpeechEvent::Kind::LongSilence:
                // The end-silence time-out: the turn ends with a NoMatch.
                send("speech.endDetected",
                     json(QJsonObject{{QStringLiteral("Offset"), double(ticks(event.end))}}));
                send("speech.phrase",
                     json(QJsonObject{{QStringLiteral("RecognitionStatus"), QStringLiteral("NoMatch")},
                                      {QStringLiteral("Offset"), double(ticks(event.begin))},
                                      {QStringLiteral("Duration"), double(ticks(event.end - event.begin))}}));
                end_turn();
                break;
            }
        }
    }

    void final_phrase(const SpeechEvent& event) {
        const PhraseScript phrase = speech_->take_phrase().value_or(PhraseScript());
        phrase_.reset();
        QJsonObject body{{QStringLiteral("RecognitionStatus"), QString::fromLatin1(phrase.status)},
                         {QStringLiteral("Offset"), double(ticks(event.begin))},
                         {QStringLiteral("Duration"), double(ticks(event.end - event.begin))}};
        if (phrase.status == "Success")
            body.insert(QStringLiteral("DisplayText"),
                        phrase.text.value_or(heard_text(seconds(event.end - event.begin))));
        else if (phrase.text)
            body.insert(QStringLiteral("DisplayText"), *phrase.text);
        send("speech.phrase", json(body), event.last_sound_arrived_us);
        const bool error = phrase.status == "Error" || phrase.status == "TooManyRequests" ||
                           phrase.status == "BadRequest" || phrase.status == "Forbidden";
        if (error) {
            // The service gives up on the turn.
            send("speech.endDetected",
                 json(QJsonObject{{QStringLiteral("Offset"), double(ticks(turn_bytes_))}}));
            end_turn();
        }
    }

    void end_of_stream() {
        stream_ended_ = true;
        for (const SpeechEvent& event : detector_->finish())
            final_phrase(event);
        if (!turn_active_)
            return;
        send("speech.endDetected", json(QJsonObject{{QStringLiteral("Offset"), double(ticks(turn_bytes_))}}));
        end_turn();
    }

    // Offsets and durations in the turn's audio: 100-ns ticks, and seconds.
    qint64 ticks(qint64 bytes) const { return bytes * TICKS_PER_SECOND / bytes_per_second_; }
    double seconds(qint64 bytes) const { return double(bytes) / double(bytes_per_second_); }

    void end_turn() {
        send("turn.end", "{}");
        finished_ids_.insert(turn_id_.toUpper());
        turn_active_ = false;
    }

    WebSocketConnection* ws_;
    StandinState* state_;
    SpeechState* speech_;
    quint64 connection_;
    QByteArray connection_id_;
    SpeechSettings settings_;
    ConnectionScript script_;
    QTimer* idle_;
    bool closed_ = false;
    bool closing_ = false;
    bool config_seen_ = false;
    QByteArray turn_id_;
    bool turn_active_ = false;
    bool header_seen_ = false;
    bool stream_ended_ = false;
    qint64 turn_bytes_ = 0;
    qint64 bytes_per_second_ = 32000; // 16-bit mono at the rate of the turn's WAV header
    QSet<QByteArray> finished_ids_;
    std::optional<SpeechDetector> detector_;
    std::optional<PhraseScript> phrase_;
    int hypotheses_ = 0;
    qint64 flood_left_ = 0; // blanks still to send (negative: for ever)
    bool flood_fragments_ = false;
};

SpeechService::SpeechService(StandinState* state, QObject* parent) : QObject(parent), state_(state) {}

SpeechService::~SpeechService() {
    close_all();
}

void SpeechService::close_all() {
    const auto sessions = sessions_;
    sessions_.clear();
    for (const QPointer<SpeechSession>& session : sessions)
        delete session.data();
}

void SpeechService::close_all_now(const CloseNow& close) {
    for (const QPointer<SpeechSession>& session : sessions_)
        if (session)
            session->close_now(close);
}

void SpeechService::handle_issue_token(const HttpRequest& request, HttpConnection* connection) {
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::SpeechToken);
    HttpResponse response;
    if (script && script->status != 0) {
        response = HttpResponse::json(script->status, script_body(Route::SpeechToken, script).value_or("{}"));
    } else if (request.method != "POST") {
        response = HttpResponse::json(405, R"({"error":{"code":"405","message":"Method not allowed"}})");
        response.set_header("Allow", "POST");
    } else if (request.header("Ocp-Apim-Subscription-Key") != state_->speech().settings().key) {
        response = HttpResponse::json(
            401,
            R"({"statusCode":401,"message":"Access denied due to invalid subscription key or wrong API endpoint. Make sure to provide a valid key for an active subscription and use a correct regional API endpoint for your resource."})");
        response.note = "missing or wrong subscription key";
    } else {
        response = HttpResponse::text(200, state_->speech().issue_token(), "text/plain; charset=utf-8");
    }
    apply_transport(script, response);
    connection->reply(std::move(response));
}

QByteArray SpeechService::authorization_problem(const HttpRequest& request) const {
    const QByteArray key = state_->speech().settings().key;
    const QByteArray header_key = request.header("Ocp-Apim-Subscription-Key");
    const QByteArray query_key = request.query_value("Ocp-Apim-Subscription-Key");
    if (request.has_header("Ocp-Apim-Subscription-Key") ||
        request.has_query_item("Ocp-Apim-Subscription-Key"))
        return (header_key == key || query_key == key) ? QByteArray() : "wrong subscription key";
    QByteArray authorization = request.header("Authorization");
    if (authorization.isEmpty())
        authorization = request.query_value("Authorization");
    if (authorization.isEmpty())
        return "no subscription key or token";
    if (!authorization.startsWith("Bearer "))
        return "Authorization is not a bearer token";
    return state_->speech().token_valid(authorization.mid(7)) ? QByteArray() : "unknown or expired token";
}

void SpeechService::handle_recognition(const HttpRequest& request, HttpConnection* connection) {
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::SpeechRecognition);
    HttpResponse response;
    QByteArray problem;
    bool connection_upgrade = false;
    for (const QByteArray& token : request.header("Connection").split(','))
        if (token.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0)
            connection_upgrade = true;
    QByteArray connection_id = request.header("X-ConnectionId");
    if (connection_id.isEmpty())
        connection_id = request.query_value("X-ConnectionId");
    if (script && script->status != 0 && script->status != 101) {
        const std::optional<QByteArray> body = script_body(Route::SpeechRecognition, script);
        response = HttpResponse::text(script->status, body.value_or(QByteArray()));
        if (!body)
            response.body.clear();
    } else if (request.method != "GET") {
        response = HttpResponse::text(405, "");
        response.note = "only GET";
    } else if (request.header("Upgrade").compare("websocket", Qt::CaseInsensitive) != 0 ||
               !connection_upgrade) {
        response = HttpResponse::text(400, "Expected a WebSocket upgrade\n");
        response.note = "not a WebSocket upgrade";
    } else if (request.header("Sec-WebSocket-Version") != "13") {
        response = HttpResponse::text(426, "");
        response.set_header("Sec-WebSocket-Version", "13");
        response.note = "Sec-WebSocket-Version must be 13";
    } else if (!websocket_key_valid(request.header("Sec-WebSocket-Key"))) {
        response = HttpResponse::text(400, "");
        response.note = "Sec-WebSocket-Key is not 16 bytes of base64";
    } else if (!(problem = authorization_problem(request)).isEmpty()) {
        response = HttpResponse::text(401, "");
        response.note = problem;
    } else if (!valid_connection_id(connection_id)) {
        response = HttpResponse::text(400, "");
        response.note = "X-ConnectionId missing or not a UUID";
    } else {
        response.status = 101;
        response.headers = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Accept", websocket_accept(request.header("Sec-WebSocket-Key"))}};
        bool seconds_ok = false;
        const int seconds = request.query_value("maxConnectionDurationSecs").toInt(&seconds_ok);
        const int max_ms =
            (seconds_ok && seconds > 0 ? seconds : state_->speech().settings().default_max_connection_s) *
            1000;
        const quint64 id = request.connection_id;
        QPointer<SpeechService> self(this);
        response.take_over = [self, id, connection_id, max_ms](QTcpSocket* socket,
                                                               const QByteArray& leftover) {
            if (!self) {
                socket->deleteLater();
                return;
            }
            auto* ws = new WebSocketConnection(socket, leftover);
            auto* session = new SpeechSession(ws, self->state_, id, connection_id, max_ms, self);
            self->sessions_.removeAll(QPointer<SpeechSession>());
            self->sessions_.append(session);
        };
    }
    if (response.status != 101)
        response.close_connection = true;
    apply_transport(script, response);
    connection->reply(std::move(response));
}

} // namespace vantri::standin

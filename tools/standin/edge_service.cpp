#include "tools/standin/services.h"

#include "tools/standin/catalogues.h"
#include "tools/standin/mp3_synth.h"
#include "tools/standin/websocket.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>
#include <QXmlStreamReader>

namespace vantri::standin {

namespace {

constexpr qint64 WINDOWS_EPOCH_OFFSET = 11644473600;
// Hostile turns: a byte a second; 50 MB of audio frames, sent while fewer than FLOOD_BUFFERED
// bytes wait for the client.
constexpr int TRICKLE_INTERVAL_MS = 1000;
constexpr qint64 HUGE_AUDIO_BYTES = 50LL * 1024 * 1024;
constexpr qint64 FLOOD_BUFFERED = 256 * 1024;

struct TextMessage {
    HeaderList headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const {
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        }
        return {};
    }
    bool has(const QByteArray& name) const {
        for (const auto& entry : headers) {
            if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        }
        return false;
    }
};

// "Name:value" lines, an empty line (the headers end at the first CR LF CR LF), then the body.
std::optional<TextMessage> parse_text_message(const QByteArray& message, QByteArray* problem) {
    const qsizetype end = message.indexOf("\r\n\r\n");
    if (end < 0) {
        *problem = "text message has no CR LF CR LF after its headers";
        return std::nullopt;
    }
    TextMessage parsed;
    const QList<QByteArray> lines = message.left(end).split('\n');
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            *problem = "malformed header line \"" + line.left(60) + "\"";
            return std::nullopt;
        }
        parsed.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    parsed.body = message.mid(end + 4);
    return parsed;
}

// "true" as a JSON string (as Edge sends it) or the boolean; anything else counts as off.
bool flag_value(const QJsonValue& value) {
    return value.toBool() || value.toString() == QLatin1String("true");
}

struct SsmlCheck {
    QString voice;
    QString text;        // unescaped
    QByteArray raw_text; // as sent, escaped
    QByteArray problem;  // empty: well formed
};

// What the service takes is what Edge sends: one <speak> holding one <voice> holding one <prosody>
// with text in it, well-formed XML without control characters. Anything else gives a turn
// without audio, as the service answers SSML it would not produce. The attributes of <speak> and
// <prosody> are not looked at: other clients send other forms, and the service serves them.
SsmlCheck check_ssml(const QByteArray& ssml) {
    SsmlCheck check;
    auto fail = [&check](const QByteArray& problem) {
        check.problem = problem;
        return check;
    };

    for (char c : ssml) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 32 && u != '\t' && u != '\n' && u != '\r')
            return fail("control character " + QByteArray::number(u) + " in the SSML");
    }
    QXmlStreamReader reader(ssml);
    int depth = 0;
    int voices = 0;
    int prosodies = 0;
    bool in_prosody = false;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        switch (token) {
        case QXmlStreamReader::StartDocument:
        case QXmlStreamReader::EndDocument:
            break;
        case QXmlStreamReader::StartElement: {
            const QString name = reader.name().toString();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (depth == 0) {
                if (name != QLatin1String("speak"))
                    return fail("the root must be <speak>");
            } else if (depth == 1) {
                if (name != QLatin1String("voice") || ++voices > 1)
                    return fail("<speak> must hold exactly one <voice>");
                check.voice = attributes.value(QLatin1String("name")).toString();
                if (check.voice.isEmpty())
                    return fail("<voice> needs a name");
            } else if (depth == 2) {
                if (name != QLatin1String("prosody") || ++prosodies > 1)
                    return fail("<voice> must hold exactly one <prosody>");
                in_prosody = true;
            } else {
                return fail("<prosody> must hold text only");
            }
            ++depth;
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            if (depth == 2)
                in_prosody = false;
            break;
        case QXmlStreamReader::Characters:
            if (in_prosody)
                check.text += reader.text().toString();
            else if (!reader.isWhitespace())
                return fail("text outside <prosody>");
            break;
        case QXmlStreamReader::EntityReference:
            return fail("unknown entity in the SSML");
        case QXmlStreamReader::Invalid:
            return fail("SSML is not well-formed XML: " + reader.errorString().toUtf8());
        default:
            break; // comments, processing instructions, a DTD: nothing to say
        }
    }
    if (reader.hasError())
        return fail("SSML is not well-formed XML: " + reader.errorString().toUtf8());
    if (voices != 1 || prosodies != 1)
        return fail("SSML needs one <voice> holding one <prosody>");

    // The text as sent: between the prosody start tag and its end tag.
    const qsizetype open = ssml.indexOf("<prosody");
    const qsizetype open_end = ssml.indexOf('>', open);
    const qsizetype close = ssml.indexOf("</prosody>", open_end);
    check.raw_text = ssml.mid(open_end + 1, close - open_end - 1);
    return check;
}

QString escape_xml_text(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    out.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    out.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    return out;
}

QByteArray text_frame(const QByteArray& request_id, const QByteArray& path, const QByteArray& body) {
    return "X-RequestId:" + request_id + "\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path +
           "\r\n\r\n" + body;
}

QByteArray binary_frame(const QByteArray& header, const QByteArray& payload) {
    QByteArray frame;
    const auto n = static_cast<quint16>(header.size());
    frame.append(static_cast<char>((n >> 8) & 0xFF));
    frame.append(static_cast<char>(n & 0xFF));
    frame += header;
    frame += payload;
    return frame;
}

QByteArray audio_header(const QByteArray& request_id, const QByteArray& stream_id,
                        const QByteArray& content_type, const QByteArray& path = "audio") {
    QByteArray header = "X-RequestId:" + request_id + "\r\n";
    if (!content_type.isEmpty())
        header += "Content-Type:" + content_type + "\r\n";
    header += "X-StreamId:" + stream_id + "\r\nPath:" + path + "\r\n";
    return header;
}

} // namespace

// One synthesis WebSocket: speech.config, then any number of ssml turns, answered in order.
class EdgeSession : public QObject {
public:
    EdgeSession(WebSocketConnection* ws, StandinState* state, Mp3Worker* mp3, quint64 connection_id,
                QObject* parent)
        : QObject(parent), ws_(ws), state_(state), mp3_(mp3), connection_id_(connection_id) {
        ws_->setParent(this);
        timer_ = new QTimer(this);
        timer_->setSingleShot(true);
        connect(timer_, &QTimer::timeout, this, [this] { play(); });
        trickle_timer_ = new QTimer(this);
        trickle_timer_->setInterval(TRICKLE_INTERVAL_MS);
        connect(trickle_timer_, &QTimer::timeout, this, [this] { trickle_on(); });
        connect(ws_, &WebSocketConnection::bytes_written, this, [this] {
            if (flooding_)
                play();
        });
        connect(ws_, &WebSocketConnection::text_received, this, [this](const QByteArray& m) { on_text(m); });
        connect(ws_, &WebSocketConnection::binary_received, this,
                [this](const QByteArray& m) { on_binary(m); });
        connect(ws_, &WebSocketConnection::closed, this, [this](int, const QByteArray&) {
            closed_ = true;
            timer_->stop();
            trickle_timer_->stop();
            deleteLater();
        });
    }

private:
    struct Turn {
        QByteArray request_id;
        QString text;
        QByteArray raw_text;
        const EdgeVoice* voice = nullptr;
        QByteArray problem; // not empty: a turn without audio
    };
    struct Action {
        enum Kind {
            Text,
            Binary,
            Raw,
            Close,
            Stay,
            EndTurn,
            Reset,   // data (raw bytes), then a reset connection
            Trickle, // data (raw bytes), one byte a second
            Flood,   // data (raw frames) over and over, `left` bytes in all (negative: for ever)
        } kind;
        QByteArray data;
        qint64 left = 0;
    };

    void record(const QByteArray& data, bool binary, const QByteArray& path, const QByteArray& note) {
        state_->record_message(RecordedMessage{connection_id_, binary, data, path, note});
    }

    // Nothing the service is known to refuse: it is put on record and left unanswered.
    void ignore(const QByteArray& data, bool binary, const QByteArray& path, const QByteArray& why) {
        record(data, binary, path, "ignored: " + why);
    }

    void on_binary(const QByteArray& data) { ignore(data, true, {}, "a binary message from the client"); }

    void on_text(const QByteArray& data) {
        if (closed_)
            return;
        QByteArray problem;
        const std::optional<TextMessage> message = parse_text_message(data, &problem);
        if (!message)
            return ignore(data, false, {}, problem);
        const QByteArray path = message->header("Path");
        if (path == "speech.config")
            return on_config(data, *message);
        if (path == "ssml")
            return on_ssml(data, *message);
        ignore(data, false, path, "unknown Path \"" + path.left(40) + "\"");
    }

    // The output format and the boundary flags; whatever cannot be read leaves what was in force
    // (MP3 at 24 kHz, 48 kbit/s, no boundaries, before any speech.config).
    void on_config(const QByteArray& data, const TextMessage& message) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(message.body.trimmed(), &error);
        if (error.error != QJsonParseError::NoError || !document.isObject())
            return record(data, false, "speech.config", "the body is not a JSON object: nothing changes");
        const QJsonObject audio = document.object()
                                      .value(QLatin1String("context"))
                                      .toObject()
                                      .value(QLatin1String("synthesis"))
                                      .toObject()
                                      .value(QLatin1String("audio"))
                                      .toObject();
        QByteArray note;
        const QJsonValue format = audio.value(QLatin1String("outputFormat"));
        if (format.toString() == QLatin1String("audio-24khz-48kbitrate-mono-mp3")) {
            format_ = Mp3Format{24000, 48};
        } else if (format.toString() == QLatin1String("audio-24khz-96kbitrate-mono-mp3")) {
            format_ = Mp3Format{24000, 96};
        } else if (!format.isUndefined()) {
            // Opus and the other formats of the service: the stand-in makes MP3 only.
            format_ = Mp3Format{0, 0};
            note =
                "outputFormat \"" + format.toString().toUtf8().left(60) + "\": the stand-in makes MP3 only";
        }
        const QJsonObject options = audio.value(QLatin1String("metadataoptions")).toObject();
        word_boundaries_ = flag_value(options.value(QLatin1String("wordBoundaryEnabled")));
        sentence_boundaries_ = flag_value(options.value(QLatin1String("sentenceBoundaryEnabled")));
        record(data, false, "speech.config", note);
    }

    void on_ssml(const QByteArray& data, const TextMessage& message) {
        // Every reply frame of the turn carries the request's id back, whatever its form.
        const QByteArray id = message.header("X-RequestId");

        Turn turn;
        turn.request_id = id;
        const SsmlCheck check = check_ssml(message.body);
        turn.problem = check.problem;
        turn.text = check.text;
        turn.raw_text = check.raw_text;
        if (turn.problem.isEmpty()) {
            turn.voice = find_edge_voice(check.voice);
            if (!turn.voice)
                turn.problem = "voice \"" + check.voice.toUtf8() + "\" is not listed";
            else if (turn.text.trimmed().isEmpty())
                turn.problem = "empty text";
            else if (format_.kbps == 0)
                turn.problem = "the output format in force is not MP3: the stand-in makes MP3 only";
        }
        record(data, false, "ssml", turn.problem);
        pending_.append(turn);
        if (!busy_)
            next_turn();
    }

    void next_turn() {
        if (closed_ || pending_.isEmpty()) {
            busy_ = false;
            return;
        }
        busy_ = true;
        Turn turn = pending_.takeFirst();
        const EdgeTurnFault fault = state_->take_edge_turn_fault();
        const bool needs_audio = fault != EdgeTurnFault::NoAudio &&
                                 fault != EdgeTurnFault::CloseBeforeAnyFrame &&
                                 fault != EdgeTurnFault::Silence;
        if (!turn.problem.isEmpty() || !needs_audio) {
            // No audio is needed for these.
            build_actions(turn, turn.problem.isEmpty() ? fault : EdgeTurnFault::NoAudio, {});
            play();
            return;
        }
        QPointer<EdgeSession> self(this);
        mp3_->synthesize(turn.text, turn.voice->espeak_voice, format_,
                         [self, turn, fault](std::optional<QByteArray> mp3, const QString& error) {
                             if (!self || self->closed_)
                                 return;
                             Turn t = turn;
                             if (!mp3) {
                                 t.problem = "synthesis failed: " + error.toUtf8();
                                 self->record({}, false, "ssml", t.problem);
                                 self->build_actions(t, EdgeTurnFault::NoAudio, {});
                             } else {
                                 self->build_actions(t, fault, *mp3);
                             }
                             self->play();
                         });
    }

    void build_actions(const Turn& turn, EdgeTurnFault fault, const QByteArray& mp3) {
        const QByteArray id = turn.request_id;
        const QByteArray stream = random_hex(32).toUpper();
        const QByteArray tag = random_hex(32);
        actions_.clear();
        auto text = [this, &id](const QByteArray& path, const QByteArray& body) {
            actions_.append(Action{Action::Text, text_frame(id, path, body)});
        };
        auto binary = [this](const QByteArray& frame) {
            actions_.append(Action{Action::Binary, frame});
        };

        if (fault == EdgeTurnFault::CloseBeforeAnyFrame) {
            actions_.append(Action{Action::Close, {}});
            return;
        }
        if (fault == EdgeTurnFault::Silence) {
            actions_.append(Action{Action::Stay, {}});
            return;
        }
        text("turn.start", "{\"context\":{\"serviceTag\":\"" + tag + "\"}}");
        text("response", "{\"context\":{\"serviceTag\":\"" + tag +
                             "\"},\"audio\":{\"type\":\"inline\",\"streamId\":\"" + stream + "\"}}");
        if (fault == EdgeTurnFault::NoAudio || mp3.isEmpty()) {
            text("turn.end", "{\"context\":{\"serviceTag\":\"" + tag + "\"}}");
            actions_.append(Action{Action::EndTurn, {}});
            return;
        }
        if (fault == EdgeTurnFault::UnknownTextPath)
            text("unknown.path", "{}");

        // Metadata: word boundaries spread over the audio's length (100 ns units).
        const qint64 frame_bytes = qMax<qint64>(1, 72LL * format_.kbps * 1000 / format_.sample_rate_hz);
        const qint64 duration = mp3.size() / frame_bytes * 576LL * 10000000LL / format_.sample_rate_hz;
        if (word_boundaries_ || sentence_boundaries_) {
            const QStringList words =
                turn.text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            if (word_boundaries_ && !words.isEmpty()) {
                const qint64 step = duration / words.size();
                for (qsizetype i = 0; i < words.size(); ++i) {
                    const QByteArray word = escape_xml_text(words[i]).toUtf8();
                    QJsonObject textObject{{QStringLiteral("Text"), QString::fromUtf8(word)},
                                           {QStringLiteral("Length"), static_cast<int>(words[i].size())},
                                           {QStringLiteral("BoundaryType"), QStringLiteral("WordBoundary")}};
                    QJsonObject dataObject{
                        {QStringLiteral("Offset"), static_cast<double>(1000000 + i * step)},
                        {QStringLiteral("Duration"), static_cast<double>(step * 8 / 10)},
                        {QStringLiteral("text"), textObject}};
                    QJsonObject entry{{QStringLiteral("Type"), QStringLiteral("WordBoundary")},
                                      {QStringLiteral("Data"), dataObject}};
                    text("audio.metadata",
                         QJsonDocument(QJsonObject{{QStringLiteral("Metadata"), QJsonArray{entry}}})
                             .toJson(QJsonDocument::Compact));
                }
            }
            if (sentence_boundaries_) {
                QJsonObject textObject{
                    {QStringLiteral("Text"), QString::fromUtf8(turn.raw_text.trimmed())},
                    {QStringLiteral("Length"), static_cast<int>(turn.text.trimmed().size())},
                    {QStringLiteral("BoundaryType"), QStringLiteral("SentenceBoundary")}};
                QJsonObject dataObject{{QStringLiteral("Offset"), 1000000},
                                       {QStringLiteral("Duration"), static_cast<double>(duration)},
                                       {QStringLiteral("text"), textObject}};
                QJsonObject entry{{QStringLiteral("Type"), QStringLiteral("SentenceBoundary")},
                                  {QStringLiteral("Data"), dataObject}};
                text("audio.metadata",
                     QJsonDocument(QJsonObject{{QStringLiteral("Metadata"), QJsonArray{entry}}})
                         .toJson(QJsonDocument::Compact));
            }
        }

        // Audio: several consecutive pieces of the one MP3.
        const qsizetype piece = qBound(qsizetype(64), (mp3.size() + 3) / 4, qsizetype(4096));
        QList<QByteArray> pieces;
        for (qsizetype at = 0; at < mp3.size(); at += piece)
            pieces.append(mp3.mid(at, piece));
        const QByteArray header = audio_header(id, stream, "audio/mpeg");
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i == 1) {
                switch (fault) {
                case EdgeTurnFault::ShortBinaryFrame:
                    binary(QByteArray(1, '\0'));
                    break;
                case EdgeTurnFault::HeaderLengthTooBig:
                    binary(QByteArray("\xFF\xF0", 2) + header.left(20));
                    break;
                case EdgeTurnFault::WrongPath:
                    binary(binary_frame(audio_header(id, stream, "audio/mpeg", "audio.x"), pieces[i]));
                    break;
                case EdgeTurnFault::WrongContentType:
                    binary(binary_frame(audio_header(id, stream, "audio/wav"), pieces[i]));
                    break;
                case EdgeTurnFault::EmptyAudioMpeg:
                    binary(binary_frame(header, {}));
                    break;
                case EdgeTurnFault::DataWithoutContentType:
                    binary(binary_frame(audio_header(id, stream, {}), pieces[i]));
                    break;
                case EdgeTurnFault::GarbageFrame:
                    // Reserved bits, a reserved opcode and a length that runs past the data.
                    static const char garbage[] = "\x7B\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFFgarbage";
                    actions_.append(Action{Action::Raw, QByteArray(garbage, sizeof(garbage) - 1)});
                    break;
                case EdgeTurnFault::CloseBeforeTurnEnd:
                    actions_.append(Action{Action::Close, {}});
                    return;
                case EdgeTurnFault::ResetMidFrame: {
                    const QByteArray frame = WebSocketConnection::encode_frame(
                        WebSocketConnection::Binary, binary_frame(header, pieces[i]));
                    actions_.append(Action{Action::Reset, frame.left(frame.size() / 2)});
                    return;
                }
                default:
                    break;
                }
            }
            binary(binary_frame(header, pieces[i]));
        }
        if (fault == EdgeTurnFault::CloseBeforeTurnEnd) {
            actions_.append(Action{Action::Close, {}});
            return;
        }
        if (fault == EdgeTurnFault::SilenceAfterAudio) {
            actions_.append(Action{Action::Stay, {}});
            return;
        }
        if (fault == EdgeTurnFault::HugeAudio || fault == EdgeTurnFault::EndlessAudio) {
            // The turn's audio over and over.
            QByteArray round;
            for (const QByteArray& piece : pieces)
                round += WebSocketConnection::encode_frame(WebSocketConnection::Binary,
                                                           binary_frame(header, piece));
            actions_.append(
                Action{Action::Flood, round, fault == EdgeTurnFault::EndlessAudio ? -1 : HUGE_AUDIO_BYTES});
        }
        binary(binary_frame(audio_header(id, stream, {}), {}));
        text("turn.end", "{\"context\":{\"serviceTag\":\"" + tag + "\"}}");
        if (fault == EdgeTurnFault::Trickle) {
            // Every frame of the turn, as it would go on the wire, a byte at a time.
            QByteArray wire;
            for (const Action& action : std::as_const(actions_))
                wire += WebSocketConnection::encode_frame(
                    action.kind == Action::Text ? WebSocketConnection::Text : WebSocketConnection::Binary,
                    action.data);
            actions_ = {Action{Action::Trickle, wire}};
        }
        actions_.append(Action{Action::EndTurn, {}});
    }

    void trickle_on() {
        if (closed_ || trickle_.isEmpty()) {
            trickle_timer_->stop();
            if (!closed_)
                play();
            return;
        }
        ws_->send_raw(trickle_.left(1));
        trickle_.remove(0, 1);
    }

    // Sends the flood while the client keeps pace; false while it has to wait for it.
    bool flood(Action& action) {
        while (!closed_ && action.left != 0) {
            if (ws_->bytes_to_write() >= FLOOD_BUFFERED)
                return false;
            ws_->send_raw(action.data);
            if (action.left > 0)
                action.left = qMax<qint64>(0, action.left - action.data.size());
        }
        return true;
    }

    void play() {
        const int delay = state_->settings().edge_frame_delay_ms;
        while (!closed_ && !actions_.isEmpty()) {
            const Action action = actions_.takeFirst();
            switch (action.kind) {
            case Action::Text:
                ws_->send_text(action.data);
                break;
            case Action::Binary:
                ws_->send_binary(action.data);
                break;
            case Action::Raw:
                ws_->send_raw(action.data);
                break;
            case Action::Close:
                actions_.clear();
                pending_.clear();
                ws_->close(1000);
                return;
            case Action::Stay:
                actions_.clear();
                return; // busy for good: later turns get nothing either
            case Action::EndTurn:
                busy_ = false;
                next_turn();
                return;
            case Action::Reset:
                ws_->send_raw(action.data);
                actions_.clear();
                pending_.clear();
                ws_->reset();
                return;
            case Action::Trickle:
                trickle_ = action.data;
                trickle_timer_->start();
                return; // the trickle plays the rest when it is through
            case Action::Flood: {
                Action left = action;
                flooding_ = !flood(left);
                if (flooding_) {
                    actions_.prepend(left);
                    return; // the client's pace brings us back
                }
                break;
            }
            }
            if (delay > 0 && !actions_.isEmpty()) {
                timer_->start(delay);
                return;
            }
        }
    }

    WebSocketConnection* ws_;
    StandinState* state_;
    Mp3Worker* mp3_;
    quint64 connection_id_;
    QTimer* timer_;
    bool closed_ = false;
    bool word_boundaries_ = false;
    bool sentence_boundaries_ = false;
    bool busy_ = false;
    bool flooding_ = false;
    QTimer* trickle_timer_;
    QByteArray trickle_;
    Mp3Format format_;
    QList<Turn> pending_;
    QList<Action> actions_;
};

// ---- EdgeService ----

EdgeService::EdgeService(StandinState* state, Mp3Worker* mp3, QObject* parent)
    : QObject(parent), state_(state), mp3_(mp3) {}

EdgeService::~EdgeService() {
    close_all();
}

void EdgeService::close_all() {
    const auto sessions = sessions_;
    sessions_.clear();
    for (const QPointer<EdgeSession>& session : sessions)
        delete session.data();
}

QByteArray EdgeService::token_problem(const QByteArray& gec, const QByteArray& version) const {
    const Settings settings = state_->settings();
    const bool v1 = settings.edge_token_version == edge::TokenVersion::V1;
    if (gec.isEmpty())
        return "Sec-MS-GEC missing";
    if (version.isEmpty())
        return "Sec-MS-GEC-Version missing";
    // The prefix must match the token's form; whether the browser version after it is looked at
    // is not known, so it is not.
    if (!version.startsWith(v1 ? "1-" : "2-"))
        return QByteArray("Sec-MS-GEC-Version prefix does not match the ") + (v1 ? "v1" : "v2") +
               " token form in force";
    const qint64 now = state_->now();
    if (gec == edge::sec_ms_gec(settings.edge_token_version, now))
        return {};
    if (settings.token_grace_seconds > 0 &&
        (now + WINDOWS_EPOCH_OFFSET) % 300 < settings.token_grace_seconds &&
        gec == edge::sec_ms_gec(settings.edge_token_version, now - 300))
        return {};
    return QByteArray("Sec-MS-GEC is not the ") + (v1 ? "v1" : "v2") +
           " token of the stand-in's current 5-minute window";
}

QByteArray EdgeService::header_problem(const HttpRequest& request) const {
    static const QRegularExpression muid(QStringLiteral("(^|;)\\s*muid=[0-9A-F]{32}(;|$)"),
                                         QRegularExpression::CaseInsensitiveOption);
    const Settings settings = state_->settings();
    if (settings.check_origin &&
        request.header("Origin") != "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold")
        return "Origin is not the read-aloud extension";
    if (settings.check_user_agent && !request.header("User-Agent").contains("Edg/"))
        return "User-Agent does not name Edge";
    if (settings.check_muid) {
        bool found = false;
        for (const QByteArray& cookie : request.header_values("Cookie")) {
            if (muid.match(QString::fromLatin1(cookie)).hasMatch())
                found = true;
        }
        if (!found)
            return "no muid cookie of 32 hex digits";
    }
    return {};
}

HttpResponse EdgeService::forbidden(const QByteArray& note) const {
    // The Date header carries the stand-in's own clock, for the client's skew correction.
    HttpResponse response;
    response.status = 403;
    response.note = note;
    return response;
}

void EdgeService::handle_voice_list(const HttpRequest& request, HttpConnection* connection) {
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::EdgeVoices);
    const std::optional<QByteArray> body = script_body(Route::EdgeVoices, script);
    HttpResponse response;
    QByteArray problem;
    if (script && script->status != 0) {
        response =
            HttpResponse::text(script->status, body.value_or(QByteArray()),
                               script->content_type.isEmpty() ? "application/json" : script->content_type);
        if (!body)
            response.body.clear();
    } else if (request.method != "GET") {
        response = HttpResponse::text(405, "");
        response.set_header("Allow", "GET");
        response.note = "only GET";
    } else if (request.query_value("trustedclienttoken", true) != edge::TRUSTED_CLIENT_TOKEN) {
        response = forbidden("trustedclienttoken missing or wrong");
    } else if (!(problem = token_problem(request.query_value("Sec-MS-GEC"),
                                         request.query_value("Sec-MS-GEC-Version")))
                    .isEmpty()) {
        response = forbidden(problem);
    } else if (!(problem = header_problem(request)).isEmpty()) {
        response = forbidden(problem);
    } else {
        response =
            HttpResponse::text(200, body.value_or(edge_voice_list_json()),
                               script && !script->content_type.isEmpty() ? script->content_type
                                                                         : "application/json; charset=utf-8");
    }
    apply_transport(script, response);
    connection->reply(std::move(response));
}

void EdgeService::handle_synthesis(const HttpRequest& request, HttpConnection* connection) {
    static const QRegularExpression connection_id(QStringLiteral("^[0-9a-fA-F]{32}$"));
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::EdgeSynthesis);
    HttpResponse response;
    QByteArray problem;
    const QByteArray upgrade = request.header("Upgrade");
    bool connection_upgrade = false;
    for (const QByteArray& token : request.header("Connection").split(',')) {
        if (token.trimmed().compare("upgrade", Qt::CaseInsensitive) == 0)
            connection_upgrade = true;
    }
    if (script && script->status != 0 && script->status != 101) {
        const std::optional<QByteArray> body = script_body(Route::EdgeSynthesis, script);
        response = HttpResponse::text(script->status, body.value_or(QByteArray()));
        if (!body)
            response.body.clear();
    } else if (request.method != "GET") {
        response = HttpResponse::text(405, "");
        response.note = "only GET";
    } else if (upgrade.compare("websocket", Qt::CaseInsensitive) != 0 || !connection_upgrade) {
        response = HttpResponse::text(400, "Expected a WebSocket upgrade\n");
        response.note = "not a WebSocket upgrade";
    } else if (request.header("Sec-WebSocket-Version") != "13") {
        response = HttpResponse::text(426, "");
        response.set_header("Sec-WebSocket-Version", "13");
        response.note = "Sec-WebSocket-Version must be 13";
    } else if (!websocket_key_valid(request.header("Sec-WebSocket-Key"))) {
        response = HttpResponse::text(400, "");
        response.note = "Sec-WebSocket-Key is not 16 bytes of base64";
    } else if (request.query_value("TrustedClientToken", true) != edge::TRUSTED_CLIENT_TOKEN) {
        response = forbidden("TrustedClientToken missing or wrong");
    } else if (state_->settings().check_connection_id && request.has_query_item("ConnectionId") &&
               !connection_id.match(QString::fromLatin1(request.query_value("ConnectionId"))).hasMatch()) {
        // Widely used clients leave it out and are served: only a ConnectionId that is there is
        // looked at.
        response = HttpResponse::text(400, "");
        response.note = "ConnectionId must be 32 hex digits";
    } else if (!(problem = token_problem(request.query_value("Sec-MS-GEC"),
                                         request.query_value("Sec-MS-GEC-Version")))
                    .isEmpty()) {
        response = forbidden(problem);
    } else if (!(problem = header_problem(request)).isEmpty()) {
        response = forbidden(problem);
    } else {
        response.status = 101;
        response.headers = {{"Upgrade", "websocket"},
                            {"Connection", "Upgrade"},
                            {"Sec-WebSocket-Accept", websocket_accept(request.header("Sec-WebSocket-Key"))}};
        const quint64 id = request.connection_id;
        QPointer<EdgeService> self(this);
        response.take_over = [self, id](QTcpSocket* socket, const QByteArray& leftover) {
            if (!self) {
                socket->deleteLater();
                return;
            }
            auto* ws = new WebSocketConnection(socket, leftover);
            auto* session = new EdgeSession(ws, self->state_, self->mp3_, id, self);
            self->sessions_.removeAll(QPointer<EdgeSession>());
            self->sessions_.append(session);
        };
    }
    if (response.status != 101)
        response.close_connection = true;
    apply_transport(script, response);
    connection->reply(std::move(response));
}

} // namespace vantri::standin

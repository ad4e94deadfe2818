#include "tools/standin/services.h"

#include "tools/standin/catalogues.h"
#include "tools/standin/mp3_synth.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace vantri::standin {

namespace {

const QHash<QString, int>& model_limits() {
    static const QHash<QString, int> limits = {
        {QStringLiteral("eleven_multilingual_v2"), 10000}, {QStringLiteral("eleven_multilingual_v1"), 10000},
        {QStringLiteral("eleven_monolingual_v1"), 10000},  {QStringLiteral("eleven_flash_v2_5"), 40000},
        {QStringLiteral("eleven_turbo_v2_5"), 40000},      {QStringLiteral("eleven_flash_v2"), 30000},
        {QStringLiteral("eleven_turbo_v2"), 30000},        {QStringLiteral("eleven_v3"), 3000},
    };
    return limits;
}

// "mp3_44100_128" and the other MP3 forms; nullopt for a format the stand-in cannot make.
std::optional<Mp3Format> mp3_format(const QString& name) {
    static const QRegularExpression form(QStringLiteral("^mp3_(\\d+)_(\\d+)$"));
    static const QStringList known = {QStringLiteral("mp3_22050_32"), QStringLiteral("mp3_24000_48"),
                                      QStringLiteral("mp3_44100_32"), QStringLiteral("mp3_44100_64"),
                                      QStringLiteral("mp3_44100_96"), QStringLiteral("mp3_44100_128"),
                                      QStringLiteral("mp3_44100_192")};
    if (!known.contains(name))
        return std::nullopt;
    const QRegularExpressionMatch match = form.match(name);
    return Mp3Format{match.captured(1).toInt(), match.captured(2).toInt()};
}

bool known_non_mp3_format(const QString& name) {
    static const QRegularExpression form(
        QStringLiteral("^(pcm_(8000|16000|22050|24000|32000|44100|48000)|ulaw_8000|alaw_8000|"
                       "opus_48000_(32|64|96|128|192)|wav_(8000|16000|22050|24000|32000|44100|48000))$"));
    return form.match(name).hasMatch();
}

HttpResponse validation_error(const QJsonArray& loc, const QString& message, const QString& type) {
    QJsonObject item{
        {QStringLiteral("loc"), loc}, {QStringLiteral("msg"), message}, {QStringLiteral("type"), type}};
    QJsonObject body{{QStringLiteral("detail"), QJsonArray{item}}};
    HttpResponse response = HttpResponse::json(422, QJsonDocument(body).toJson(QJsonDocument::Compact));
    response.note = message.toUtf8();
    return response;
}

// The voice id: one path segment after /v1/text-to-speech/, percent-decoded; "/stream" may follow.
bool split_tts_path(const QByteArray& path, QByteArray* voice_segment, bool* stream) {
    const QByteArray prefix = "/v1/text-to-speech/";
    if (!path.startsWith(prefix))
        return false;
    const QByteArray rest = path.mid(prefix.size());
    const QList<QByteArray> segments = rest.split('/');
    if (segments.size() == 1) {
        *voice_segment = segments[0];
        *stream = false;
        return true;
    }
    if (segments.size() == 2 && segments[1] == "stream") {
        *voice_segment = segments[0];
        *stream = true;
        return true;
    }
    return false;
}

} // namespace

ElevenLabsService::ElevenLabsService(StandinState* state, Mp3Worker* mp3, QObject* parent)
    : QObject(parent), state_(state), mp3_(mp3) {}

HttpResponse ElevenLabsService::error(int status, const QByteArray& code, const QByteArray& message,
                                      const QByteArray& type) const {
    QJsonObject detail;
    if (state_->settings().eleven_legacy_errors) {
        detail.insert(QStringLiteral("status"), QString::fromUtf8(code));
        detail.insert(QStringLiteral("message"), QString::fromUtf8(message));
    } else {
        QByteArray kind = type;
        if (kind.isEmpty()) {
            kind = status == 401   ? "authentication_error"
                   : status == 403 ? "authorization_error"
                   : status == 404 ? "not_found"
                   : status == 429 ? "rate_limit_error"
                   : status >= 500 ? "internal_error"
                                   : "validation_error";
        }
        detail.insert(QStringLiteral("type"), QString::fromUtf8(kind));
        detail.insert(QStringLiteral("code"), QString::fromUtf8(code));
        detail.insert(QStringLiteral("message"), QString::fromUtf8(message));
        detail.insert(QStringLiteral("status"), QString::fromUtf8(code));
        detail.insert(QStringLiteral("request_id"), QString::fromLatin1(random_hex(32)));
    }
    HttpResponse response = HttpResponse::json(
        status,
        QJsonDocument(QJsonObject{{QStringLiteral("detail"), detail}}).toJson(QJsonDocument::Compact));
    response.note = code;
    return response;
}

HttpResponse ElevenLabsService::scripted_error(int status) const {
    switch (status) {
    case 400:
        return error(400, "invalid_request", "Scripted bad request.");
    case 401:
        return error(401, "invalid_api_key", "Invalid API key");
    case 403:
        return error(403, "missing_permissions",
                     "The API key you used is missing the permission to do this.");
    case 404:
        return error(404, "not_found", "Not found.");
    case 422:
        return validation_error(QJsonArray{QStringLiteral("body")},
                                QStringLiteral("Scripted validation error"), QStringLiteral("value_error"));
    case 429:
        return error(429, "system_busy", "The system is experiencing heavy traffic, please try again later.");
    default:
        if (status >= 500)
            return error(status, "internal_server_error", "An internal error occurred.");
        return error(status, "scripted_status", "Scripted status.");
    }
}

void ElevenLabsService::handle_voices(const HttpRequest& request, HttpConnection* connection) {
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::ElevenVoices);
    const std::optional<QByteArray> body = script_body(Route::ElevenVoices, script);
    HttpResponse response;
    const bool v2 = request.path == "/v2/voices";
    if (script && script->status != 0) {
        response = body ? HttpResponse::json(script->status, *body) : scripted_error(script->status);
    } else if (request.method != "GET") {
        response = HttpResponse::json(405, "{\"detail\":\"Method Not Allowed\"}");
        response.set_header("Allow", "GET");
    } else if (!request.has_header("xi-api-key")) {
        response = error(401, "invalid_api_key", "Invalid API key");
        response.note = "xi-api-key missing";
    } else if (request.header("xi-api-key") != state_->settings().eleven_key) {
        response = error(401, "invalid_api_key", "Invalid API key");
    } else if (body) {
        response = HttpResponse::json(200, *body);
    } else if (v2) {
        QJsonDocument list = QJsonDocument::fromJson(eleven_voice_list_json());
        QJsonObject object = list.object();
        object.insert(QStringLiteral("has_more"), false);
        object.insert(QStringLiteral("total_count"), object.value(QLatin1String("voices")).toArray().size());
        object.insert(QStringLiteral("next_page_token"), QJsonValue::Null);
        response = HttpResponse::json(200, QJsonDocument(object).toJson(QJsonDocument::Compact));
    } else {
        response = HttpResponse::json(200, eleven_voice_list_json());
    }
    if (script && !script->content_type.isEmpty())
        response.set_header("Content-Type", script->content_type);
    response.set_header("request-id", random_hex(32));
    apply_transport(script, response);
    connection->reply(std::move(response));
}

void ElevenLabsService::handle_tts(const HttpRequest& request, HttpConnection* connection) {
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::ElevenTts);
    auto finish = [&](HttpResponse response) {
        if (script && !script->content_type.isEmpty())
            response.set_header("Content-Type", script->content_type);
        response.set_header("request-id", random_hex(32));
        apply_transport(script, response);
        connection->reply(std::move(response));
    };

    QByteArray segment;
    bool stream = false;
    if (!split_tts_path(request.path, &segment, &stream) || segment.isEmpty()) {
        HttpResponse response = HttpResponse::json(404, "{\"detail\":\"Not Found\"}");
        response.note = "no voice id in one path segment";
        return finish(std::move(response));
    }
    const QString voice_id = QString::fromUtf8(QByteArray::fromPercentEncoding(segment));

    if (script && script->status != 0) {
        const std::optional<QByteArray> body = script_body(Route::ElevenTts, script);
        return finish(body ? HttpResponse::json(script->status, *body) : scripted_error(script->status));
    }
    if (request.method != "POST") {
        HttpResponse response = HttpResponse::json(405, "{\"detail\":\"Method Not Allowed\"}");
        response.set_header("Allow", "POST");
        return finish(std::move(response));
    }
    if (!request.has_header("xi-api-key")) {
        HttpResponse response = error(401, "invalid_api_key", "Invalid API key");
        response.note = "xi-api-key missing";
        return finish(std::move(response));
    }
    if (request.header("xi-api-key") != state_->settings().eleven_key)
        return finish(error(401, "invalid_api_key", "Invalid API key"));

    // The body is read as JSON whatever its Content-Type says.
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
        return finish(validation_error(QJsonArray{QStringLiteral("body")},
                                       QStringLiteral("Input should be a valid dictionary or object"),
                                       QStringLiteral("model_attributes_type")));
    }
    const QJsonObject body = document.object();
    if (!body.contains(QLatin1String("text")))
        return finish(validation_error(QJsonArray{QStringLiteral("body"), QStringLiteral("text")},
                                       QStringLiteral("Field required"), QStringLiteral("missing")));
    if (!body.value(QLatin1String("text")).isString())
        return finish(validation_error(QJsonArray{QStringLiteral("body"), QStringLiteral("text")},
                                       QStringLiteral("Input should be a valid string"),
                                       QStringLiteral("string_type")));
    const QString text = body.value(QLatin1String("text")).toString();
    if (body.contains(QLatin1String("voice_settings"))) {
        const QJsonValue settings = body.value(QLatin1String("voice_settings"));
        if (!settings.isObject() && !settings.isNull())
            return finish(
                validation_error(QJsonArray{QStringLiteral("body"), QStringLiteral("voice_settings")},
                                 QStringLiteral("Input should be a valid dictionary or object"),
                                 QStringLiteral("model_attributes_type")));
        const QJsonObject object = settings.toObject();
        for (const char* name : {"stability", "similarity_boost", "style"}) {
            const QJsonValue value = object.value(QLatin1String(name));
            if (value.isUndefined() || value.isNull())
                continue;
            if (!value.isDouble() || value.toDouble() < 0.0 || value.toDouble() > 1.0)
                return finish(validation_error(
                    QJsonArray{QStringLiteral("body"), QStringLiteral("voice_settings"), QLatin1String(name)},
                    QStringLiteral("Input should be a number from 0 to 1"), QStringLiteral("value_error")));
        }
        const QJsonValue speed = object.value(QLatin1String("speed"));
        if (!speed.isUndefined() && !speed.isNull() &&
            (!speed.isDouble() || speed.toDouble() < 0.7 || speed.toDouble() > 1.2))
            return finish(validation_error(
                QJsonArray{QStringLiteral("body"), QStringLiteral("voice_settings"), QStringLiteral("speed")},
                QStringLiteral("Input should be a number from 0.7 to 1.2"), QStringLiteral("value_error")));
        const QJsonValue boost = object.value(QLatin1String("use_speaker_boost"));
        if (!boost.isUndefined() && !boost.isNull() && !boost.isBool())
            return finish(validation_error(
                QJsonArray{QStringLiteral("body"), QStringLiteral("voice_settings"),
                           QStringLiteral("use_speaker_boost")},
                QStringLiteral("Input should be a valid boolean"), QStringLiteral("bool_type")));
    }
    const ElevenVoice* voice = find_eleven_voice(voice_id);
    if (!voice) {
        HttpResponse response = error(400, "voice_not_found",
                                      "A voice with the voice_id " + voice_id.toUtf8() + " was not found.");
        response.note = "voice_not_found: " + voice_id.toUtf8();
        return finish(std::move(response));
    }
    // The limits of the models whose limits are known; any other model is given none.
    const QString model =
        body.value(QLatin1String("model_id")).toString(QStringLiteral("eleven_multilingual_v2"));
    if (model_limits().contains(model) && text.size() > model_limits().value(model)) {
        return finish(error(400, "max_character_limit_exceeded",
                            "You are sending " + QByteArray::number(text.size()) +
                                " characters in a single request, over this model's limit of " +
                                QByteArray::number(model_limits().value(model)) + "."));
    }
    const QString format_name = request.has_query_item("output_format")
                                    ? QString::fromUtf8(request.query_value("output_format"))
                                    : QStringLiteral("mp3_44100_128");
    const std::optional<Mp3Format> format = mp3_format(format_name);
    if (!format) {
        if (known_non_mp3_format(format_name))
            return finish(error(400, "unsupported_output_format",
                                "The stand-in makes MP3 formats only, not " + format_name.toUtf8() + "."));
        return finish(validation_error(QJsonArray{QStringLiteral("query"), QStringLiteral("output_format")},
                                       QStringLiteral("Input should be a valid output format"),
                                       QStringLiteral("enum")));
    }
    if (const std::optional<QByteArray> replacement = script_body(Route::ElevenTts, script)) {
        HttpResponse response;
        response.headers = {{"Content-Type", "audio/mpeg"}};
        response.chunked = true;
        response.body = {*replacement};
        return finish(std::move(response));
    }
    if (text.trimmed().isEmpty()) {
        // Nothing to speak: a reply without audio.
        HttpResponse response;
        response.status = 200;
        response.headers = {{"Content-Type", "audio/mpeg"},
                            {"character-cost", QByteArray::number(text.size())}};
        response.chunked = true;
        response.note = "nothing to speak";
        return finish(std::move(response));
    }
    if (!state_->eleven_enter()) {
        HttpResponse response = error(429,
                                      state_->settings().eleven_legacy_errors ? "too_many_concurrent_requests"
                                                                              : "concurrent_limit_exceeded",
                                      "Too many concurrent requests for this plan.", "rate_limit_error");
        return finish(std::move(response));
    }

    // Synthesis runs off the server thread; the reply is streamed in several delayed chunks.
    const int limit = state_->settings().eleven_concurrency_limit;
    const int in_flight = state_->eleven_in_flight();
    QPointer<HttpConnection> target(connection);
    StandinState* state = state_;
    const int cost = static_cast<int>(text.size());
    const std::optional<ReplyScript> kept = script;
    mp3_->synthesize(text, voice->espeak_voice, *format,
                     [target, state, kept, cost, limit, in_flight, this](std::optional<QByteArray> mp3,
                                                                         const QString& failure) {
                         if (!target || !target->is_open()) {
                             state->eleven_leave();
                             return;
                         }
                         HttpResponse response;
                         if (!mp3) {
                             response =
                                 error(500, "internal_server_error", "Synthesis failed in the stand-in.");
                             response.note = "synthesis failed: " + failure.toUtf8();
                         } else {
                             response.status = 200;
                             response.headers = {
                                 {"Content-Type", "audio/mpeg"},
                                 {"character-cost", QByteArray::number(cost)},
                                 {"current-concurrent-requests", QByteArray::number(in_flight)},
                                 {"maximum-concurrent-requests", QByteArray::number(limit > 0 ? limit : 10)},
                                 {"history-item-id", random_hex(20)}};
                             response.chunked = true;
                             const qsizetype piece =
                                 qBound(qsizetype(256), (mp3->size() + 4) / 5, qsizetype(16384));
                             for (qsizetype at = 0; at < mp3->size(); at += piece)
                                 response.body.append(mp3->mid(at, piece));
                             response.chunk_delay_ms = state->settings().eleven_chunk_delay_ms;
                         }
                         response.on_done = [state] {
                             state->eleven_leave();
                         };
                         if (kept && !kept->content_type.isEmpty())
                             response.set_header("Content-Type", kept->content_type);
                         response.set_header("request-id", random_hex(32));
                         apply_transport(kept, response);
                         target->reply(std::move(response));
                     });
}

} // namespace vantri::standin

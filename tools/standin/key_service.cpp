#include "tools/standin/services.h"

#include <QRandomGenerator>

namespace vantri::standin {

QByteArray random_hex(int digits) {
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(digits);
    for (int i = 0; i < digits; ++i)
        out.append(hex[QRandomGenerator::global()->bounded(16)]);
    return out;
}

void apply_transport(const std::optional<ReplyScript>& script, HttpResponse& response) {
    if (!script)
        return;
    response.delay_ms = script->delay_ms;
    if (script->chunk_delay_ms >= 0)
        response.chunk_delay_ms = script->chunk_delay_ms;
    response.close_after_body_bytes = script->close_after_body_bytes;
    if (script->reset_after_body_bytes >= 0) {
        response.close_after_body_bytes = script->reset_after_body_bytes;
        response.reset_on_cut = true;
    }
    if (script->piece_bytes > 0 && response.take_over) {
        response.head_piece_bytes = script->piece_bytes; // an upgrade: no body, its head in pieces
    } else if (script->piece_bytes > 0) {
        const QByteArray whole = response.body_bytes();
        response.body.clear();
        for (qsizetype at = 0; at < whole.size(); at += script->piece_bytes)
            response.body.append(whole.mid(at, script->piece_bytes));
    }
    response.filler_bytes = qMax<qint64>(0, script->pad_to_bytes - response.body_bytes().size());
    response.endless = script->endless;
    response.silent = script->silent;
    if (script->garbage) {
        response.send_raw = true;
        static const char garbage[] = "\x16\x03\x01\x02\x00garbage that is not HTTP\r\n\x00\xff\xfe";
        response.raw = QByteArray(garbage, sizeof(garbage) - 1);
    }
    for (const auto& [name, value] : script->headers)
        response.set_header(name, value);
    QByteArrayList notes;
    if (script->status != 0)
        notes << "scripted status " + QByteArray::number(script->status);
    if (script->body || !script->preset.isEmpty())
        notes << "scripted body" + (script->preset.isEmpty() ? QByteArray() : " " + script->preset.toUtf8());
    if (script->delay_ms > 0)
        notes << "delay " + QByteArray::number(script->delay_ms) + " ms";
    if (script->close_after_body_bytes >= 0)
        notes << "cut after " + QByteArray::number(script->close_after_body_bytes) + " body bytes";
    if (script->reset_after_body_bytes >= 0)
        notes << "reset after " + QByteArray::number(script->reset_after_body_bytes) + " body bytes";
    if (script->piece_bytes > 0)
        notes << "pieces of " + QByteArray::number(script->piece_bytes) + " bytes";
    if (script->pad_to_bytes > 0)
        notes << "padded to " + QByteArray::number(script->pad_to_bytes) + " bytes";
    if (script->endless)
        notes << "endless";
    if (script->silent)
        notes << "silent";
    if (script->garbage)
        notes << "garbage";
    if (!notes.isEmpty()) {
        if (!response.note.isEmpty())
            response.note += "; ";
        response.note += notes.join("; ");
    }
}

std::optional<QByteArray> script_body(Route route, const std::optional<ReplyScript>& script) {
    if (!script)
        return std::nullopt;
    if (script->body)
        return script->body;
    if (!script->preset.isEmpty())
        return StandinState::preset_body(route, script->preset);
    return std::nullopt;
}

namespace {

QByteArray content_type_of(const std::optional<ReplyScript>& script) {
    if (script && !script->content_type.isEmpty())
        return script->content_type;
    return "application/json";
}

HttpResponse key_error(int status, const QByteArray& error, const QByteArray& message) {
    HttpResponse response =
        HttpResponse::json(status, "{\"error\":\"" + error + "\",\"message\":\"" + message + "\"}");
    response.note = message;
    if (status == 401)
        response.set_header("WWW-Authenticate", "Bearer realm=\"vantri-keys\"");
    return response;
}

} // namespace

QByteArray KeyService::keys_json() {
    return QByteArray("{\"keys\":{\"azure_key\":\"") + DEMO_AZURE_KEY + "\",\"azure_region\":\"" +
           DEMO_AZURE_REGION + "\",\"eleven_key\":\"" + DEMO_ELEVEN_KEY + "\"}}";
}

void KeyService::handle(const HttpRequest& request, HttpConnection* connection) {
    const std::optional<ReplyScript> script = state_->take_reply_script(Route::KeyService);
    const std::optional<QByteArray> body = script_body(Route::KeyService, script);
    HttpResponse response;
    if (script && script->status != 0) {
        if (body) {
            response = HttpResponse::json(script->status, *body);
            response.set_header("Content-Type", content_type_of(script));
        } else if (script->status >= 400) {
            response = key_error(script->status, "scripted", "scripted failure");
        } else {
            response = HttpResponse::json(script->status, keys_json());
        }
    } else if (request.method != "GET") {
        response = key_error(405, "method_not_allowed", "only GET is served here");
        response.set_header("Allow", "GET");
    } else {
        const QList<QByteArray> authorization = request.header_values("Authorization");
        const QByteArray expected_token = state_->settings().key_service_token;
        if (authorization.isEmpty()) {
            response = key_error(401, "unauthorized", "missing bearer token");
        } else {
            const QByteArray value = authorization.first();
            const bool bearer =
                value.size() > 7 && value.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0;
            if (!bearer)
                response = key_error(401, "unauthorized", "Authorization is not a bearer token");
            else if (value.mid(7) != expected_token)
                response = key_error(401, "unauthorized", "invalid token");
            else if (body) {
                response = HttpResponse::json(200, *body);
                response.set_header("Content-Type", content_type_of(script));
            } else
                response = HttpResponse::json(200, keys_json());
        }
    }
    response.set_header("Cache-Control", "no-store");
    apply_transport(script, response);
    connection->reply(std::move(response));
}

} // namespace vantri::standin

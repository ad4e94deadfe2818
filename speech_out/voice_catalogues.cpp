#include "speech_out/voice_catalogues.h"

#include "app/failure.h"
#include "app/log.h"
#include "platform/edge/edge_tts_client.h"
#include "platform/http/blocking_http.h"
#include "platform/http/json_reply.h"
#include "speech_out/speech_out_constants.h"

#include <QJsonObject>

namespace vantri::speech_out {

QJsonArray fetch_edge_voices() {
    Failure failure;
    const edge::EdgeTtsClient client;
    if (std::optional<QJsonArray> voices = client.list_voices(&failure))
        return *voices;
    raise(Failure{QStringLiteral("EdgeVoiceListError"),
                  QStringLiteral("The Edge voice list could not be fetched (%1). Vantri needs it to speak: "
                                 "check the internet connection and start Vantri again.")
                      .arg(failure.message)});
}

namespace {

// The failure, or nothing when the reply is a usable voice list.
std::optional<QString> parse_voice_list(const http::Response& response, QJsonArray& voices) {
    QJsonObject reply;
    if (std::optional<QString> failure = http::read_json_object(response, reply))
        return failure;
    const QJsonValue list = reply.value(QStringLiteral("voices"));
    if (list.isUndefined())
        return std::nullopt; // no "voices": an empty catalogue
    if (!list.isArray())
        return QStringLiteral("the reply's voices member is not a list");
    voices = list.toArray();
    return std::nullopt;
}

} // namespace

QJsonArray fetch_eleven_voices(const QUrl& api_base, const QString& key) {
    QByteArray base = api_base.toEncoded();
    while (base.endsWith('/'))
        base.chop(1);
    http::Request request;
    request.url = QUrl::fromEncoded(base + "/v1/voices");
    request.headers = {{"xi-api-key", key.toUtf8()}};
    request.inactivity_timeout_ms = ELEVENLABS_TIMEOUT_MS;
    request.min_progress_bytes = ELEVENLABS_MIN_PROGRESS_BYTES;
    request.max_body_bytes = ELEVENLABS_VOICES_MAX_REPLY_BYTES;
    const http::Response response = http::BlockingHttp::instance().send(request);
    QJsonArray voices;
    if (const std::optional<QString> failure = parse_voice_list(response, voices)) {
        log::warning(QStringLiteral("Fetching ElevenLabs voices failed: %1").arg(*failure));
        return {};
    }
    return voices;
}

} // namespace vantri::speech_out

#include "speech_out/elevenlabs_tts.h"

#include "app/log.h"
#include "platform/http/blocking_http.h"
#include "speech_out/speech_out_constants.h"

#include <QFile>
#include <QThread>

#include <nlohmann/json.hpp>

namespace vantri::speech_out {

ElevenLabsTts::ElevenLabsTts(QUrl api_base) : api_base_(std::move(api_base)) {}

QUrl ElevenLabsTts::request_url(const QString& voice) const {
    QByteArray base = api_base_.toEncoded();
    while (base.endsWith('/'))
        base.chop(1);
    return QUrl::fromEncoded(base + "/v1/text-to-speech/" + QUrl::toPercentEncoding(voice), QUrl::StrictMode);
}

QByteArray ElevenLabsTts::request_body(const QString& text) {
    // Member order matters to nobody but is fixed: text first, then the settings.
    nlohmann::ordered_json body;
    body["text"] = text.toStdString();
    body["voice_settings"]["stability"] = ELEVENLABS_STABILITY;
    body["voice_settings"]["similarity_boost"] = ELEVENLABS_SIMILARITY_BOOST;
    return QByteArray::fromStdString(body.dump());
}

ElevenLabsTts::Attempt ElevenLabsTts::attempt(const QString& text, const QString& voice, const QString& key,
                                              const QString& path) const {
    http::Request request;
    request.method = "POST";
    request.url = request_url(voice);
    request.headers = {
        {"Accept", "audio/mpeg"}, {"Content-Type", "application/json"}, {"xi-api-key", key.toUtf8()}};
    request.body = request_body(text);
    request.inactivity_timeout_ms = ELEVENLABS_TIMEOUT_MS;
    request.min_progress_bytes = ELEVENLABS_MIN_PROGRESS_BYTES;
    request.max_body_bytes = ELEVENLABS_MAX_AUDIO_BYTES;

    QFile file(path);
    QString file_error;
    http::StreamHandler stream;
    stream.max_piece = ELEVENLABS_PIECE_BYTES;
    bool error_status = false;
    stream.on_head = [&](int status, const http::Headers&) {
        // An error body is read to its end and let go: only the status counts, and nothing of it
        // is held or written to the file.
        error_status = status >= 400 && status <= 599;
        if (!error_status && !file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file_error = QStringLiteral("cannot open %1 for writing: %2").arg(path, file.errorString());
        return true;
    };
    stream.on_piece = [&](const QByteArray& piece) {
        if (error_status)
            return true;
        if (!file.isOpen())
            return false;
        if (file.write(piece) != piece.size()) {
            file_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
            return false;
        }
        return true;
    };

    const http::Response response = http::BlockingHttp::instance().send(request, &stream);
    if (file.isOpen()) {
        // What is still buffered is written now: a failure here leaves the file short.
        file.close();
        if (file.error() != QFileDevice::NoError && file_error.isEmpty())
            file_error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    }

    if (response.status == 401 || response.status == 403) {
        log::error(QStringLiteral("ElevenLabs auth error (%1).").arg(response.status));
        return Attempt::AuthFailed;
    }
    if (response.status == 429) {
        log::warning(QStringLiteral("ElevenLabs rate limited; retrying\u2026"));
        return Attempt::RateLimited;
    }
    QString failure;
    if (!file_error.isEmpty())
        failure = file_error;
    else if (!response.completed || (response.status >= 400 && response.status <= 599))
        failure = response.error.isEmpty() ? QStringLiteral("HTTP %1").arg(response.status) : response.error;
    else if (!file.exists())
        failure = QStringLiteral("no file was written to %1").arg(path);
    if (!failure.isEmpty()) {
        log::warning(QStringLiteral("ElevenLabs TTS failed: %1").arg(failure));
        return Attempt::Failed;
    }
    return Attempt::Succeeded;
}

bool ElevenLabsTts::synthesize(const QString& text, const QString& voice, const QString& key,
                               const QString& path) const {
    for (int i = 0; i < ELEVENLABS_ATTEMPTS; ++i) {
        const Attempt outcome = attempt(text, voice, key, path);
        if (outcome == Attempt::Succeeded)
            return true;
        if (outcome == Attempt::AuthFailed)
            break;
        // The wait follows the last attempt too.
        QThread::msleep(outcome == Attempt::RateLimited ? ELEVENLABS_RATE_LIMIT_WAIT_MS
                                                        : ELEVENLABS_RETRY_WAIT_MS);
    }
    log::error(QStringLiteral("ElevenLabs TTS completely failed."));
    // Whatever a failed attempt wrote is no sound to keep: nothing plays it, nothing deletes it.
    QFile::remove(path);
    return false;
}

} // namespace vantri::speech_out

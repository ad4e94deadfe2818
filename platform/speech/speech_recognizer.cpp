#include "platform/speech/speech_recognizer.h"

#include "app/failure.h"
#include "app/log.h"
#include "app/service_urls.h"
#include "platform/speech/client_thread.h"
#include "platform/speech/speech_constants.h"

#include <QMediaDevices>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace vantri::speech {
namespace {

constexpr char ERROR_KIND[] = "SpeechClientError";

[[noreturn]] void fail(const QString& message) {
    vantri::raise(Failure{QString::fromLatin1(ERROR_KIND), message});
}

QUrl default_endpoint(const QString& region) {
    static const QRegularExpression host_label(u"^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"_s);
    if (!host_label.match(region).hasMatch())
        fail(u"The region \"%1\" cannot be part of a host name."_s.arg(region));
    const QString lower = region.toLower();
    const char* suffix = lower.startsWith(u"china"_s)   ? HOST_SUFFIX_CHINA
                         : lower.startsWith(u"usgov"_s) ? HOST_SUFFIX_US_GOVERNMENT
                                                        : HOST_SUFFIX_PUBLIC;
    QUrl url;
    url.setScheme(u"wss"_s);
    url.setHost(region + QLatin1String(HOST_PREFIX) + QLatin1String(suffix));
    url.setPath(QLatin1String(CONVERSATION_PATH));
    return url;
}

} // namespace

bool recognition_client_available() {
    return true;
}

SpeechConfig SpeechConfig::from_subscription(const QString& key, const QString& region) {
    if (key.isEmpty())
        fail(u"The subscription key is empty."_s);
    SpeechConfig config;
    config.key = key;
    config.region = region;
    config.language = QString::fromLatin1(DEFAULT_LANGUAGE);
    const QUrl replacement = services::speech_endpoint();
    if (!replacement.isEmpty()) {
        if (!replacement.isValid() || replacement.host().isEmpty() ||
            (replacement.scheme() != u"ws"_s && replacement.scheme() != u"wss"_s))
            fail(u"VANTRI_SPEECH_ENDPOINT is not a ws:// or wss:// address."_s);
        config.endpoint = replacement;
    } else {
        config.endpoint = default_endpoint(region);
    }
    return config;
}

AudioConfig AudioConfig::from_default_microphone() {
    QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        fail(u"No default audio input is available."_s);
    return AudioConfig(std::move(device));
}

AudioConfig AudioConfig::from_microphone_input(const QString& device_name) {
    for (const QAudioDevice& device : QMediaDevices::audioInputs())
        if (device.description() == device_name)
            return AudioConfig(device);
    fail(u"No audio input is named \"%1\"."_s.arg(device_name));
}

QString reason_name(CancellationReason reason) {
    switch (reason) {
    case CancellationReason::Error:
        return u"Error"_s;
    case CancellationReason::EndOfStream:
        return u"EndOfStream"_s;
    }
    return u"Unknown"_s;
}

QString error_code_name(CancellationErrorCode code) {
    switch (code) {
    case CancellationErrorCode::NoError:
        return u"NoError"_s;
    case CancellationErrorCode::AuthenticationFailure:
        return u"AuthenticationFailure"_s;
    case CancellationErrorCode::BadRequestParameters:
        return u"BadRequestParameters"_s;
    case CancellationErrorCode::TooManyRequests:
        return u"TooManyRequests"_s;
    case CancellationErrorCode::ConnectionFailure:
        return u"ConnectionFailure"_s;
    case CancellationErrorCode::ServiceTimeout:
        return u"ServiceTimeout"_s;
    case CancellationErrorCode::ServiceError:
        return u"ServiceError"_s;
    case CancellationErrorCode::RuntimeError:
        return u"RuntimeError"_s;
    case CancellationErrorCode::Forbidden:
        return u"Forbidden"_s;
    }
    return u"Unknown"_s;
}

SpeechRecognizer::SpeechRecognizer(const SpeechConfig& speech, const AudioConfig& audio)
    : speech_(speech), audio_(audio),
      client_(std::make_unique<detail::ClientThread>(
          speech_, audio_,
          detail::ClientEvents{&recognized, &session_started, &session_stopped, &canceled})) {}

SpeechRecognizer::~SpeechRecognizer() {
    // No handler is called from here on, then whatever runs ends at once.
    recognized.disconnect_all();
    session_started.disconnect_all();
    session_stopped.disconnect_all();
    canceled.disconnect_all();
    client_->abort_and_join();
}

void SpeechRecognizer::start_continuous_recognition_async() {
    client_->begin();
}

void SpeechRecognizer::stop_continuous_recognition_async() {
    client_->request_stop();
}

bool SpeechRecognizer::is_idle() const {
    return client_->is_idle();
}

bool SpeechRecognizer::wait_until_idle(int timeout_ms) const {
    return client_->wait_until_idle(timeout_ms);
}

} // namespace vantri::speech

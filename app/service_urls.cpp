#include "app/service_urls.h"

#include <QByteArray>

namespace vantri::services {
namespace {

QUrl from_environment(const char* variable, const char* built_in) {
    const QByteArray value = qgetenv(variable);
    return QUrl(QString::fromUtf8(value.isEmpty() ? QByteArray(built_in) : value));
}

} // namespace

QUrl key_service_url() {
    return from_environment("VANTRI_KEY_SERVICE_URL", VANTRI_CLOUD_RUN_URL);
}
QUrl elevenlabs_api_base() {
    return from_environment("VANTRI_ELEVENLABS_API_BASE", VANTRI_ELEVENLABS_API_BASE);
}
QUrl edge_tts_base() {
    return from_environment("VANTRI_EDGE_TTS_BASE", VANTRI_EDGE_TTS_BASE);
}
QUrl speech_endpoint() {
    return from_environment("VANTRI_SPEECH_ENDPOINT", "");
}

} // namespace vantri::services

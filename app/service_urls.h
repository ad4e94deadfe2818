#pragma once

#include <QUrl>

// Addresses of the outside services: compiled in, each replaceable by an environment variable so
// the program can be pointed at the local stand-ins.
namespace vantri::services {

// VANTRI_KEY_SERVICE_URL, else the built-in key service address (path "/get-keys").
QUrl key_service_url();
// VANTRI_ELEVENLABS_API_BASE, else the built-in ElevenLabs base address.
QUrl elevenlabs_api_base();
// VANTRI_EDGE_TTS_BASE (scheme, host and port), else the built-in Edge read-aloud host.
QUrl edge_tts_base();
// VANTRI_SPEECH_ENDPOINT, else empty (the recognition client then builds the address from the region).
QUrl speech_endpoint();

} // namespace vantri::services

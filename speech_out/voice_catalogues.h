#pragma once

#include <QJsonArray>
#include <QString>
#include <QUrl>

// The voice catalogues of both services, fetched while the overlay is built and after every
// change of keys. Both calls block the calling (GUI) thread without running an event loop.
namespace vantri::speech_out {

// Every voice the Edge read-aloud service lists, whole and in its order. The program cannot work
// without it: a failure is raised (VantriError "EdgeVoiceListError") with a message that says what
// to do, and left to the caller's last resort.
QJsonArray fetch_edge_voices();

// The ElevenLabs voice records ("name", "voice_id", ...) for the key, in the reply's order. On any
// failure (connection, time-out, error status, a reply that is not a JSON object) it logs
// "Fetching ElevenLabs voices failed: %s" and gives an empty list; a reply without "voices" gives
// an empty list too.
QJsonArray fetch_eleven_voices(const QUrl& api_base, const QString& key);

} // namespace vantri::speech_out

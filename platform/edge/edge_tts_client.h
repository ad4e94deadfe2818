#pragma once

#include "app/failure.h"
#include "platform/edge/edge_constants.h"

#include <QJsonArray>
#include <QString>
#include <QUrl>

#include <optional>

// Client of Microsoft Edge's read-aloud text-to-speech service.
namespace vantri::edge {

// Where the service lives: the real host, or VANTRI_EDGE_TTS_BASE (scheme, host and port; http
// maps to ws and https to wss for the synthesis socket).
struct Endpoints {
    QUrl voice_list; // https://host/consumer/speech/synthesize/readaloud/voices/list
    QUrl synthesis;  // wss://host/consumer/speech/synthesize/readaloud/edge/v1
    static Endpoints from_environment();
    static Endpoints from_base(const QUrl& base);
};

// The client's own limits: time to open a connection (and have the upgrade answered), and for
// silence once it is open (also each wait of the voice list request); the audio of one turn.
struct EdgeTtsLimits {
    int connect_timeout_ms = CONNECT_TIMEOUT_MS;
    int data_timeout_ms = DATA_TIMEOUT_MS;
    long long max_turn_audio_bytes = MAX_TURN_AUDIO_BYTES;
};

// A refused token (HTTP 403) moves the process-wide clock skew to the time in the reply's Date
// and is retried once with a fresh token. Failures have the kind "EdgeTtsError" and never carry
// a token or a request header.
class EdgeTtsClient {
public:
    explicit EdgeTtsClient(Endpoints endpoints = Endpoints::from_environment(), EdgeTtsLimits limits = {});

    // The voice records, whole and in the service's order. Blocks the caller (no event loop is
    // run on the calling thread).
    std::optional<QJsonArray> list_voices(Failure* failure = nullptr) const;

    // Synthesizes text with a voice short name and a signed-percentage rate ("+0%") into an MP3
    // at path: one turn, on a connection of its own, per piece of at most 4096 bytes of escaped
    // text, all into the one file. Blocks the caller until the file is complete or the call
    // failed, without running an event loop on the calling thread (the socket runs on a thread
    // of its own). On failure nothing is left at path (a file already there is removed too).
    bool synthesize(const QString& text, const QString& voice, const QString& rate, const QString& path,
                    Failure* failure = nullptr) const;

private:
    Endpoints endpoints_;
    EdgeTtsLimits limits_;
};

} // namespace vantri::edge

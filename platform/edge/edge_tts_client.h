#pragma once

#include "app/failure.h"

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

class EdgeTtsClient {
public:
    explicit EdgeTtsClient(Endpoints endpoints = Endpoints::from_environment());

    // The voice records, whole and in the service's order. Blocks the caller (no event loop is
    // run on the calling thread). The failure kind is "EdgeTtsError".
    std::optional<QJsonArray> list_voices(Failure* failure = nullptr) const;

    // Synthesizes text with a voice short name and a signed-percentage rate ("+0%") into an MP3
    // at path. Blocks until the file is complete or the call failed. On failure no complete file
    // is left at path. May be called from any thread but the GUI thread's event loop need not run.
    bool synthesize(const QString& text, const QString& voice, const QString& rate, const QString& path,
                    Failure* failure = nullptr) const;

private:
    Endpoints endpoints_;
};

} // namespace vantri::edge

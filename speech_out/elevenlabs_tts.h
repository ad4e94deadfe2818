#pragma once

#include <QString>
#include <QUrl>

namespace vantri::speech_out {

// Text-to-speech through the ElevenLabs REST API: up to three attempts, with the waits and log
// lines of each outcome; the reply is streamed into the file as it arrives.
class ElevenLabsTts {
public:
    explicit ElevenLabsTts(QUrl api_base);

    // Writes the MP3 of text, spoken by voice (an ElevenLabs voice_id, possibly empty), to path.
    // Returns true when the file is complete. Blocks the calling thread, waits included.
    bool synthesize(const QString& text, const QString& voice, const QString& key, const QString& path) const;

    // The address of the request for a voice: the id percent-encoded as one path segment.
    QUrl request_url(const QString& voice) const;
    // The request body: {"text":…,"voice_settings":{"stability":0.75,"similarity_boost":0.75}}.
    static QByteArray request_body(const QString& text);

private:
    enum class Attempt { Succeeded, AuthFailed, RateLimited, Failed };
    Attempt attempt(const QString& text, const QString& voice, const QString& key, const QString& path) const;

    QUrl api_base_;
};

} // namespace vantri::speech_out

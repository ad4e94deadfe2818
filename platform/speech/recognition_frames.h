#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The messages of the recognition protocol: what the client sends (text messages with header
// lines, audio messages with a length-prefixed header) and what the service answers.
namespace vantri::speech {

using MessageHeaders = QList<QPair<QByteArray, QByteArray>>;

// A fresh id: 32 upper-case hex digits, no dashes (connection ids and request ids).
QByteArray new_id();
// UTC, ISO 8601 with milliseconds and "Z": 2026-12-20T21:27:43.602Z.
QByteArray timestamp(const QDateTime& utc);

// A text message: "Path", "X-RequestId", "X-Timestamp" and "Content-Type" lines, an empty line,
// then the body.
QByteArray text_message(const QByteArray& path, const QByteArray& request_id, const QByteArray& timestamp,
                        const QByteArray& content_type, const QByteArray& body);
// An audio message: the header length (16 bits, big-endian), the header lines ("Path: audio",
// "X-RequestId", "X-Timestamp", and "Content-Type: audio/x-wav" for the first of a turn), then
// the payload. An empty payload ends the audio stream.
QByteArray audio_message(const QByteArray& request_id, const QByteArray& timestamp, const QByteArray& payload,
                         bool wav_header = false);
// The 44-byte RIFF header of the first audio message of each turn: PCM, 16 kHz, 16-bit, mono,
// sizes left at 0 (a stream of unknown length).
QByteArray wav_header();

// The bodies of the two messages that open a connection and a turn.
QByteArray speech_config_body();
QByteArray speech_context_body(const QString& language);
// The telemetry sent after each turn under the finished turn's id.
QByteArray telemetry_body(const QByteArray& connection_id, const QDateTime& connected_at,
                          const QDateTime& now);

// A text message from the service.
struct ServiceMessage {
    MessageHeaders headers;
    QByteArray path;       // lower case
    QByteArray request_id; // as sent
    QByteArray body;
};
// Nothing when the message has no empty line after its headers, or lacks a Path or X-RequestId.
std::optional<ServiceMessage> parse_service_message(const QByteArray& message);

// The status of a final phrase, written as a name or as its number.
enum class RecognitionStatus {
    Success,
    NoMatch,
    InitialSilenceTimeout,
    BabbleTimeout,
    Error,
    EndOfDictation,
    TooManyRequests,
    BadRequest,
    Forbidden,
};

// A "speech.phrase" body in the simple format.
struct Phrase {
    RecognitionStatus status = RecognitionStatus::Success;
    QString display_text; // empty when absent
    qint64 offset = 0;    // ticks from the start of the turn's audio
    qint64 duration = 0;  // ticks
};
// Nothing when the body is not a JSON object or its status is missing or unknown. An offset or
// duration that is missing, negative or no number counts as 0; a fraction is cut to whole ticks;
// a huge one is kept to 2^53.
std::optional<Phrase> parse_phrase(const QByteArray& body);

// Audio bytes and ticks (312.5 ticks a byte, rounded down).
qint64 bytes_to_ticks(qint64 bytes);
qint64 ticks_to_bytes(qint64 ticks);

} // namespace vantri::speech

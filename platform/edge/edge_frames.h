#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The messages of one synthesis turn: the two text frames we send, and the text and binary
// frames the service answers with.
namespace vantri::edge {

using FrameHeaders = QList<QPair<QByteArray, QByteArray>>;

// The JavaScript-style UTC date the frames carry: "Tue Nov 14 2023 22:13:20 GMT+0000 (Coordinated
// Universal Time)".
QByteArray frame_timestamp(const QDateTime& utc);

// The "speech.config" frame: MP3 output, word boundaries on, sentence boundaries off.
QByteArray speech_config_frame(const QByteArray& timestamp);
// The SSML document of one turn; escaped_text is already XML-escaped.
QByteArray ssml_document(const QString& long_voice, const QString& rate, const QByteArray& escaped_text);
// The "ssml" frame (its timestamp followed by a literal 'Z', as Edge sends it).
QByteArray ssml_frame(const QByteArray& request_id, const QByteArray& timestamp, const QByteArray& ssml);

// A text frame from the service: header lines, an empty line, a body.
struct TextFrame {
    FrameHeaders headers;
    QByteArray body;
    QByteArray header(const QByteArray& name) const; // any case; empty when absent
    bool has_header(const QByteArray& name) const;
};
// Nothing when the frame has no empty line or a header line without a colon.
std::optional<TextFrame> parse_text_frame(const QByteArray& frame);

// A binary frame: [u16 big-endian N][N header bytes][audio].
struct AudioFrame {
    enum class Kind { Audio, EndOfStream, Malformed };
    Kind kind = Kind::Malformed;
    QByteArray audio; // Kind::Audio: the payload
    QString problem;  // Kind::Malformed: what is wrong, for the failure text
};
AudioFrame parse_audio_frame(const QByteArray& frame);

} // namespace vantri::edge

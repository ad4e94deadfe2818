#include "platform/edge/edge_frames.h"

#include "platform/edge/edge_constants.h"

#include <QLocale>

#include <optional>

using namespace Qt::StringLiterals;

namespace vantri::edge {
namespace {

constexpr char CRLF[] = "\r\n";

// Header lines "Name:value", split at the first colon, values trimmed.
std::optional<FrameHeaders> parse_header_lines(QByteArrayView block) {
    FrameHeaders headers;
    for (const QByteArray& line : block.toByteArray().split('\n')) {
        const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
        if (text.isEmpty())
            continue;
        const qsizetype colon = text.indexOf(':');
        const QByteArray name = text.first(qMax<qsizetype>(colon, 0)).trimmed();
        // A line without a colon, or with nothing but blanks before it, is no header.
        if (name.isEmpty())
            return std::nullopt;
        headers.append({name, text.sliced(colon + 1).trimmed()});
    }
    return headers;
}

std::optional<QByteArray> find_header(const FrameHeaders& headers, const QByteArray& name) {
    for (const auto& header : headers)
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    return std::nullopt;
}

QByteArray xml_attribute(const QString& value) {
    QString escaped = value;
    escaped.replace(u'&', u"&amp;"_s)
        .replace(u'<', u"&lt;"_s)
        .replace(u'>', u"&gt;"_s)
        .replace(u'\'', u"&apos;"_s);
    return escaped.toUtf8();
}

} // namespace

QByteArray frame_timestamp(const QDateTime& utc) {
    return QLocale::c()
        .toString(utc.toUTC(), u"ddd MMM dd yyyy HH:mm:ss 'GMT+0000 (Coordinated Universal Time)'"_s)
        .toLatin1();
}

QByteArray speech_config_frame(const QByteArray& timestamp) {
    return "X-Timestamp:" + timestamp + CRLF + "Content-Type:application/json; charset=utf-8" + CRLF +
           "Path:speech.config" + CRLF + CRLF +
           R"({"context":{"synthesis":{"audio":{"metadataoptions":{"sentenceBoundaryEnabled":"false",)"
           R"("wordBoundaryEnabled":"true"},"outputFormat":")" +
           OUTPUT_FORMAT + R"("}}}})" + CRLF;
}

QByteArray ssml_document(const QString& long_voice, const QString& rate, const QByteArray& escaped_text) {
    return "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
           "<voice name='" +
           xml_attribute(long_voice) + "'><prosody pitch='" + DEFAULT_PITCH + "' rate='" +
           xml_attribute(rate) + "' volume='" + DEFAULT_VOLUME + "'>" + escaped_text +
           "</prosody></voice></speak>";
}

QByteArray ssml_frame(const QByteArray& request_id, const QByteArray& timestamp, const QByteArray& ssml) {
    return "X-RequestId:" + request_id + CRLF + "Content-Type:application/ssml+xml" + CRLF +
           "X-Timestamp:" + timestamp + "Z" + CRLF + "Path:ssml" + CRLF + CRLF + ssml;
}

QByteArray TextFrame::header(const QByteArray& name) const {
    return find_header(headers, name).value_or(QByteArray());
}

bool TextFrame::has_header(const QByteArray& name) const {
    return find_header(headers, name).has_value();
}

std::optional<TextFrame> parse_text_frame(const QByteArray& frame) {
    const qsizetype end = frame.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    auto headers = parse_header_lines(QByteArrayView(frame).first(end));
    if (!headers)
        return std::nullopt;
    return TextFrame{*headers, frame.sliced(end + 4)};
}

AudioFrame parse_audio_frame(const QByteArray& frame) {
    AudioFrame result;
    if (frame.size() < 2) {
        result.problem = u"a binary frame without its header length"_s;
        return result;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.constData());
    const qsizetype header_length = (qsizetype(bytes[0]) << 8) | bytes[1];
    if (2 + header_length > frame.size()) {
        result.problem = u"a binary frame whose header length exceeds the frame"_s;
        return result;
    }
    const auto headers = parse_header_lines(QByteArrayView(frame).sliced(2, header_length));
    if (!headers) {
        result.problem = u"a binary frame with a malformed header line"_s;
        return result;
    }
    const QByteArray payload = frame.sliced(2 + header_length);
    if (find_header(*headers, "Path").value_or(QByteArray()) != "audio") {
        result.problem = u"a binary frame whose path is not audio"_s;
        return result;
    }
    const auto content_type = find_header(*headers, "Content-Type");
    if (!content_type) {
        if (payload.isEmpty()) {
            result.kind = AudioFrame::Kind::EndOfStream;
            return result;
        }
        result.problem = u"a binary frame with data but no Content-Type"_s;
        return result;
    }
    if (*content_type != "audio/mpeg") {
        result.problem = u"a binary frame with an unexpected Content-Type"_s;
        return result;
    }
    if (payload.isEmpty()) {
        result.problem = u"an audio frame without audio data"_s;
        return result;
    }
    result.kind = AudioFrame::Kind::Audio;
    result.audio = payload;
    return result;
}

} // namespace vantri::edge

#include "platform/speech/recognition_frames.h"

#include "platform/speech/speech_constants.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QtEndian>

namespace vantri::speech {
namespace {

constexpr char CLIENT_NAME[] = "Vantri";
constexpr char CLIENT_LANGUAGE[] = "C++";

struct StatusName {
    RecognitionStatus status;
    const char* name;
};
// In the order of their numbers.
constexpr StatusName STATUS_NAMES[] = {
    {RecognitionStatus::Success, "Success"},
    {RecognitionStatus::NoMatch, "NoMatch"},
    {RecognitionStatus::InitialSilenceTimeout, "InitialSilenceTimeout"},
    {RecognitionStatus::BabbleTimeout, "BabbleTimeout"},
    {RecognitionStatus::Error, "Error"},
    {RecognitionStatus::EndOfDictation, "EndOfDictation"},
    {RecognitionStatus::TooManyRequests, "TooManyRequests"},
    {RecognitionStatus::BadRequest, "BadRequest"},
    {RecognitionStatus::Forbidden, "Forbidden"},
};

// A count of ticks as the service writes it. Whatever it writes there (a fraction, a negative or
// enormous number, something that is no number) gives a count in [0, MAX_TICKS], which the
// arithmetic on offsets can take.
qint64 ticks_member(const QJsonObject& object, const char* name) {
    constexpr qint64 MAX_TICKS = qint64(1) << 53; // exact in a double; some 28 years
    const double value = object.value(QLatin1String(name)).toDouble();
    if (!(value > 0))
        return 0;
    return value >= double(MAX_TICKS) ? MAX_TICKS : qint64(value);
}

QByteArray header_line(const QByteArray& name, const QByteArray& value) {
    return name + ": " + value + "\r\n";
}

void put_le16(QByteArray& out, quint16 value) {
    char bytes[2];
    qToLittleEndian(value, bytes);
    out.append(bytes, 2);
}

void put_le32(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

QJsonObject system_context() {
    return QJsonObject{{QStringLiteral("name"), QLatin1String(CLIENT_NAME)},
                       {QStringLiteral("version"), QLatin1String(VANTRI_VERSION)},
                       {QStringLiteral("build"), QLatin1String(CLIENT_LANGUAGE)},
                       {QStringLiteral("lang"), QLatin1String(CLIENT_LANGUAGE)}};
}

} // namespace

QByteArray new_id() {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray id(32, '0');
    for (char& digit : id)
        digit = hex[QRandomGenerator::system()->bounded(16)];
    return id;
}

QByteArray timestamp(const QDateTime& utc) {
    return utc.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toLatin1();
}

QByteArray text_message(const QByteArray& path, const QByteArray& request_id, const QByteArray& timestamp,
                        const QByteArray& content_type, const QByteArray& body) {
    return header_line("Path", path) + header_line("X-RequestId", request_id) +
           header_line("X-Timestamp", timestamp) + header_line("Content-Type", content_type) + "\r\n" + body;
}

QByteArray audio_message(const QByteArray& request_id, const QByteArray& timestamp, const QByteArray& payload,
                         bool wav_header) {
    QByteArray header = header_line("Path", "audio") + header_line("X-RequestId", request_id) +
                        header_line("X-Timestamp", timestamp);
    if (wav_header)
        header += header_line("Content-Type", "audio/x-wav");
    QByteArray message;
    message.reserve(2 + header.size() + payload.size());
    char length[2];
    qToBigEndian(quint16(header.size()), length);
    message.append(length, 2);
    message += header;
    message += payload;
    return message;
}

QByteArray wav_header() {
    QByteArray header;
    header.reserve(44);
    header += "RIFF";
    put_le32(header, 0); // a stream: no size
    header += "WAVEfmt ";
    put_le32(header, 16);
    put_le16(header, 1); // PCM
    put_le16(header, 1); // mono
    put_le32(header, SAMPLE_RATE);
    put_le32(header, BYTES_PER_SECOND);
    put_le16(header, BYTES_PER_SAMPLE);
    put_le16(header, BYTES_PER_SAMPLE * 8);
    header += "data";
    put_le32(header, 0);
    return header;
}

QByteArray speech_config_body() {
    const QJsonObject os{{QStringLiteral("platform"), QSysInfo::kernelType()},
                         {QStringLiteral("name"), QSysInfo::productType()},
                         {QStringLiteral("version"), QSysInfo::productVersion()}};
    const QJsonObject source{{QStringLiteral("bitspersample"), BYTES_PER_SAMPLE * 8},
                             {QStringLiteral("channelcount"), 1},
                             {QStringLiteral("samplerate"), SAMPLE_RATE},
                             {QStringLiteral("connectivity"), QStringLiteral("Unknown")},
                             {QStringLiteral("manufacturer"), QLatin1String(CLIENT_NAME)},
                             {QStringLiteral("model"), QStringLiteral("Microphone")},
                             {QStringLiteral("type"), QStringLiteral("Microphones")}};
    const QJsonObject context{{QStringLiteral("system"), system_context()},
                              {QStringLiteral("os"), os},
                              {QStringLiteral("audio"), QJsonObject{{QStringLiteral("source"), source}}}};
    return QJsonDocument(QJsonObject{{QStringLiteral("context"), context},
                                     {QStringLiteral("recognition"), QStringLiteral("conversation")}})
        .toJson(QJsonDocument::Compact);
}

QByteArray speech_context_body(const QString& language) {
    const QJsonObject detection{{QStringLiteral("language"), language},
                                {QStringLiteral("enrichment"), QJsonObject()}};
    return QJsonDocument(QJsonObject{{QStringLiteral("phraseDetection"), detection},
                                     {QStringLiteral("phraseOutput"), QJsonObject()}})
        .toJson(QJsonDocument::Compact);
}

QByteArray telemetry_body(const QByteArray& connection_id, const QDateTime& connected_at,
                          const QDateTime& now) {
    const QJsonObject connection{{QStringLiteral("Name"), QStringLiteral("Connection")},
                                 {QStringLiteral("Id"), QString::fromLatin1(connection_id)},
                                 {QStringLiteral("Start"), QString::fromLatin1(timestamp(connected_at))},
                                 {QStringLiteral("End"), QString::fromLatin1(timestamp(now))}};
    return QJsonDocument(QJsonObject{{QStringLiteral("Metrics"), QJsonArray{connection}},
                                     {QStringLiteral("ReceivedMessages"), QJsonObject()}})
        .toJson(QJsonDocument::Compact);
}

std::optional<ServiceMessage> parse_service_message(const QByteArray& message) {
    const qsizetype end = message.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    ServiceMessage parsed;
    for (const QByteArray& raw : message.first(end).split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            return std::nullopt;
        const QByteArray name = line.first(colon).trimmed();
        const QByteArray value = line.sliced(colon + 1).trimmed();
        parsed.headers.append({name, value});
        if (name.compare("Path", Qt::CaseInsensitive) == 0)
            parsed.path = value.toLower();
        else if (name.compare("X-RequestId", Qt::CaseInsensitive) == 0)
            parsed.request_id = value;
    }
    if (parsed.path.isEmpty() || parsed.request_id.isEmpty())
        return std::nullopt;
    // The body ends where a second empty line would begin, if one follows.
    QByteArray body = message.sliced(end + 4);
    const qsizetype second = body.indexOf("\r\n\r\n");
    if (second >= 0)
        body.truncate(second);
    parsed.body = body;
    return parsed;
}

std::optional<Phrase> parse_phrase(const QByteArray& body) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    const QJsonValue status = object.value(QStringLiteral("RecognitionStatus"));
    Phrase phrase;
    bool known = false;
    for (const StatusName& entry : STATUS_NAMES) {
        const int number = int(&entry - STATUS_NAMES);
        if ((status.isString() && status.toString() == QLatin1String(entry.name)) ||
            (status.isDouble() && status.toDouble() == number)) {
            phrase.status = entry.status;
            known = true;
        }
    }
    if (!known)
        return std::nullopt;
    phrase.display_text = object.value(QStringLiteral("DisplayText")).toString();
    phrase.offset = ticks_member(object, "Offset");
    phrase.duration = ticks_member(object, "Duration");
    return phrase;
}

qint64 bytes_to_ticks(qint64 bytes) {
    return bytes * TICKS_PER_SECOND / BYTES_PER_SECOND;
}

qint64 ticks_to_bytes(qint64 ticks) {
    return ticks * BYTES_PER_SECOND / TICKS_PER_SECOND;
}

} // namespace vantri::speech

#include "platform/http/json_reply.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace vantri::http {

std::optional<QString> read_json_object(const Response& response, QJsonObject& object) {
    if (!response.completed || (response.status >= 400 && response.status <= 599))
        return response.error.isEmpty() ? QStringLiteral("HTTP %1").arg(response.status) : response.error;
    QJsonParseError parse_error;
    const QJsonDocument document = QJsonDocument::fromJson(response.body, &parse_error);
    if (parse_error.error != QJsonParseError::NoError)
        return QStringLiteral("the reply is not JSON (%1)").arg(parse_error.errorString());
    if (!document.isObject())
        return QStringLiteral("the reply is not a JSON object");
    object = document.object();
    return std::nullopt;
}

} // namespace vantri::http

#pragma once

#include "platform/http/blocking_http.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace vantri::http {

// Reads a reply that must be a JSON object: a transport failure, a status from 400 to 599, a body
// that is not JSON or whose top level is not an object is a failure, described for the log
// (never quoting the body). Returns the failure, or nothing when object holds the reply.
std::optional<QString> read_json_object(const Response& response, QJsonObject& object);

} // namespace vantri::http

#pragma once

#include "platform/http/blocking_http.h"

#include <QString>

// Failure descriptions for the log. Keys and bearer tokens travel in request headers and tokens
// may sit in a query string, so every description is scrubbed of them before it leaves here.
namespace vantri::http::detail {

// "<what> (<METHOD> <URL without user info, query and fragment>)", with every request header
// value, the user info and the query replaced by "***" wherever they appear.
QString describe_failure(const Request& request, const QString& what);

// A time in seconds as the log shows it: 5000 gives "5", 1500 gives "1.5".
QString seconds_text(int ms);

} // namespace vantri::http::detail

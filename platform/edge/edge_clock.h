#pragma once

#include <QByteArrayView>

#include <optional>

// The clock the tokens are computed from: this machine's UTC clock plus a process-wide skew that
// is corrected whenever the service refuses a token and tells its own time.
namespace vantri::edge {

// UNIX seconds now, corrected by the skew.
qint64 corrected_unix_now();
// The accumulated skew, in seconds.
qint64 clock_skew_seconds();
// Moves the skew so that local_unix (this machine's clock, uncorrected) plus the skew matches the
// server's time: skew += server - (local + skew). Returns the new skew.
qint64 correct_clock_skew(qint64 server_unix, qint64 local_unix);
// Back to no skew (for tests).
void reset_clock_skew();

// An RFC 1123 date as the HTTP Date header carries it ("Tue, 14 Nov 2023 22:13:20 GMT"), as UNIX
// seconds; nothing when it is not one.
std::optional<qint64> parse_http_date(QByteArrayView text);

} // namespace vantri::edge

// Fuzz target: the HTTP Date parser the clock-skew correction reads a refusal's Date with
// ("Tue, 14 Nov 2023 22:13:20 GMT"), on any bytes a service could send. A date it takes is a real
// one: written back in the same form it reads as the same second.

#include "fuzz/fuzz_check.h"
#include "platform/edge/edge_clock.h"

#include <QDateTime>
#include <QLocale>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArrayView text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto seconds = vantri::edge::parse_http_date(text);
    if (!seconds)
        return 0;
    const QDateTime time = QDateTime::fromSecsSinceEpoch(*seconds, Qt::UTC);
    FUZZ_CHECK(time.isValid(), "a date that is no time");
    FUZZ_CHECK(time.date().year() >= 1 && time.date().year() <= 9999, "a year that is not four digits");
    const QByteArray again =
        QLocale::c().toString(time, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'")).toLatin1();
    FUZZ_CHECK(vantri::edge::parse_http_date(again) == seconds, "written back, the date reads otherwise");
    return 0;
}

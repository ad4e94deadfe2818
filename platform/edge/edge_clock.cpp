#include "platform/edge/edge_clock.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>

#include <mutex>

namespace vantri::edge {
namespace {

std::mutex skew_mutex;
qint64 skew_s = 0;

std::optional<int> number(const QByteArray& text, int digits) {
    if (text.size() != digits)
        return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

qint64 corrected_unix_now() {
    const qint64 local = QDateTime::currentSecsSinceEpoch();
    std::lock_guard lock(skew_mutex);
    return local + skew_s;
}

qint64 clock_skew_seconds() {
    std::lock_guard lock(skew_mutex);
    return skew_s;
}

qint64 correct_clock_skew(qint64 server_unix, qint64 local_unix) {
    std::lock_guard lock(skew_mutex);
    skew_s += server_unix - (local_unix + skew_s);
    return skew_s;
}

void reset_clock_skew() {
    std::lock_guard lock(skew_mutex);
    skew_s = 0;
}

std::optional<qint64> parse_http_date(QByteArrayView text) {
    static const QList<QByteArray> weekdays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const QList<QByteArray> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Tue," "14" "Nov" "2023" "22:13:20" "GMT"
    const QList<QByteArray> parts = text.toByteArray().trimmed().split(' ');
    if (parts.size() != 6 || !parts[0].endsWith(',') || !weekdays.contains(parts[0].chopped(1)) ||
        parts[5] != "GMT")
        return std::nullopt;
    const QByteArray day_text = parts[1].size() == 1 ? '0' + parts[1] : parts[1];
    const auto day = number(day_text, 2);
    const int month = int(months.indexOf(parts[2])) + 1;
    const auto year = number(parts[3], 4);
    const QList<QByteArray> clock = parts[4].split(':');
    if (!day || month == 0 || !year || clock.size() != 3)
        return std::nullopt;
    const auto hour = number(clock[0], 2);
    const auto minute = number(clock[1], 2);
    const auto second = number(clock[2], 2);
    if (!hour || !minute || !second)
        return std::nullopt;
    const QDate date(*year, month, *day);
    const QTime time(*hour, *minute, *second);
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
}

} // namespace vantri::edge

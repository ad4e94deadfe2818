#include "tools/standin/setting_table.h"

#include <cmath>
#include <limits>

namespace vantri::standin {
namespace {

bool not_a(const char* name, const char* what, QString* error) {
    *error = QStringLiteral("\"%1\" must be %2").arg(QLatin1String(name), QLatin1String(what));
    return false;
}

// A whole number within the range of T.
template <typename T> bool read_whole(const QJsonValue& value, const char* name, T* out, QString* error) {
    if (value.isUndefined())
        return true;
    if (!value.isDouble())
        return not_a(name, "a number", error);
    const double number = value.toDouble();
    // The bounds are exact in a double: -2^31 and 2^31, -2^63 and 2^63.
    if (std::trunc(number) != number || number < double(std::numeric_limits<T>::min()) ||
        number >= -double(std::numeric_limits<T>::min()))
        return not_a(name, "a whole number", error);
    *out = T(number);
    return true;
}

} // namespace

bool read_setting(const QJsonValue& value, const char* name, bool* out, QString* error) {
    if (value.isUndefined())
        return true;
    if (!value.isBool())
        return not_a(name, "true or false", error);
    *out = value.toBool();
    return true;
}

bool read_setting(const QJsonValue& value, const char* name, int* out, QString* error) {
    return read_whole(value, name, out, error);
}

bool read_setting(const QJsonValue& value, const char* name, qint64* out, QString* error) {
    return read_whole(value, name, out, error);
}

bool read_setting(const QJsonValue& value, const char* name, double* out, QString* error) {
    if (value.isUndefined())
        return true;
    if (!value.isDouble())
        return not_a(name, "a number", error);
    *out = value.toDouble();
    return true;
}

bool read_setting(const QJsonValue& value, const char*, QByteArray* out, QString*) {
    if (!value.isUndefined())
        *out = value.toString().toUtf8();
    return true;
}

bool read_setting(const QJsonValue& value, const char* name, edge::TokenVersion* out, QString* error) {
    if (value.isUndefined())
        return true;
    const QString text = value.toString().toLower();
    if (text != QLatin1String("v1") && text != QLatin1String("v2"))
        return not_a(name, "\"v1\" or \"v2\"", error);
    *out = text == QLatin1String("v1") ? edge::TokenVersion::V1 : edge::TokenVersion::V2;
    return true;
}

QJsonValue listed_setting(bool value) {
    return value;
}

QJsonValue listed_setting(int value) {
    return value;
}

QJsonValue listed_setting(qint64 value) {
    return double(value);
}

QJsonValue listed_setting(double value) {
    return value;
}

QJsonValue listed_setting(const QByteArray& value) {
    return QString::fromUtf8(value);
}

QJsonValue listed_setting(edge::TokenVersion value) {
    return value == edge::TokenVersion::V1 ? QStringLiteral("v1") : QStringLiteral("v2");
}

} // namespace vantri::standin

#pragma once

// Each set of the stand-ins' settings is written once, as a table: a macro with one row a setting,
//     SETTING(type, member, "name", default, LISTED or UNLISTED)
// giving the member of the settings struct, the name the control endpoint reads and lists it by,
// its default, and whether the listing shows it (keys are never shown). VANTRI_SETTINGS(TABLE) in
// a struct makes the members and a for_each_setting(visit) that calls visit(name, member, listing)
// for each row in order; read_settings and list_settings do the rest for any such struct.

#include "platform/edge/edge_token.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace vantri::standin {

enum class SettingListing { LISTED, UNLISTED };

// The types a setting may have. read_setting sets `out` from the value a control script gives for
// the setting `name` (a missing value leaves it as it is); false, with the error, for a value of the
// wrong kind. listed_setting is the value as the listing shows it.
bool read_setting(const QJsonValue& value, const char* name, bool* out, QString* error);
bool read_setting(const QJsonValue& value, const char* name, int* out, QString* error);    // whole number
bool read_setting(const QJsonValue& value, const char* name, qint64* out, QString* error); // whole number
bool read_setting(const QJsonValue& value, const char* name, double* out, QString* error);
bool read_setting(const QJsonValue& value, const char* name, QByteArray* out, QString* error); // any text
bool read_setting(const QJsonValue& value, const char* name, edge::TokenVersion* out,
                  QString* error); // "v1" or "v2"
QJsonValue listed_setting(bool value);
QJsonValue listed_setting(int value);
QJsonValue listed_setting(qint64 value);
QJsonValue listed_setting(double value);
QJsonValue listed_setting(const QByteArray& value);
QJsonValue listed_setting(edge::TokenVersion value);

// Sets the settings a control script's object names; `unknown` (its %1 the name) is the error for a
// name that is none of them. On an error some settings may be set already: read into a copy.
template <typename Settings>
bool read_settings(const QJsonObject& object, const QString& unknown, Settings& settings, QString* error) {
    QStringList names;
    settings.for_each_setting(
        [&](const char* name, const auto&, SettingListing) { names << QLatin1String(name); });
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!names.contains(it.key())) {
            *error = unknown.arg(it.key());
            return false;
        }
    }
    bool read = true;
    settings.for_each_setting([&](const char* name, auto& member, SettingListing) {
        read = read && read_setting(object.value(QLatin1String(name)), name, &member, error);
    });
    return read;
}

// The listed settings, by name.
template <typename Settings> QJsonObject list_settings(const Settings& settings) {
    QJsonObject listing;
    settings.for_each_setting([&](const char* name, const auto& member, SettingListing shown) {
        if (shown == SettingListing::LISTED)
            listing.insert(QLatin1String(name), listed_setting(member));
    });
    return listing;
}

} // namespace vantri::standin

#define VANTRI_SETTING_MEMBER(type, member, name, default_value, listing) type member = default_value;
#define VANTRI_SETTING_VISIT(type, member, name, default_value, listing)                                     \
    visit(name, member, SettingListing::listing);
#define VANTRI_SETTINGS(TABLE)                                                                               \
    TABLE(VANTRI_SETTING_MEMBER)                                                                             \
    template <typename Visit> void for_each_setting(Visit&& visit) {                                         \
        TABLE(VANTRI_SETTING_VISIT)                                                                          \
    }                                                                                                        \
    template <typename Visit> void for_each_setting(Visit&& visit) const {                                   \
        TABLE(VANTRI_SETTING_VISIT)                                                                          \
    }

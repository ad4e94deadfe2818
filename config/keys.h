#pragma once

#include <QJsonObject>
#include <QString>

namespace vantri::config {

// The demo keys the key service sent (its member "keys", taken whole); empty when there was no
// token or the fetch failed. The program reads "azure_key", "azure_region" and "eleven_key".
using CloudKeys = QJsonObject;

// The keys in force: an override from the configuration file, else the demo key, else the default.
struct EffectiveKeys {
    QString azure_key;
    QString azure_region;
    QString eleven_key;
};

} // namespace vantri::config

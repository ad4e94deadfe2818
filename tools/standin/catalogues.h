#pragma once

// The voices the stand-ins list: about a dozen Edge read-aloud voices and a handful of ElevenLabs
// voices, with the espeak-ng voice that speaks for each.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace vantri::standin {

struct EdgeVoice {
    QString short_name; // en-US-BrianMultilingualNeural
    QString locale;     // en-US (zh-CN-liaoning for that one)
    QString gender;     // Male / Female
    QString friendly_name;
    QString status; // GA / Preview / Deprecated
    QStringList content_categories;
    QStringList voice_personalities;
    QString espeak_voice; // en-us+m3

    // "Microsoft Server Speech Text to Speech Voice (en-US, BrianMultilingualNeural)".
    QString long_name() const;
};

const QList<EdgeVoice>& edge_voices();
// The voice whose long name or short name is `name` (exact), or null.
const EdgeVoice* find_edge_voice(const QString& name);
// The voice list reply: a JSON array of records in the service's order.
QByteArray edge_voice_list_json();
// The long form the read-aloud service uses for a short name; other names come back unchanged.
QString edge_long_voice_name(const QString& short_name);

struct ElevenVoice {
    QString voice_id;
    QString name;
    QString category; // premade, cloned, generated, professional
    QString accent;
    QString age;
    QString gender;
    QString use_case;
    QString description;
    QString espeak_voice;
};

inline constexpr char CARTER_NAME[] = "Carter the Mountain King";

const QList<ElevenVoice>& eleven_voices();
const ElevenVoice* find_eleven_voice(const QString& voice_id);
// The GET /v1/voices reply. `carter_name` replaces the name of Carter's record; `with_carter`
// false leaves that record out.
QByteArray eleven_voice_list_json(const QString& carter_name = QString::fromLatin1(CARTER_NAME),
                                  bool with_carter = true);

} // namespace vantri::standin

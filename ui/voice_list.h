#pragma once

#include <QJsonArray>
#include <QString>

class QComboBox;

// Fills the voice list for a service and selects that service's default voice.
namespace vantri::ui {

// "Azure": one item per Edge record, text and data its "ShortName"; selects the default voice
// (case ignored), else the first whose name contains "brianmultilingual". Any other service name:
// one item per ElevenLabs record, text its "name", data its "voice_id"; selects the first whose
// name, trimmed and lower-cased, equals the default name trimmed and lower-cased. Otherwise the
// first item stays selected (none when the list is empty).
void fill_voice_list(QComboBox& list, const QString& svc, const QJsonArray& azure_voices,
                     const QJsonArray& eleven_voices, const QString& default_azure_voice,
                     const QString& default_eleven_name);

// Steps the selection without wrapping; nothing on an empty list.
void select_next_voice(QComboBox& list);
void select_previous_voice(QComboBox& list);

} // namespace vantri::ui

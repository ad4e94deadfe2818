#include "ui/voice_list.h"

#include "ui/overlay_texts.h"

#include <QComboBox>
#include <QJsonObject>

namespace vantri::ui {
namespace {

constexpr char BRIAN_MULTILINGUAL[] = "brianmultilingual";

QString text_of(const QJsonValue& record, const char* member) {
    return record.toObject().value(QLatin1String(member)).toVariant().toString();
}

void fill_edge(QComboBox& list, const QJsonArray& voices, const QString& default_voice) {
    for (const QJsonValue& voice : voices) {
        const QString short_name = text_of(voice, "ShortName");
        list.addItem(short_name, short_name);
    }
    for (int i = 0; i < list.count(); ++i)
        if (list.itemData(i).toString().compare(default_voice, Qt::CaseInsensitive) == 0) {
            list.setCurrentIndex(i);
            return;
        }
    for (int i = 0; i < list.count(); ++i)
        if (list.itemData(i).toString().contains(QLatin1String(BRIAN_MULTILINGUAL), Qt::CaseInsensitive)) {
            list.setCurrentIndex(i);
            return;
        }
}

void fill_elevenlabs(QComboBox& list, const QJsonArray& voices, const QString& default_name) {
    for (const QJsonValue& voice : voices)
        list.addItem(text_of(voice, "name"), text_of(voice, "voice_id"));
    const QString wanted = default_name.trimmed().toLower();
    for (int i = 0; i < list.count(); ++i)
        if (list.itemText(i).trimmed().toLower() == wanted) {
            list.setCurrentIndex(i);
            return;
        }
}

} // namespace

void fill_voice_list(QComboBox& list, const QString& svc, const QJsonArray& azure_voices,
                     const QJsonArray& eleven_voices, const QString& default_azure_voice,
                     const QString& default_eleven_name) {
    list.clear();
    if (svc == QLatin1String(SERVICE_AZURE))
        fill_edge(list, azure_voices, default_azure_voice);
    else
        fill_elevenlabs(list, eleven_voices, default_eleven_name);
}

void select_next_voice(QComboBox& list) {
    const int index = list.currentIndex();
    if (index >= 0 && index < list.count() - 1)
        list.setCurrentIndex(index + 1);
}

void select_previous_voice(QComboBox& list) {
    const int index = list.currentIndex();
    if (index > 0)
        list.setCurrentIndex(index - 1);
}

} // namespace vantri::ui

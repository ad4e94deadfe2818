#include "tools/standin/catalogues.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace vantri::standin {

QString edge_long_voice_name(const QString& short_name) {
    static const QRegularExpression pattern(QStringLiteral("^([a-z]{2,})-([A-Z]{2,})-(.+Neural)$"));
    const QRegularExpressionMatch match = pattern.match(short_name);
    if (!match.hasMatch())
        return short_name;
    QString region = match.captured(2);
    QString rest = match.captured(3);
    const qsizetype dash = rest.indexOf(QLatin1Char('-'));
    if (dash >= 0) {
        region += QLatin1Char('-') + rest.left(dash);
        rest = rest.mid(dash + 1);
    }
    return QStringLiteral("Microsoft Server Speech Text to Speech Voice (%1-%2, %3)")
        .arg(match.captured(1), region, rest);
}

QString EdgeVoice::long_name() const {
    return edge_long_voice_name(short_name);
}

const QList<EdgeVoice>& edge_voices() {
    static const QList<EdgeVoice> voices = [] {
        const QStringList general = {QStringLiteral("General")};
        const QStringList conversation = {QStringLiteral("Conversation"), QStringLiteral("Copilot")};
        const QStringList news = {QStringLiteral("News"), QStringLiteral("Novel")};
        const QStringList friendly = {QStringLiteral("Friendly"), QStringLiteral("Positive")};
        const QStringList warm = {QStringLiteral("Warm"), QStringLiteral("Confident")};
        const QStringList casual = {QStringLiteral("Approachable"), QStringLiteral("Casual"),
                                    QStringLiteral("Sincere")};
        auto v = [](const char* short_name, const char* locale, const char* gender, const char* friendly_name,
                    QStringList categories, QStringList personalities, const char* espeak) {
            return EdgeVoice{
                QString::fromLatin1(short_name),  QString::fromLatin1(locale), QString::fromLatin1(gender),
                QString::fromUtf8(friendly_name), QStringLiteral("GA"),        std::move(categories),
                std::move(personalities),         QString::fromLatin1(espeak)};
        };
        QList<EdgeVoice> list = {
            v("en-US-AvaMultilingualNeural", "en-US", "Female",
              "Microsoft AvaMultilingual Online (Natural) - English (United States)", conversation, casual,
              "en-us+f3"),
            v("en-US-AndrewMultilingualNeural", "en-US", "Male",
              "Microsoft AndrewMultilingual Online (Natural) - English (United States)", conversation, warm,
              "en-us+m1"),
            v("en-US-EmmaMultilingualNeural", "en-US", "Female",
              "Microsoft EmmaMultilingual Online (Natural) - English (United States)", conversation, friendly,
              "en-us+f2"),
            v("en-US-AriaNeural", "en-US", "Female",
              "Microsoft Aria Online (Natural) - English (United States)", news, friendly, "en-us+f4"),
            v("en-US-BrianMultilingualNeural", "en-US", "Male",
              "Microsoft BrianMultilingual Online (Natural) - English (United States)", conversation, casual,
              "en-us+m3"),
            v("en-US-GuyNeural", "en-US", "Male", "Microsoft Guy Online (Natural) - English (United States)",
              news, {QStringLiteral("Passion")}, "en-us+m2"),
            v("en-US-JennyNeural", "en-US", "Female",
              "Microsoft Jenny Online (Natural) - English (United States)", general,
              {QStringLiteral("Friendly"), QStringLiteral("Considerate"), QStringLiteral("Comfort")},
              "en-us+f1"),
            v("en-GB-SoniaNeural", "en-GB", "Female",
              "Microsoft Sonia Online (Natural) - English (United Kingdom)", general, friendly, "en-gb+f3"),
            v("en-GB-RyanNeural", "en-GB", "Male",
              "Microsoft Ryan Online (Natural) - English (United Kingdom)", general, friendly, "en-gb+m3"),
            v("de-DE-KatjaNeural", "de-DE", "Female", "Microsoft Katja Online (Natural) - German (Germany)",
              general, friendly, "de+f3"),
            v("fr-FR-DeniseNeural", "fr-FR", "Female", "Microsoft Denise Online (Natural) - French (France)",
              general, friendly, "fr+f3"),
            v("es-ES-AlvaroNeural", "es-ES", "Male", "Microsoft Alvaro Online (Natural) - Spanish (Spain)",
              general, friendly, "es+m3"),
            v("fil-PH-AngeloNeural", "fil-PH", "Male",
              "Microsoft Angelo Online (Natural) - Filipino (Philippines)", general, friendly, "en-us+m4"),
            v("zh-CN-liaoning-XiaobeiNeural", "zh-CN-liaoning", "Female",
              "Microsoft Xiaobei Online (Natural) - Chinese (Northeastern Mandarin)",
              {QStringLiteral("Dialect")}, {QStringLiteral("Humorous")}, "cmn+f3"),
        };
        list.last().status = QStringLiteral("Preview");
        return list;
    }();
    return voices;
}

const EdgeVoice* find_edge_voice(const QString& name) {
    for (const EdgeVoice& voice : edge_voices()) {
        if (voice.short_name == name || voice.long_name() == name)
            return &voice;
    }
    return nullptr;
}

QByteArray edge_voice_list_json() {
    QJsonArray array;
    for (const EdgeVoice& voice : edge_voices()) {
        QJsonObject record;
        record.insert(QStringLiteral("Name"), voice.long_name());
        record.insert(QStringLiteral("ShortName"), voice.short_name);
        record.insert(QStringLiteral("Gender"), voice.gender);
        record.insert(QStringLiteral("Locale"), voice.locale);
        record.insert(QStringLiteral("SuggestedCodec"), QStringLiteral("audio-24khz-48kbitrate-mono-mp3"));
        record.insert(QStringLiteral("FriendlyName"), voice.friendly_name);
        record.insert(QStringLiteral("Status"), voice.status);
        QJsonObject tag;
        tag.insert(QStringLiteral("ContentCategories"), QJsonArray::fromStringList(voice.content_categories));
        tag.insert(QStringLiteral("VoicePersonalities"),
                   QJsonArray::fromStringList(voice.voice_personalities));
        record.insert(QStringLiteral("VoiceTag"), tag);
        array.append(record);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

const QList<ElevenVoice>& eleven_voices() {
    static const QList<ElevenVoice> voices = {
        {QStringLiteral("21m00Tcm4TlvDq8ikWAM"), QStringLiteral("Rachel"), QStringLiteral("premade"),
         QStringLiteral("American"), QStringLiteral("middle-aged"), QStringLiteral("female"),
         QStringLiteral("social media"), QString(), QStringLiteral("en-us+f2")},
        {QStringLiteral("Sx4ZbQe7Lm2NcW9pTa1K"), QStringLiteral("Adam Stone"), QStringLiteral("premade"),
         QStringLiteral("American"), QStringLiteral("middle-aged"), QStringLiteral("male"),
         QStringLiteral("narration"), QStringLiteral("A deep, calm narrator."), QStringLiteral("en-us+m1")},
        {QStringLiteral("Qv3hCarterMtnKing8Xz"), QString::fromLatin1(CARTER_NAME),
         QStringLiteral("professional"), QStringLiteral("American"), QStringLiteral("old"),
         QStringLiteral("male"), QStringLiteral("characters"),
         QStringLiteral("A rumbling storyteller from the high passes."), QStringLiteral("en-us+m7")},
        {QStringLiteral("Hd7PqYw2Ej5RtZk0Ln3M"), QStringLiteral("Charlotte"), QStringLiteral("premade"),
         QStringLiteral("Swedish"), QStringLiteral("young"), QStringLiteral("female"),
         QStringLiteral("characters"), QString(), QStringLiteral("en-gb+f4")},
        {QStringLiteral("Bf6GnUo1Ir8WsXa4Dc9V"), QStringLiteral("George"), QStringLiteral("premade"),
         QStringLiteral("British"), QStringLiteral("middle-aged"), QStringLiteral("male"),
         QStringLiteral("narration"), QStringLiteral("Warm and resonant."), QStringLiteral("en-gb+m3")},
        {QStringLiteral("Tm0cLoNed5VoiceQw7Jy"), QStringLiteral("My Cloned Voice"), QStringLiteral("cloned"),
         QStringLiteral("neutral"), QStringLiteral("young"), QStringLiteral("male"),
         QStringLiteral("conversational"), QString(), QStringLiteral("en-us+m5")},
    };
    return voices;
}

const ElevenVoice* find_eleven_voice(const QString& voice_id) {
    for (const ElevenVoice& voice : eleven_voices()) {
        if (voice.voice_id == voice_id)
            return &voice;
    }
    return nullptr;
}

QByteArray eleven_voice_list_json(const QString& carter_name, bool with_carter) {
    QJsonArray list;
    for (const ElevenVoice& voice : eleven_voices()) {
        const bool carter = voice.name == QLatin1String(CARTER_NAME);
        if (carter && !with_carter)
            continue;
        QJsonObject record;
        record.insert(QStringLiteral("voice_id"), voice.voice_id);
        record.insert(QStringLiteral("name"), carter ? carter_name : voice.name);
        record.insert(QStringLiteral("samples"), QJsonValue::Null);
        record.insert(QStringLiteral("category"), voice.category);
        record.insert(QStringLiteral("fine_tuning"), QJsonValue::Null);
        QJsonObject labels;
        labels.insert(QStringLiteral("accent"), voice.accent);
        labels.insert(QStringLiteral("age"), voice.age);
        labels.insert(QStringLiteral("gender"), voice.gender);
        labels.insert(QStringLiteral("use_case"), voice.use_case);
        record.insert(QStringLiteral("labels"), labels);
        record.insert(QStringLiteral("description"), voice.description.isEmpty()
                                                         ? QJsonValue(QJsonValue::Null)
                                                         : QJsonValue(voice.description));
        record.insert(
            QStringLiteral("preview_url"),
            QStringLiteral("https://storage.example.invalid/voices/%1/preview.mp3").arg(voice.voice_id));
        record.insert(QStringLiteral("available_for_tiers"), QJsonArray());
        QJsonObject settings;
        settings.insert(QStringLiteral("stability"), 0.5);
        settings.insert(QStringLiteral("similarity_boost"), 0.75);
        settings.insert(QStringLiteral("style"), 0);
        settings.insert(QStringLiteral("use_speaker_boost"), true);
        settings.insert(QStringLiteral("speed"), 1);
        record.insert(QStringLiteral("settings"), settings);
        record.insert(
            QStringLiteral("high_quality_base_model_ids"),
            QJsonArray{QStringLiteral("eleven_multilingual_v2"), QStringLiteral("eleven_flash_v2_5")});
        record.insert(QStringLiteral("is_owner"), voice.category == QLatin1String("cloned"));
        record.insert(QStringLiteral("is_legacy"), false);
        record.insert(QStringLiteral("is_mixed"), false);
        list.append(record);
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("voices"), list);
    return QJsonDocument(reply).toJson(QJsonDocument::Compact);
}

} // namespace vantri::standin

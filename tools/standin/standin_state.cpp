#include "tools/standin/standin_state.h"

#include "tools/standin/catalogues.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>

namespace vantri::standin {

namespace {

struct RouteNameEntry {
    Route route;
    const char* name;
};
constexpr RouteNameEntry ROUTE_NAMES[] = {
    {Route::KeyService, "keys"},
    {Route::EdgeVoices, "edge.voices"},
    {Route::EdgeSynthesis, "edge.synthesis"},
    {Route::ElevenVoices, "eleven.voices"},
    {Route::ElevenTts, "eleven.tts"},
    {Route::SpeechRecognition, "stt"},
    {Route::SpeechToken, "stt.token"},
    {Route::Control, "control"},
    {Route::Unknown, "unknown"},
};

struct EdgeFaultNameEntry {
    EdgeTurnFault fault;
    const char* name;
};
constexpr EdgeFaultNameEntry EDGE_FAULT_NAMES[] = {
    {EdgeTurnFault::None, "none"},
    {EdgeTurnFault::NoAudio, "no_audio"},
    {EdgeTurnFault::CloseBeforeTurnEnd, "close_before_turn_end"},
    {EdgeTurnFault::CloseBeforeAnyFrame, "close_before_any_frame"},
    {EdgeTurnFault::Silence, "silence"},
    {EdgeTurnFault::SilenceAfterAudio, "silence_after_audio"},
    {EdgeTurnFault::ShortBinaryFrame, "short_binary_frame"},
    {EdgeTurnFault::HeaderLengthTooBig, "header_length_too_big"},
    {EdgeTurnFault::WrongPath, "wrong_path"},
    {EdgeTurnFault::WrongContentType, "wrong_content_type"},
    {EdgeTurnFault::EmptyAudioMpeg, "empty_audio_mpeg"},
    {EdgeTurnFault::DataWithoutContentType, "data_without_content_type"},
    {EdgeTurnFault::UnknownTextPath, "unknown_text_path"},
    {EdgeTurnFault::GarbageFrame, "garbage_frame"},
    {EdgeTurnFault::ResetMidFrame, "reset_mid_frame"},
    {EdgeTurnFault::Trickle, "trickle"},
    {EdgeTurnFault::HugeAudio, "huge_audio"},
    {EdgeTurnFault::EndlessAudio, "endless_audio"},
};

// A literal with embedded NUL bytes, whole.
template <qsizetype N> QByteArray bytes_of(const char (&literal)[N]) {
    return QByteArray(literal, N - 1);
}

QJsonObject headers_to_json(const HeaderList& headers) {
    // Several headers of one name are joined with ", " as HTTP allows.
    QJsonObject object;
    for (const auto& [name, value] : headers) {
        const QString key = QString::fromLatin1(name);
        const QString text = QString::fromUtf8(value);
        if (object.contains(key))
            object.insert(key, object.value(key).toString() + QStringLiteral(", ") + text);
        else
            object.insert(key, text);
    }
    return object;
}

bool read_int(const QJsonObject& object, const char* key, int* out, QString* error) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    if (!value.isDouble()) {
        *error = QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key));
        return false;
    }
    *out = value.toInt();
    return true;
}

bool read_int64(const QJsonObject& object, const char* key, qint64* out, QString* error) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    if (!value.isDouble()) {
        *error = QStringLiteral("\"%1\" must be a number").arg(QLatin1String(key));
        return false;
    }
    *out = static_cast<qint64>(value.toDouble());
    return true;
}

bool read_bool(const QJsonObject& object, const char* key, bool* out, QString* error) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (value.isUndefined())
        return true;
    if (!value.isBool()) {
        *error = QStringLiteral("\"%1\" must be true or false").arg(QLatin1String(key));
        return false;
    }
    *out = value.toBool();
    return true;
}

} // namespace

QString route_name(Route route) {
    for (const auto& entry : ROUTE_NAMES) {
        if (entry.route == route)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("unknown");
}

std::optional<Route> route_from_name(const QString& name) {
    for (const auto& entry : ROUTE_NAMES) {
        if (name == QLatin1String(entry.name))
            return entry.route;
    }
    return std::nullopt;
}

QString edge_fault_name(EdgeTurnFault fault) {
    for (const auto& entry : EDGE_FAULT_NAMES) {
        if (entry.fault == fault)
            return QString::fromLatin1(entry.name);
    }
    return QStringLiteral("none");
}

std::optional<EdgeTurnFault> edge_fault_from_name(const QString& name) {
    for (const auto& entry : EDGE_FAULT_NAMES) {
        if (name == QLatin1String(entry.name))
            return entry.fault;
    }
    return std::nullopt;
}

// ---- ReplyScript ----

std::optional<ReplyScript> ReplyScript::from_json(const QJsonObject& object, QString* error) {
    static const QStringList known = {
        QStringLiteral("status"),         QStringLiteral("body"),
        QStringLiteral("body_json"),      QStringLiteral("body_base64"),
        QStringLiteral("content_type"),   QStringLiteral("preset"),
        QStringLiteral("headers"),        QStringLiteral("delay_ms"),
        QStringLiteral("chunk_delay_ms"), QStringLiteral("close_after_body_bytes"),
        QStringLiteral("silent"),         QStringLiteral("garbage"),
        QStringLiteral("piece_bytes"),    QStringLiteral("reset_after_body_bytes"),
        QStringLiteral("pad_to_bytes"),   QStringLiteral("endless")};
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key())) {
            *error = QStringLiteral("unknown reply member \"%1\"").arg(it.key());
            return std::nullopt;
        }
    }
    ReplyScript script;
    if (!read_int(object, "status", &script.status, error) ||
        !read_int(object, "delay_ms", &script.delay_ms, error) ||
        !read_int(object, "chunk_delay_ms", &script.chunk_delay_ms, error) ||
        !read_int(object, "piece_bytes", &script.piece_bytes, error) ||
        !read_int64(object, "close_after_body_bytes", &script.close_after_body_bytes, error) ||
        !read_int64(object, "reset_after_body_bytes", &script.reset_after_body_bytes, error) ||
        !read_int64(object, "pad_to_bytes", &script.pad_to_bytes, error) ||
        !read_bool(object, "endless", &script.endless, error) ||
        !read_bool(object, "silent", &script.silent, error) ||
        !read_bool(object, "garbage", &script.garbage, error))
        return std::nullopt;
    if (script.piece_bytes < 0 || script.pad_to_bytes < 0) {
        *error = QStringLiteral("\"piece_bytes\" and \"pad_to_bytes\" cannot be negative");
        return std::nullopt;
    }
    if (script.status != 0 && (script.status < 100 || script.status > 599)) {
        *error = QStringLiteral("status %1 out of range").arg(script.status);
        return std::nullopt;
    }
    if (object.contains(QLatin1String("body"))) {
        if (!object.value(QLatin1String("body")).isString()) {
            *error = QStringLiteral("\"body\" must be a string (use body_json for JSON values)");
            return std::nullopt;
        }
        script.body = object.value(QLatin1String("body")).toString().toUtf8();
    }
    if (object.contains(QLatin1String("body_json"))) {
        const QJsonValue value = object.value(QLatin1String("body_json"));
        if (value.isObject())
            script.body = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
        else if (value.isArray())
            script.body = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
        else {
            // A scalar: wrap and unwrap to get its JSON text.
            QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
            script.body = text.mid(1, text.size() - 2);
        }
    }
    if (object.contains(QLatin1String("body_base64"))) {
        const auto decoded =
            QByteArray::fromBase64Encoding(object.value(QLatin1String("body_base64")).toString().toLatin1(),
                                           QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            *error = QStringLiteral("\"body_base64\" is not base64");
            return std::nullopt;
        }
        script.body = decoded.decoded;
    }
    script.content_type = object.value(QLatin1String("content_type")).toString().toLatin1();
    script.preset = object.value(QLatin1String("preset")).toString();
    const QJsonObject headers = object.value(QLatin1String("headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        script.headers.append({it.key().toLatin1(), it.value().toString().toUtf8()});
    return script;
}

QJsonObject ReplyScript::to_json() const {
    QJsonObject object;
    if (status != 0)
        object.insert(QStringLiteral("status"), status);
    if (body)
        object.insert(QStringLiteral("body"), QString::fromUtf8(*body));
    if (!content_type.isEmpty())
        object.insert(QStringLiteral("content_type"), QString::fromLatin1(content_type));
    if (!preset.isEmpty())
        object.insert(QStringLiteral("preset"), preset);
    if (!headers.isEmpty())
        object.insert(QStringLiteral("headers"), headers_to_json(headers));
    if (delay_ms != 0)
        object.insert(QStringLiteral("delay_ms"), delay_ms);
    if (chunk_delay_ms >= 0)
        object.insert(QStringLiteral("chunk_delay_ms"), chunk_delay_ms);
    if (piece_bytes > 0)
        object.insert(QStringLiteral("piece_bytes"), piece_bytes);
    if (close_after_body_bytes >= 0)
        object.insert(QStringLiteral("close_after_body_bytes"), static_cast<double>(close_after_body_bytes));
    if (reset_after_body_bytes >= 0)
        object.insert(QStringLiteral("reset_after_body_bytes"), static_cast<double>(reset_after_body_bytes));
    if (pad_to_bytes > 0)
        object.insert(QStringLiteral("pad_to_bytes"), static_cast<double>(pad_to_bytes));
    if (endless)
        object.insert(QStringLiteral("endless"), true);
    if (silent)
        object.insert(QStringLiteral("silent"), true);
    if (garbage)
        object.insert(QStringLiteral("garbage"), true);
    return object;
}

// ---- Settings ----

QJsonObject Settings::to_json() const {
    return list_settings(*this);
}

// ---- RecordedRequest / RecordedMessage ----

QByteArray RecordedRequest::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

bool RecordedRequest::has_header(const QByteArray& name) const {
    for (const auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QJsonObject RecordedRequest::to_json() const {
    QJsonObject object;
    object.insert(QStringLiteral("route"), route_name(route));
    object.insert(QStringLiteral("method"), QString::fromLatin1(method));
    object.insert(QStringLiteral("path"), QString::fromLatin1(path));
    object.insert(QStringLiteral("query"), has_query ? QJsonValue(QString::fromLatin1(query)) : QJsonValue());
    QJsonArray header_array;
    for (const auto& [name, value] : headers)
        header_array.append(QJsonArray{QString::fromLatin1(name), QString::fromUtf8(value)});
    object.insert(QStringLiteral("headers"), header_array);
    object.insert(QStringLiteral("body"), QString::fromUtf8(body));
    object.insert(QStringLiteral("status"), status);
    object.insert(QStringLiteral("note"), QString::fromUtf8(note));
    object.insert(QStringLiteral("connection"), static_cast<double>(connection_id));
    object.insert(QStringLiteral("time_ms"), static_cast<double>(time_ms));
    return object;
}

QJsonObject RecordedMessage::to_json() const {
    QJsonObject object;
    object.insert(QStringLiteral("connection"), static_cast<double>(connection_id));
    object.insert(QStringLiteral("binary"), binary);
    object.insert(QStringLiteral("path"), QString::fromLatin1(path));
    object.insert(QStringLiteral("note"), QString::fromUtf8(note));
    object.insert(QStringLiteral("data"),
                  binary ? QString::fromLatin1(data.toBase64()) : QString::fromUtf8(data));
    return object;
}

// ---- StandinState ----

StandinState::StandinState(const Settings& initial) : initial_(initial), settings_(initial) {}

Settings StandinState::settings() const {
    QMutexLocker lock(&mutex_);
    return settings_;
}

void StandinState::set_settings(const Settings& settings) {
    QMutexLocker lock(&mutex_);
    settings_ = settings;
}

void StandinState::update_settings(const std::function<void(Settings&)>& change) {
    QMutexLocker lock(&mutex_);
    change(settings_);
}

qint64 StandinState::now() const {
    QMutexLocker lock(&mutex_);
    return QDateTime::currentSecsSinceEpoch() + settings_.clock_skew_seconds;
}

void StandinState::script_replies(Route route, const QList<ReplyScript>& scripts) {
    QMutexLocker lock(&mutex_);
    scripts_[static_cast<int>(route)] += scripts;
}

void StandinState::set_route_default(Route route, const std::optional<ReplyScript>& script) {
    QMutexLocker lock(&mutex_);
    if (script)
        defaults_.insert(static_cast<int>(route), *script);
    else
        defaults_.remove(static_cast<int>(route));
}

std::optional<ReplyScript> StandinState::take_reply_script(Route route) {
    QMutexLocker lock(&mutex_);
    auto it = scripts_.find(static_cast<int>(route));
    if (it != scripts_.end() && !it->isEmpty())
        return it->takeFirst();
    auto def = defaults_.constFind(static_cast<int>(route));
    if (def != defaults_.constEnd())
        return *def;
    return std::nullopt;
}

void StandinState::script_edge_turns(const QList<EdgeTurnFault>& faults) {
    QMutexLocker lock(&mutex_);
    edge_turns_ += faults;
}

void StandinState::set_edge_turn_default(EdgeTurnFault fault) {
    QMutexLocker lock(&mutex_);
    edge_default_ = fault;
}

EdgeTurnFault StandinState::take_edge_turn_fault() {
    QMutexLocker lock(&mutex_);
    if (!edge_turns_.isEmpty())
        return edge_turns_.takeFirst();
    return edge_default_;
}

void StandinState::clear_faults() {
    speech_.clear_scripts();
    clear_faults_keeping_speech();
}

void StandinState::clear_faults_keeping_speech() {
    QMutexLocker lock(&mutex_);
    scripts_.clear();
    defaults_.clear();
    edge_turns_.clear();
    edge_default_ = EdgeTurnFault::None;
}

void StandinState::reset() {
    clear_faults();
    clear_records();
    speech_.reset();
    QMutexLocker lock(&mutex_);
    settings_ = initial_;
}

bool StandinState::apply_json(const QJsonObject& object, QString* error) {
    QString ignored;
    if (!error)
        error = &ignored;
    static const QStringList known = {QStringLiteral("reset"),
                                      QStringLiteral("reset_all"),
                                      QStringLiteral("settings"),
                                      QStringLiteral("replies"),
                                      QStringLiteral("defaults"),
                                      QStringLiteral("edge_turns"),
                                      QStringLiteral("edge_turn_default"),
                                      QStringLiteral("clear_records"),
                                      QStringLiteral("speech")};
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key())) {
            *error = QStringLiteral("unknown member \"%1\"").arg(it.key());
            return false;
        }
    }

    // Parse everything first, so that a bad script changes nothing.
    Settings settings = this->settings();
    if (object.value(QLatin1String("reset_all")).toBool()) {
        QMutexLocker lock(&mutex_);
        settings = initial_;
    }
    if (!read_settings(object.value(QLatin1String("settings")).toObject(),
                       QStringLiteral("unknown setting \"%1\""), settings, error))
        return false;

    QList<QPair<Route, QList<ReplyScript>>> replies;
    const QJsonObject r = object.value(QLatin1String("replies")).toObject();
    for (auto it = r.begin(); it != r.end(); ++it) {
        const auto route = route_from_name(it.key());
        if (!route || *route == Route::Control || *route == Route::Unknown) {
            *error = QStringLiteral("unknown route \"%1\"").arg(it.key());
            return false;
        }
        if (!it.value().isArray()) {
            *error = QStringLiteral("replies of \"%1\" must be an array").arg(it.key());
            return false;
        }
        QList<ReplyScript> list;
        for (const QJsonValue& item : it.value().toArray()) {
            std::optional<ReplyScript> script;
            if (item.isDouble()) {
                script = ReplyScript();
                script->status = item.toInt();
            } else if (item.isObject()) {
                script = ReplyScript::from_json(item.toObject(), error);
            } else {
                *error = QStringLiteral("a reply must be a status number or an object");
            }
            if (!script)
                return false;
            if (!script->preset.isEmpty() && !preset_body(*route, script->preset)) {
                *error = QStringLiteral("unknown preset \"%1\" for \"%2\"").arg(script->preset, it.key());
                return false;
            }
            list.append(*script);
        }
        replies.append({*route, list});
    }

    QList<QPair<Route, std::optional<ReplyScript>>> defaults;
    const QJsonObject d = object.value(QLatin1String("defaults")).toObject();
    for (auto it = d.begin(); it != d.end(); ++it) {
        const auto route = route_from_name(it.key());
        if (!route || *route == Route::Control || *route == Route::Unknown) {
            *error = QStringLiteral("unknown route \"%1\"").arg(it.key());
            return false;
        }
        if (it.value().isNull()) {
            defaults.append({*route, std::nullopt});
            continue;
        }
        auto script = ReplyScript::from_json(it.value().toObject(), error);
        if (!script)
            return false;
        if (!script->preset.isEmpty() && !preset_body(*route, script->preset)) {
            *error = QStringLiteral("unknown preset \"%1\" for \"%2\"").arg(script->preset, it.key());
            return false;
        }
        defaults.append({*route, script});
    }

    QList<EdgeTurnFault> turns;
    for (const QJsonValue& item : object.value(QLatin1String("edge_turns")).toArray()) {
        const auto fault = edge_fault_from_name(item.toString());
        if (!fault) {
            *error = QStringLiteral("unknown Edge turn fault \"%1\"").arg(item.toString());
            return false;
        }
        turns.append(*fault);
    }
    std::optional<EdgeTurnFault> turn_default;
    if (object.contains(QLatin1String("edge_turn_default"))) {
        turn_default = edge_fault_from_name(object.value(QLatin1String("edge_turn_default")).toString());
        if (!turn_default) {
            *error = QStringLiteral("unknown Edge turn fault \"%1\"")
                         .arg(object.value(QLatin1String("edge_turn_default")).toString());
            return false;
        }
    }

    // The speech member checks everything before it changes anything, like the rest.
    if (object.value(QLatin1String("reset")).toBool() || object.value(QLatin1String("reset_all")).toBool())
        speech_.clear_scripts();
    if (object.contains(QLatin1String("speech"))) {
        if (!object.value(QLatin1String("speech")).isObject()) {
            *error = QStringLiteral("\"speech\" must be an object");
            return false;
        }
        std::optional<CloseNow> close_now;
        if (!speech_.apply_json(object.value(QLatin1String("speech")).toObject(), &close_now, error))
            return false;
        QMutexLocker lock(&mutex_);
        pending_close_now_ = close_now;
    }

    // Apply.
    if (object.value(QLatin1String("reset")).toBool() || object.value(QLatin1String("reset_all")).toBool())
        clear_faults_keeping_speech();
    if (object.value(QLatin1String("clear_records")).toBool())
        clear_records();
    set_settings(settings);
    for (const auto& [route, list] : replies)
        script_replies(route, list);
    for (const auto& [route, script] : defaults)
        set_route_default(route, script);
    script_edge_turns(turns);
    if (turn_default)
        set_edge_turn_default(*turn_default);
    return true;
}

std::optional<CloseNow> StandinState::take_pending_close_now() {
    QMutexLocker lock(&mutex_);
    return std::exchange(pending_close_now_, std::nullopt);
}

QJsonObject StandinState::faults_to_json() const {
    const QJsonObject speech = speech_.scripts_to_json();
    QMutexLocker lock(&mutex_);
    QJsonObject object;
    object.insert(QStringLiteral("settings"), settings_.to_json());
    QJsonObject replies;
    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
        QJsonArray list;
        for (const ReplyScript& script : it.value())
            list.append(script.to_json());
        if (!list.isEmpty())
            replies.insert(route_name(static_cast<Route>(it.key())), list);
    }
    object.insert(QStringLiteral("replies"), replies);
    QJsonObject defaults;
    for (auto it = defaults_.begin(); it != defaults_.end(); ++it)
        defaults.insert(route_name(static_cast<Route>(it.key())), it.value().to_json());
    object.insert(QStringLiteral("defaults"), defaults);
    QJsonArray turns;
    for (EdgeTurnFault fault : edge_turns_)
        turns.append(edge_fault_name(fault));
    object.insert(QStringLiteral("edge_turns"), turns);
    object.insert(QStringLiteral("edge_turn_default"), edge_fault_name(edge_default_));
    object.insert(QStringLiteral("speech"), speech);
    return object;
}

std::optional<QByteArray> StandinState::preset_body(Route route, const QString& preset) {
    if (route == Route::KeyService) {
        const QByteArray keys = QByteArray("{\"azure_key\":\"") + DEMO_AZURE_KEY + "\",\"azure_region\":\"" +
                                DEMO_AZURE_REGION + "\",\"eleven_key\":\"" + DEMO_ELEVEN_KEY + "\"}";
        if (preset == QLatin1String("garbage"))
            return bytes_of("\x89\x01\xfe garbage \x00\x7f<<>>");
        if (preset == QLatin1String("not_json"))
            return QByteArray("<html><body>Service Unavailable</body></html>");
        if (preset == QLatin1String("array"))
            return QByteArray("[") + keys + "]";
        if (preset == QLatin1String("no_keys"))
            return QByteArray("{\"status\":\"ok\"}");
        if (preset == QLatin1String("keys_null"))
            return QByteArray("{\"keys\":null}");
        if (preset == QLatin1String("keys_false"))
            return QByteArray("{\"keys\":false}");
        if (preset == QLatin1String("keys_zero"))
            return QByteArray("{\"keys\":0}");
        if (preset == QLatin1String("keys_empty_text"))
            return QByteArray("{\"keys\":\"\"}");
        if (preset == QLatin1String("keys_empty_array"))
            return QByteArray("{\"keys\":[]}");
        if (preset == QLatin1String("keys_empty_object"))
            return QByteArray("{\"keys\":{}}");
        if (preset == QLatin1String("empty_object"))
            return QByteArray("{}");
        if (preset == QLatin1String("extra_members"))
            return QByteArray("{\"version\":3,\"keys\":{\"azure_key\":\"") + DEMO_AZURE_KEY +
                   "\",\"azure_region\":\"" + DEMO_AZURE_REGION + "\",\"eleven_key\":\"" + DEMO_ELEVEN_KEY +
                   "\",\"speech_endpoint\":null,\"extra\":{\"nested\":[1,2,3]},\"flag\":true},"
                   "\"expires_in\":3600}";
        if (preset == QLatin1String("keys_partial"))
            return QByteArray("{\"keys\":{\"eleven_key\":\"") + DEMO_ELEVEN_KEY + "\"}}";
        return std::nullopt;
    }
    if (route == Route::ElevenVoices) {
        if (preset == QLatin1String("carter_case_blanks"))
            return eleven_voice_list_json(QStringLiteral("  carter THE mountain KING \t"));
        if (preset == QLatin1String("no_carter"))
            return eleven_voice_list_json(QString(), false);
        if (preset == QLatin1String("no_voices"))
            return QByteArray("{\"has_more\":false}");
        if (preset == QLatin1String("voices_null"))
            return QByteArray("{\"voices\":null}");
        if (preset == QLatin1String("empty_list"))
            return QByteArray("{\"voices\":[]}");
        if (preset == QLatin1String("not_json"))
            return QByteArray("<html><body>Bad Gateway</body></html>");
        if (preset == QLatin1String("array"))
            return QByteArray("[]");
        if (preset == QLatin1String("garbage"))
            return bytes_of("\x89\x01\xfe garbage \x00\x7f{{");
        return std::nullopt;
    }
    return std::nullopt;
}

void StandinState::record(const RecordedRequest& request) {
    QMutexLocker lock(&mutex_);
    requests_.append(request);
    recorded_.wakeAll();
}

void StandinState::record_message(const RecordedMessage& message) {
    QMutexLocker lock(&mutex_);
    messages_.append(message);
    recorded_.wakeAll();
}

QList<RecordedRequest> StandinState::requests() const {
    QMutexLocker lock(&mutex_);
    return requests_;
}

QList<RecordedRequest> StandinState::requests(Route route) const {
    QMutexLocker lock(&mutex_);
    QList<RecordedRequest> list;
    for (const RecordedRequest& request : requests_) {
        if (request.route == route)
            list.append(request);
    }
    return list;
}

QList<RecordedMessage> StandinState::messages() const {
    QMutexLocker lock(&mutex_);
    return messages_;
}

void StandinState::clear_records() {
    speech_.clear_records();
    QMutexLocker lock(&mutex_);
    requests_.clear();
    messages_.clear();
}

int StandinState::count_locked(Route route) const {
    if (route == Route::Unknown)
        return static_cast<int>(requests_.size());
    int count = 0;
    for (const RecordedRequest& request : requests_) {
        if (request.route == route)
            ++count;
    }
    return count;
}

bool StandinState::wait_for_requests(int count, int timeout_ms, Route route) const {
    QMutexLocker lock(&mutex_);
    QDeadlineTimer deadline(timeout_ms);
    while (count_locked(route) < count) {
        if (!recorded_.wait(&mutex_, deadline))
            return count_locked(route) >= count;
    }
    return true;
}

bool StandinState::eleven_enter() {
    QMutexLocker lock(&mutex_);
    if (settings_.eleven_concurrency_limit > 0 && eleven_in_flight_ >= settings_.eleven_concurrency_limit)
        return false;
    ++eleven_in_flight_;
    return true;
}

void StandinState::eleven_leave() {
    QMutexLocker lock(&mutex_);
    if (eleven_in_flight_ > 0)
        --eleven_in_flight_;
}

int StandinState::eleven_in_flight() const {
    QMutexLocker lock(&mutex_);
    return eleven_in_flight_;
}

} // namespace vantri::standin

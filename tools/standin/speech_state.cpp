#include "tools/standin/speech_state.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QMutexLocker>
#include <QRandomGenerator>

#include <chrono>

namespace vantri::standin {
namespace {

constexpr qint64 TOKEN_LIFETIME_MS = 10 * 60 * 1000;
// The record keeps the most recent frames up to this many bytes of bodies (about 17 minutes of
// audio), so that a long demo does not fill the memory.
constexpr qint64 MAX_RECORDED_BYTES = 32 * 1024 * 1024;

const QStringList PHRASE_STATUSES = {
    QStringLiteral("Success"),         QStringLiteral("NoMatch"),    QStringLiteral("InitialSilenceTimeout"),
    QStringLiteral("BabbleTimeout"),   QStringLiteral("Error"),      QStringLiteral("EndOfDictation"),
    QStringLiteral("TooManyRequests"), QStringLiteral("BadRequest"), QStringLiteral("Forbidden")};

// A whole number of a script, read as the settings are.
bool read_int(const QJsonObject& object, const char* key, int* out, QString* error) {
    return read_setting(object.value(QLatin1String(key)), key, out, error);
}

bool check_members(const QJsonObject& object, const QStringList& known, const QString& what, QString* error) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!known.contains(it.key())) {
            *error = QStringLiteral("unknown %1 member \"%2\"").arg(what, it.key());
            return false;
        }
    }
    return true;
}

QByteArray base64url(const QByteArray& bytes) {
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

const QList<QPair<SpeechConnectionFault, QString>> FAULT_NAMES = {
    {SpeechConnectionFault::None, QStringLiteral("none")},
    {SpeechConnectionFault::Garbage, QStringLiteral("garbage")},
    {SpeechConnectionFault::CutShort, QStringLiteral("cut_short")},
    {SpeechConnectionFault::ResetMidFrame, QStringLiteral("reset_mid_frame")},
    {SpeechConnectionFault::HugeMessage, QStringLiteral("huge_message")},
    {SpeechConnectionFault::EndlessMessage, QStringLiteral("endless_message")},
};

QJsonObject connection_to_json(const ConnectionScript& c) {
    return QJsonObject{{QStringLiteral("close_after_ms"), c.close_after_ms},
                       {QStringLiteral("code"), c.code},
                       {QStringLiteral("reason"), QString::fromUtf8(c.reason)},
                       {QStringLiteral("drop"), c.drop},
                       {QStringLiteral("silent"), c.silent},
                       {QStringLiteral("fault"), speech_fault_name(c.fault)}};
}

bool connection_from_json(const QJsonValue& item, ConnectionScript* connection, QString* error) {
    const QJsonObject o = item.toObject();
    if (!item.isObject() ||
        !check_members(o,
                       {QStringLiteral("close_after_ms"), QStringLiteral("code"), QStringLiteral("reason"),
                        QStringLiteral("drop"), QStringLiteral("silent"), QStringLiteral("fault")},
                       QStringLiteral("connection"), error)) {
        if (error->isEmpty())
            *error = QStringLiteral("a connection script must be an object");
        return false;
    }
    if (!read_int(o, "close_after_ms", &connection->close_after_ms, error) ||
        !read_int(o, "code", &connection->code, error))
        return false;
    if (o.contains(QLatin1String("reason")))
        connection->reason = o.value(QLatin1String("reason")).toString().toUtf8();
    connection->drop = o.value(QLatin1String("drop")).toBool();
    connection->silent = o.value(QLatin1String("silent")).toBool();
    if (o.contains(QLatin1String("fault"))) {
        const QString name = o.value(QLatin1String("fault")).toString();
        const std::optional<SpeechConnectionFault> fault = speech_fault_from_name(name);
        if (!fault) {
            *error = QStringLiteral("unknown connection fault \"%1\"").arg(name);
            return false;
        }
        connection->fault = *fault;
    }
    return true;
}

} // namespace

QString speech_fault_name(SpeechConnectionFault fault) {
    for (const auto& [value, name] : FAULT_NAMES)
        if (value == fault)
            return name;
    return QString();
}

std::optional<SpeechConnectionFault> speech_fault_from_name(const QString& name) {
    for (const auto& [value, known] : FAULT_NAMES)
        if (known == name)
            return value;
    return std::nullopt;
}

qint64 now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QJsonObject SpeechSettings::to_json() const {
    return list_settings(*this);
}

QJsonObject SpeechFrame::to_json() const {
    static const char* kinds[] = {"text", "binary", "close"};
    QJsonObject object{{QStringLiteral("connection"), double(connection)},
                       {QStringLiteral("connection_id"), QString::fromLatin1(connection_id)},
                       {QStringLiteral("from_client"), from_client},
                       {QStringLiteral("kind"), QLatin1String(kinds[int(kind)])},
                       {QStringLiteral("path"), QString::fromLatin1(path)},
                       {QStringLiteral("request_id"), QString::fromLatin1(request_id)},
                       {QStringLiteral("content_type"), QString::fromLatin1(content_type)},
                       {QStringLiteral("size"), double(body.size())},
                       {QStringLiteral("time_us"), double(time_us)}};
    QJsonArray header_array;
    for (const auto& [name, value] : headers)
        header_array.append(QJsonArray{QString::fromLatin1(name), QString::fromUtf8(value)});
    object.insert(QStringLiteral("headers"), header_array);
    if (kind == Kind::Text)
        object.insert(QStringLiteral("body"), QString::fromUtf8(body));
    else if (kind == Kind::Binary)
        object.insert(QStringLiteral("body_base64"), QString::fromLatin1(body.toBase64()));
    if (kind == Kind::Close)
        object.insert(QStringLiteral("close_code"), close_code);
    if (!note.isEmpty())
        object.insert(QStringLiteral("note"), QString::fromUtf8(note));
    if (speech_end_arrived_us)
        object.insert(QStringLiteral("speech_end_arrived_us"), double(speech_end_arrived_us));
    return object;
}

SpeechState::SpeechState(QByteArray key) {
    initial_.key = std::move(key);
    settings_ = initial_;
}

SpeechSettings SpeechState::settings() const {
    QMutexLocker lock(&mutex_);
    return settings_;
}

void SpeechState::update_settings(const std::function<void(SpeechSettings&)>& change) {
    QMutexLocker lock(&mutex_);
    change(settings_);
}

void SpeechState::script_phrases(const QList<PhraseScript>& phrases) {
    QMutexLocker lock(&mutex_);
    phrases_ += phrases;
}

std::optional<PhraseScript> SpeechState::peek_phrase() const {
    QMutexLocker lock(&mutex_);
    if (phrases_.isEmpty())
        return std::nullopt;
    return phrases_.first();
}

std::optional<PhraseScript> SpeechState::take_phrase() {
    QMutexLocker lock(&mutex_);
    if (phrases_.isEmpty())
        return std::nullopt;
    return phrases_.takeFirst();
}

void SpeechState::script_connections(const QList<ConnectionScript>& connections) {
    QMutexLocker lock(&mutex_);
    connections_ += connections;
}

void SpeechState::set_connection_default(const std::optional<ConnectionScript>& connection) {
    QMutexLocker lock(&mutex_);
    connection_default_ = connection;
}

ConnectionScript SpeechState::take_connection() {
    QMutexLocker lock(&mutex_);
    if (connections_.isEmpty())
        return connection_default_.value_or(ConnectionScript());
    return connections_.takeFirst();
}

void SpeechState::clear_scripts() {
    QMutexLocker lock(&mutex_);
    phrases_.clear();
    connections_.clear();
    connection_default_.reset();
}

void SpeechState::reset() {
    QMutexLocker lock(&mutex_);
    phrases_.clear();
    connections_.clear();
    connection_default_.reset();
    tokens_.clear();
    frames_.clear();
    recorded_bytes_ = 0;
    settings_ = initial_;
}

bool SpeechState::apply_json(const QJsonObject& object, std::optional<CloseNow>* close_now, QString* error) {
    if (!check_members(object,
                       {QStringLiteral("reset"), QStringLiteral("settings"), QStringLiteral("phrases"),
                        QStringLiteral("connections"), QStringLiteral("connection_default"),
                        QStringLiteral("close_now")},
                       QStringLiteral("speech"), error))
        return false;

    SpeechSettings settings = this->settings();
    if (!read_settings(object.value(QLatin1String("settings")).toObject(),
                       QStringLiteral("unknown speech setting member \"%1\""), settings, error))
        return false;
    if (settings.gap_ms <= 0 || settings.hypothesis_ms <= 0) {
        *error = QStringLiteral("gap_ms and hypothesis_ms must be above 0");
        return false;
    }

    QList<PhraseScript> phrases;
    for (const QJsonValue& item : object.value(QLatin1String("phrases")).toArray()) {
        PhraseScript phrase;
        if (item.isString()) {
            phrase.text = item.toString();
        } else if (item.isObject()) {
            const QJsonObject o = item.toObject();
            if (!check_members(o, {QStringLiteral("status"), QStringLiteral("text")},
                               QStringLiteral("phrase"), error))
                return false;
            const QString status = o.value(QLatin1String("status")).toString(QStringLiteral("Success"));
            if (!PHRASE_STATUSES.contains(status)) {
                *error = QStringLiteral("unknown phrase status \"%1\"").arg(status);
                return false;
            }
            phrase.status = status.toLatin1();
            if (o.contains(QLatin1String("text")))
                phrase.text = o.value(QLatin1String("text")).toString();
        } else {
            *error = QStringLiteral("a phrase must be a text or an object");
            return false;
        }
        phrases.append(phrase);
    }

    QList<ConnectionScript> connections;
    for (const QJsonValue& item : object.value(QLatin1String("connections")).toArray()) {
        ConnectionScript connection;
        if (!connection_from_json(item, &connection, error))
            return false;
        connections.append(connection);
    }
    // Absent: unchanged; null: none.
    std::optional<std::optional<ConnectionScript>> connection_default;
    if (object.contains(QLatin1String("connection_default"))) {
        const QJsonValue item = object.value(QLatin1String("connection_default"));
        connection_default.emplace();
        if (!item.isNull()) {
            ConnectionScript connection;
            if (!connection_from_json(item, &connection, error))
                return false;
            *connection_default = connection;
        }
    }

    std::optional<CloseNow> now;
    if (object.contains(QLatin1String("close_now"))) {
        const QJsonObject o = object.value(QLatin1String("close_now")).toObject();
        if (!check_members(o, {QStringLiteral("code"), QStringLiteral("reason"), QStringLiteral("drop")},
                           QStringLiteral("close_now"), error))
            return false;
        CloseNow close;
        if (!read_int(o, "code", &close.code, error))
            return false;
        if (o.contains(QLatin1String("reason")))
            close.reason = o.value(QLatin1String("reason")).toString().toUtf8();
        close.drop = o.value(QLatin1String("drop")).toBool();
        now = close;
    }

    if (object.value(QLatin1String("reset")).toBool())
        clear_scripts();
    {
        QMutexLocker lock(&mutex_);
        settings_ = settings;
    }
    script_phrases(phrases);
    script_connections(connections);
    if (connection_default)
        set_connection_default(*connection_default);
    *close_now = now;
    return true;
}

QJsonObject SpeechState::scripts_to_json() const {
    QMutexLocker lock(&mutex_);
    QJsonArray phrases;
    for (const PhraseScript& phrase : phrases_) {
        QJsonObject o{{QStringLiteral("status"), QString::fromLatin1(phrase.status)}};
        if (phrase.text)
            o.insert(QStringLiteral("text"), *phrase.text);
        phrases.append(o);
    }
    QJsonArray connections;
    for (const ConnectionScript& c : connections_)
        connections.append(connection_to_json(c));
    return QJsonObject{{QStringLiteral("settings"), settings_.to_json()},
                       {QStringLiteral("phrases"), phrases},
                       {QStringLiteral("connections"), connections},
                       {QStringLiteral("connection_default"),
                        connection_default_ ? QJsonValue(connection_to_json(*connection_default_))
                                            : QJsonValue(QJsonValue::Null)}};
}

QByteArray SpeechState::issue_token() {
    const qint64 expiry = QDateTime::currentMSecsSinceEpoch() + TOKEN_LIFETIME_MS;
    QByteArray signature(32, '\0');
    for (char& b : signature)
        b = char(QRandomGenerator::system()->bounded(256));
    const QByteArray token =
        base64url(R"({"alg":"HS256","typ":"JWT"})") + '.' +
        base64url(R"({"iss":"vantri-standin","exp":)" + QByteArray::number(expiry / 1000) + "}") + '.' +
        base64url(signature);
    QMutexLocker lock(&mutex_);
    tokens_.insert(token, expiry);
    return token;
}

bool SpeechState::token_valid(const QByteArray& token) const {
    QMutexLocker lock(&mutex_);
    const auto it = tokens_.constFind(token);
    return it != tokens_.constEnd() && *it > QDateTime::currentMSecsSinceEpoch();
}

void SpeechState::record(const SpeechFrame& frame) {
    QMutexLocker lock(&mutex_);
    frames_.append(frame);
    recorded_bytes_ += frame.body.size();
    qsizetype drop = 0;
    while (recorded_bytes_ > MAX_RECORDED_BYTES && drop < frames_.size())
        recorded_bytes_ -= frames_[drop++].body.size();
    if (drop > 0)
        frames_.remove(0, drop);
    recorded_.wakeAll();
}

QList<SpeechFrame> SpeechState::frames() const {
    QMutexLocker lock(&mutex_);
    return frames_;
}

void SpeechState::clear_records() {
    QMutexLocker lock(&mutex_);
    frames_.clear();
    recorded_bytes_ = 0;
}

bool SpeechState::wait_for(const std::function<bool(const QList<SpeechFrame>&)>& predicate,
                           int timeout_ms) const {
    QDeadlineTimer deadline(timeout_ms);
    QMutexLocker lock(&mutex_);
    for (;;) {
        const QList<SpeechFrame> snapshot = frames_; // shared, not copied
        const qsizetype seen = frames_.size();
        lock.unlock();
        if (predicate(snapshot))
            return true;
        lock.relock();
        if (frames_.size() == seen && !recorded_.wait(&mutex_, deadline)) {
            const QList<SpeechFrame> last = frames_;
            lock.unlock();
            return predicate(last);
        }
    }
}

} // namespace vantri::standin

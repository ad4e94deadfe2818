#include "config/credentials.h"

#include "app/log.h"
#include "app/service_urls.h"
#include "config/config_file.h"
#include "platform/http/blocking_http.h"
#include "platform/http/json_reply.h"

#include <QInputDialog>
#include <QJsonArray>
#include <QJsonValue>
#include <QLineEdit>

#include <optional>

namespace vantri::config {
namespace {

constexpr char PROMPT_TITLE[] = "Enter Auth Token";
constexpr char PROMPT_LABEL[] = "Paste your Vantri AUTH_TOKEN:";
constexpr char MISSING_TOKEN_LINE[] = "Missing AUTH_TOKEN. Demo keys not fetched.";
constexpr char FETCH_FAILED_LINE[] = "Failed to fetch demo keys: %1";
constexpr char KEYS_MEMBER[] = "keys";
constexpr char AZURE_KEY[] = "azure_key";
constexpr char AZURE_REGION[] = "azure_region";
constexpr char ELEVEN_KEY[] = "eleven_key";
constexpr char DEFAULT_AZURE_REGION[] = "eastus";

// The trimmed answer of the token prompt; nothing when it was cancelled, closed or blank.
std::optional<QString> ask_for_token() {
    // No parent: the prompt comes before any other window exists.
    QInputDialog dialog;
    dialog.setWindowTitle(QLatin1String(PROMPT_TITLE));
    dialog.setLabelText(QLatin1String(PROMPT_LABEL));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    dialog.setTextValue(QString());
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QString answer = dialog.textValue().trimmed();
    if (answer.isEmpty())
        return std::nullopt;
    return answer;
}

// A "keys" member that stands for "no demo keys" rather than for a record.
bool is_empty_value(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return true;
    case QJsonValue::Bool:
        return !value.toBool();
    case QJsonValue::Double:
        return value.toDouble() == 0.0;
    case QJsonValue::String:
        return value.toString().isEmpty();
    case QJsonValue::Array:
        return value.toArray().isEmpty();
    case QJsonValue::Object:
        return value.toObject().isEmpty();
    }
    return true;
}

// The record in the reply, or the failure's description for the log. Descriptions come from the
// HTTP client (which never puts a request header into them) or name what was wrong with the body,
// never its content.
std::optional<QString> read_reply(const http::Response& response, CloudKeys& keys) {
    QJsonObject reply;
    if (std::optional<QString> failure = http::read_json_object(response, reply))
        return failure;
    const QJsonValue value = reply.value(QLatin1String(KEYS_MEMBER));
    if (is_empty_value(value))
        return std::nullopt;
    // The record is a map from member name to value; a non-empty text, number or list cannot be
    // one, so it is a failure like any other unusable reply.
    if (!value.isObject())
        return QStringLiteral("the reply's keys member is not an object");
    keys = value.toObject();
    return std::nullopt;
}

// A member of the record that holds anything but text counts as missing.
std::optional<QString> record_text(const CloudKeys& keys, const char* name) {
    const QJsonValue value = keys.value(QLatin1String(name));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

QString load_or_prompt_token() {
    ConfigObject config = load_config();
    const QString stored = text_member(config, TOKEN).value_or(QString()).trimmed();
    if (!stored.isEmpty())
        return stored;

    const std::optional<QString> answer = ask_for_token();
    if (!answer)
        return QString();
    // An existing member (white space only, or not text) keeps its place; a missing one goes last.
    set_text_member(config, TOKEN, *answer);
    save_config(config);
    return *answer;
}

CloudKeys fetch_api_keys(const QString& token) {
    if (token.isEmpty()) {
        log::error(QLatin1String(MISSING_TOKEN_LINE));
        return {};
    }
    http::Request request;
    request.url = services::key_service_url();
    request.headers = {{"Authorization", "Bearer " + token.toUtf8()}};
    request.inactivity_timeout_ms = KEY_SERVICE_TIMEOUT_MS;
    request.min_progress_bytes = KEY_SERVICE_MIN_PROGRESS_BYTES;
    request.max_body_bytes = KEY_SERVICE_MAX_REPLY_BYTES;
    const http::Response response = http::BlockingHttp::instance().send(request);

    CloudKeys keys;
    if (const std::optional<QString> failure = read_reply(response, keys)) {
        log::error(QLatin1String(FETCH_FAILED_LINE).arg(*failure));
        return {};
    }
    return keys;
}

EffectiveKeys get_effective_keys(const CloudKeys& cloud_keys) {
    // An override present in the file wins even when empty. An override or a record member that
    // holds a value other than text counts as missing, so the next source is used.
    const ConfigObject config = load_config();
    EffectiveKeys keys;
    keys.azure_key =
        text_member(config, AZURE_OVERRIDE).value_or(record_text(cloud_keys, AZURE_KEY).value_or(QString()));
    keys.azure_region =
        text_member(config, AZURE_REGION_OVERRIDE)
            .value_or(record_text(cloud_keys, AZURE_REGION).value_or(QLatin1String(DEFAULT_AZURE_REGION)));
    keys.eleven_key = text_member(config, ELEVEN_OVERRIDE)
                          .value_or(record_text(cloud_keys, ELEVEN_KEY).value_or(QString()));
    return keys;
}

} // namespace vantri::config

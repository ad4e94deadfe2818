#include "config/config_file.h"

#include "app/failure.h"
#include "app/log.h"
#include "app/utf8_text.h"
#include "platform/secrets/secret_protector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace vantri::config {
namespace {

constexpr char CONFIG_FILE_NAME[] = ".vantri_config.json";
constexpr char UNREADABLE_SUFFIX[] = ".unreadable";
constexpr char WRITE_ERROR_KIND[] = "ConfigWriteError";
constexpr const char* SECRET_MEMBERS[] = {TOKEN, AZURE_OVERRIDE, ELEVEN_OVERRIDE};
constexpr int INDENT_BLANKS = 2;
constexpr char LINE_END[] = "\r\n";
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr QFileDevice::Permissions OWNER_ONLY = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString& chosen_path() {
    static QString path;
    return path;
}

[[noreturn]] void fail_write(const QString& message) {
    throw VantriError(QLatin1String(WRITE_ERROR_KIND), message);
}

QString from_utf8(const std::string& text) {
    return utf8_text(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// --- Reading -----------------------------------------------------------------------------------

enum class FileState { Missing, Unreadable, Readable };

struct FileContent {
    FileState state = FileState::Missing;
    ConfigObject object = ConfigObject::object();
};

FileContent read_file(const QString& path) {
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return {FileState::Unreadable};
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return {FileState::Unreadable};
    if (nested_too_deep(bytes))
        return {FileState::Unreadable};
    // Any layout and any line ends. Bytes outside ASCII, which only a hand edit brings in, are read
    // as UTF-8; text that is not valid UTF-8 makes the file unreadable.
    ConfigObject parsed = ConfigObject::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr,
                                              /*allow_exceptions=*/false);
    // A top-level value that is not an object counts as an empty configuration; like unparseable
    // text, it is kept aside before a save replaces it.
    if (parsed.is_discarded() || !parsed.is_object())
        return {FileState::Unreadable};
    return {FileState::Readable, std::move(parsed)};
}

// Secret members in the file are protected; a plain value (a hand edit, an older file) is used as
// it stands, and the next save protects it. A protected value that does not open here counts as
// missing, so that the caller asks again or falls back as for a missing member.
void reveal_secrets(ConfigObject& config) {
    std::unique_ptr<platform::SecretProtector> protector;
    for (const char* name : SECRET_MEMBERS) {
        const auto member = config.find(name);
        if (member == config.end() || !member->is_string())
            continue;
        const QString stored = from_utf8(member->get_ref<const std::string&>());
        if (!platform::SecretProtector::is_protected(stored))
            continue;
        if (!protector)
            protector = platform::make_secret_protector();
        Failure failure;
        if (const auto plain = protector->unprotect(stored, &failure)) {
            *member = plain->toStdString();
        } else {
            log::warning(
                QStringLiteral("Secret %1 in the configuration file cannot be unprotected and counts as "
                               "missing: %2")
                    .arg(fmt::quoted(QLatin1String(name)), fmt::quoted(failure)));
            config.erase(member);
        }
    }
}

// --- Writing -----------------------------------------------------------------------------------

// Which secret members to seal: every one (what a writer saves is plain), or only those that are
// still in the clear in the file as it was read.
enum class Sealing { All, PlainOnly };

// A value that gives something away and is not protected. A blank one (a token or override left
// empty by hand) tells nothing, and is no reason to rewrite the file.
bool is_plain_secret(const ConfigObject& value) {
    if (!value.is_string())
        return false;
    const QString text = from_utf8(value.get_ref<const std::string&>());
    return !text.trimmed().isEmpty() && !platform::SecretProtector::is_protected(text);
}

void protect_secrets(ConfigObject& config, const QString& path, Sealing sealing = Sealing::All) {
    std::unique_ptr<platform::SecretProtector> protector;
    for (const char* name : SECRET_MEMBERS) {
        const auto member = config.find(name);
        // A value of another kind, from a hand edit, is no secret the program wrote: kept as it is.
        if (member == config.end() || !member->is_string())
            continue;
        if (sealing == Sealing::PlainOnly && !is_plain_secret(*member))
            continue;
        if (!protector)
            protector = platform::make_secret_protector();
        Failure failure;
        const auto sealed = protector->protect(from_utf8(member->get_ref<const std::string&>()), &failure);
        if (!sealed)
            fail_write(QStringLiteral("Cannot protect %1 for the configuration file %2: %3")
                           .arg(fmt::quoted(QLatin1String(name)), path, failure.message));
        *member = sealed->toStdString();
    }
}

// A file that cannot be read as a configuration is never silently replaced: it is moved aside
// (over an older one kept there) before the new file takes its place. Returns the kept path, or
// nothing when the file needs no keeping.
std::optional<QString> keep_unreadable(const QString& path) {
    if (read_file(path).state != FileState::Unreadable)
        return std::nullopt;
    const QString kept = path + QLatin1String(UNREADABLE_SUFFIX);
    QFile::remove(kept);
    if (!QFile::rename(path, kept))
        fail_write(QStringLiteral("Cannot keep the unreadable configuration file %1 as %2").arg(path, kept));
    // It may hold secrets in the clear: readable by the user alone, like the file itself.
    QFile::setPermissions(kept, OWNER_ONLY);
    return kept;
}

void append_indent(QByteArray& out, int level) {
    out.append(level * INDENT_BLANKS, ' ');
}

void append_string(QByteArray& out, const std::string& utf8) {
    out += '"';
    // UTF-16 code units, so that a character beyond U+FFFF comes out as its surrogate pair.
    for (const QChar c : from_utf8(utf8)) {
        const char16_t unit = c.unicode();
        switch (unit) {
        case u'"':
            out += "\\\"";
            break;
        case u'\\':
            out += "\\\\";
            break;
        case u'\b':
            out += "\\b";
            break;
        case u'\f':
            out += "\\f";
            break;
        case u'\n':
            out += "\\n";
            break;
        case u'\r':
            out += "\\r";
            break;
        case u'\t':
            out += "\\t";
            break;
        default:
            if (unit < 0x20 || unit >= 0x7f) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    out += HEX_DIGITS[(unit >> shift) & 0xf];
            } else {
                out += static_cast<char>(unit);
            }
        }
    }
    out += '"';
}

// A number with a fraction or an exponent, written as Python's json module writes it (the file's
// format): the shortest digits that read back as the same number, plainly from 1e-4 up to below
// 1e16, in exponent notation (at least two exponent digits) outside that.
void append_float(QByteArray& out, double value) {
    if (!std::isfinite(value)) {
        out += "null"; // never read from a file: JSON has no such numbers
        return;
    }
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer)); // "-1.25e+15"
    const std::size_t e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e))
        if (c >= '0' && c <= '9')
            digits += c;
    int exponent = 0;
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
    const int point = exponent + 1; // digits before the decimal point
    const int count = static_cast<int>(digits.size());
    if (std::signbit(value))
        out += '-';
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(-point, '0');
            out += digits.c_str();
        } else if (point < count) {
            out.append(digits.data(), point);
            out += '.';
            out += digits.c_str() + point;
        } else {
            out += digits.c_str();
            out.append(point - count, '0');
            out += ".0";
        }
        return;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out += digits.c_str() + 1;
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
        out += '0';
    out += QByteArray::number(magnitude);
}

void append_value(QByteArray& out, const ConfigObject& value, int level) {
    if (value.is_object() || value.is_array()) {
        const bool object = value.is_object();
        out += object ? '{' : '[';
        if (value.empty()) {
            out += object ? '}' : ']';
            return;
        }
        out += LINE_END;
        std::size_t index = 0;
        for (auto item = value.begin(); item != value.end(); ++item, ++index) {
            append_indent(out, level + 1);
            if (object) {
                append_string(out, item.key());
                out += ": ";
            }
            append_value(out, item.value(), level + 1);
            if (index + 1 < value.size())
                out += ',';
            out += LINE_END;
        }
        append_indent(out, level);
        out += object ? '}' : ']';
    } else if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else if (value.is_number_float()) {
        append_float(out, value.get<double>());
    } else {
        // Whole numbers, true, false and null, which only a hand edit puts here: the same value back.
        const std::string text = value.dump();
        out.append(text.data(), static_cast<qsizetype>(text.size()));
    }
}

// Below the operations that use them.
void write_config_file(const QString& path, const QByteArray& bytes);
void protect_plain_secrets(const ConfigObject& read, const QString& path);

} // namespace

// Scanned before the text is parsed, so that no deeper value is ever built: copying, comparing and
// writing a value recurse into it.
bool nested_too_deep(const QByteArray& bytes) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            if (++depth > MAX_NESTING)
                return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

void set_config_path(const QString& path) {
    chosen_path() = path;
}

QString config_path() {
    if (chosen_path().isEmpty())
        return QDir::home().filePath(QLatin1String(CONFIG_FILE_NAME));
    return chosen_path();
}

ConfigObject load_config() {
    const QString path = config_path();
    FileContent content = read_file(path);
    if (content.state != FileState::Readable)
        return ConfigObject::object();
    protect_plain_secrets(content.object, path);
    reveal_secrets(content.object);
    return std::move(content.object);
}

namespace {

// Replaces the file whole with the bytes (see save_config).
void write_config_file(const QString& path, const QByteArray& bytes) {
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        fail_write(QStringLiteral("Cannot create the directory %1 for the configuration file").arg(dir));

    // Whole or not at all: the old file stays until the new one is complete. Unbuffered, because a
    // short write (disk full, file size limit) would otherwise pass unnoticed in QSaveFile's flush
    // and commit a truncated file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        fail_write(QStringLiteral("Cannot open the configuration file %1 for writing: %2")
                       .arg(path, file.errorString()));
    // Readable by the user alone (mode 0600 on Linux), also when an older file was not.
    file.setPermissions(OWNER_ONLY);
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail_write(QStringLiteral("Cannot write the configuration file %1: %2").arg(path, reason));
    }
    const std::optional<QString> kept = keep_unreadable(path);
    if (!file.commit()) {
        const QString reason = file.errorString();
        if (kept)
            QFile::rename(*kept, path);
        fail_write(QStringLiteral("Cannot write the configuration file %1: %2").arg(path, reason));
    }
    if (kept)
        log::warning(
            QStringLiteral("Configuration file %1 could not be read; it is kept as %2").arg(path, *kept));
}

// A secret written by hand is protected as soon as it is read: one save of the file as it stands,
// only the plain secrets sealed (everything else, a protected value that does not open here
// included, written back as it is). When that cannot be done, the values are still given to the
// caller and the file is at least made readable by the user alone.
void protect_plain_secrets(const ConfigObject& read, const QString& path) {
    const bool any_plain =
        std::any_of(std::begin(SECRET_MEMBERS), std::end(SECRET_MEMBERS), [&](const char* name) {
            const auto member = read.find(name);
            return member != read.end() && is_plain_secret(*member);
        });
    if (!any_plain)
        return;
    try {
        ConfigObject stored = read;
        protect_secrets(stored, path, Sealing::PlainOnly);
        write_config_file(path, format_config(stored));
    } catch (const VantriError& error) {
        QFile::setPermissions(path, OWNER_ONLY);
        // Every read tries again; the same cause is logged once, not at every read.
        static QString last_warned;
        if (error.failure().message != last_warned) {
            last_warned = error.failure().message;
            log::warning(QStringLiteral("Secrets in the configuration file stay unprotected for now: %1")
                             .arg(last_warned));
        }
    }
}

} // namespace

void save_config(const ConfigObject& config) {
    const QString path = config_path();
    ConfigObject stored = config;
    if (stored.is_object())
        protect_secrets(stored, path);
    write_config_file(path, format_config(stored));
}

QByteArray format_config(const ConfigObject& config) {
    QByteArray out;
    append_value(out, config, 0);
    return out;
}

std::optional<QString> text_member(const ConfigObject& config, const char* name) {
    // A member that holds something other than text counts as missing for the one who reads it;
    // the value itself stays in the object and survives the next save.
    if (!config.is_object())
        return std::nullopt;
    const auto member = config.find(name);
    if (member == config.end() || !member->is_string())
        return std::nullopt;
    return from_utf8(member->get_ref<const std::string&>());
}

void set_text_member(ConfigObject& config, const char* name, const QString& value) {
    config[name] = value.toStdString();
}

} // namespace vantri::config

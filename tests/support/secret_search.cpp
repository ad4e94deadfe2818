#include "secret_search.h"

#include <QDirIterator>
#include <QFile>
#include <QUrl>

namespace vantri::test {
namespace {

// A base64 text of the secret from a group boundary on: whatever comes before the secret in the
// encoded data, one of the three shifts starts a group, and its whole groups encode alike.
QList<QByteArray> base64_cores(const QByteArray& secret, QByteArray::Base64Options options) {
    QList<QByteArray> cores;
    for (int shift = 0; shift < 3; ++shift) {
        QByteArray part = secret.mid(shift);
        part.truncate(part.size() - part.size() % 3);
        if (part.size() >= 6)
            cores << part.toBase64(options | QByteArray::OmitTrailingEquals);
    }
    return cores;
}

// Percent-encoding with lower-case hex digits, as some encoders write it.
QByteArray lower_case_escapes(QByteArray encoded) {
    for (qsizetype i = 0; i + 2 < encoded.size(); ++i)
        if (encoded[i] == '%') {
            encoded[i + 1] = char(QChar::toLower(uint(encoded[i + 1])));
            encoded[i + 2] = char(QChar::toLower(uint(encoded[i + 2])));
        }
    return encoded;
}

} // namespace

QList<SecretForm> secret_forms(const QString& secret) {
    const QByteArray utf8 = secret.toUtf8();
    QList<SecretForm> forms{{secret, QStringLiteral("plain"), utf8}};
    const auto add = [&](const char* form, const QByteArray& bytes) {
        for (const SecretForm& known : forms)
            if (known.bytes == bytes)
                return;
        forms.append({secret, QLatin1String(form), bytes});
    };
    for (const QByteArray& core : base64_cores(utf8, QByteArray::Base64Encoding))
        add("base64", core);
    for (const QByteArray& core : base64_cores(utf8, QByteArray::Base64UrlEncoding))
        add("base64url", core);
    add("hex", utf8.toHex());
    add("HEX", utf8.toHex().toUpper());
    add("percent-encoded", QUrl::toPercentEncoding(secret));
    add("percent-encoded, lower case", lower_case_escapes(QUrl::toPercentEncoding(secret)));
    add("UTF-16", QByteArray(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2));
    add("JSON with escaped slashes", QByteArray(utf8).replace("/", "\\/"));
    return forms;
}

QStringList secrets_in(const QByteArray& data, const QStringList& secrets) {
    QStringList found;
    for (const QString& secret : secrets)
        for (const SecretForm& form : secret_forms(secret))
            if (data.contains(form.bytes))
                found << QStringLiteral("%1 of %2").arg(form.form, secret);
    return found;
}

QStringList secrets_in_files(const QString& folder, const QStringList& secrets, QStringList* searched) {
    QStringList found;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (searched)
            searched->append(path);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            found << QStringLiteral("%1: cannot be read (%2)").arg(path, file.errorString());
            continue;
        }
        for (const QString& where : secrets_in(file.readAll(), secrets))
            found << QStringLiteral("%1: %2").arg(path, where);
    }
    return found;
}

} // namespace vantri::test

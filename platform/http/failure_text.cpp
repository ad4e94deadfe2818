#include "platform/http/failure_text.h"

#include <QStringList>

#include <algorithm>

namespace vantri::http::detail {
namespace {

const QString SCRUBBED = QStringLiteral("***");
// Shorter values carry no secret and would only mangle ordinary words of the text.
constexpr qsizetype MIN_SCRUBBED_LENGTH = 4;

void scrub(QString& text, const QString& secret) {
    if (secret.size() >= MIN_SCRUBBED_LENGTH)
        text.replace(secret, SCRUBBED, Qt::CaseInsensitive);
}

QStringList secrets_of(const Request& request) {
    QStringList secrets;
    for (const auto& header : request.headers) {
        for (const QString& value :
             {QString::fromLatin1(header.second).trimmed(), QString::fromUtf8(header.second).trimmed()}) {
            secrets << value;
            // "Bearer <token>": the token alone must not survive either.
            secrets << value.split(u' ', Qt::SkipEmptyParts);
        }
    }
    const QUrl& url = request.url;
    for (auto format : {QUrl::FullyEncoded, QUrl::FullyDecoded}) {
        secrets << url.query(format)
                << url.userInfo(format == QUrl::FullyDecoded ? QUrl::PrettyDecoded : format)
                << url.userName(format) << url.password(format) << url.fragment(format);
    }
    // Longest first, so that a value is not left half-scrubbed by a shorter one inside it.
    std::sort(secrets.begin(), secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return secrets;
}

} // namespace

QString describe_failure(const Request& request, const QString& what) {
    const QUrl& url = request.url;
    const QString shown =
        url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
    QString text = what;
    // Qt's own error texts may quote the whole address.
    for (const QString& full : {url.toString(), url.toDisplayString(), QString::fromLatin1(url.toEncoded())})
        if (!full.isEmpty())
            text.replace(full, shown);
    text += QStringLiteral(" (%1 %2)").arg(QString::fromLatin1(request.method), shown);
    for (const QString& secret : secrets_of(request))
        scrub(text, secret);
    return text;
}

QString seconds_text(int ms) {
    if (ms % 1000 == 0)
        return QString::number(ms / 1000);
    return QString::number(ms / 1000.0, 'g', 3);
}

} // namespace vantri::http::detail

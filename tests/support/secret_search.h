#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// Looks for secrets where a careless write could leave them: in the clear, and in the encodings a
// program might put them through on the way (base64 at any alignment, hex, percent-encoding, UTF-16,
// JSON's escaped slash).
namespace vantri::test {

struct SecretForm {
    QString secret;
    QString form; // "plain", "base64", "hex", ...
    QByteArray bytes;
};

// Every form of one secret that would show it. Secrets of fewer than 8 characters make base64
// patterns short enough to be met by chance: use longer ones.
QList<SecretForm> secret_forms(const QString& secret);

// Where in data the secrets show: "<form> of <secret>" for each form found; empty when none does.
QStringList secrets_in(const QByteArray& data, const QStringList& secrets);

// The same for every file under the folder (recursively, hidden ones too, links not followed):
// "<file>: <form> of <secret>". Files that cannot be read are named too. searched, when given,
// receives the files looked at.
QStringList secrets_in_files(const QString& folder, const QStringList& secrets,
                             QStringList* searched = nullptr);

} // namespace vantri::test

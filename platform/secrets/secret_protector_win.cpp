#include "platform/secrets/secret_protector.h"

#include "app/utf8_text.h"

#include <QByteArray>

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

namespace vantri::platform {
namespace {

constexpr char SCHEME[] = "protected:dpapi:v1:";
constexpr char FAILURE_KIND[] = "SecretError";
// Kept inside the blob; shows whose data it is.
constexpr wchar_t BLOB_DESCRIPTION[] = L"Vantri";

void set_failure(Failure* failure, const QString& message) {
    if (failure)
        *failure = Failure{QLatin1String(FAILURE_KIND), message};
}

QString error_text(DWORD code) {
    return QStringLiteral("Windows error %1").arg(static_cast<qulonglong>(code));
}

void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty())
        SecureZeroMemory(bytes.data(), static_cast<SIZE_T>(bytes.size()));
}

// The data protection bound to the user's account (user scope, never a prompt: a value that needs
// one fails instead).
class DpapiProtector final : public SecretProtector {
public:
    QString scheme() const override { return QLatin1String(SCHEME); }

    std::optional<QString> protect(const QString& plain, Failure* failure) const override {
        QByteArray message = plain.toUtf8();
        DATA_BLOB in{static_cast<DWORD>(message.size()), reinterpret_cast<BYTE*>(message.data())};
        DATA_BLOB out{};
        const BOOL ok = CryptProtectData(&in, BLOB_DESCRIPTION, nullptr, nullptr, nullptr,
                                         CRYPTPROTECT_UI_FORBIDDEN, &out);
        const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        wipe(message);
        if (!ok) {
            set_failure(failure,
                        QStringLiteral("the value could not be protected (%1)").arg(error_text(code)));
            return std::nullopt;
        }
        const QByteArray blob(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData));
        LocalFree(out.pbData);
        return scheme() + QString::fromLatin1(blob.toBase64());
    }

    std::optional<QString> unprotect(const QString& stored, Failure* failure) const override {
        if (!stored.startsWith(QLatin1String(SCHEME))) {
            set_failure(failure, QStringLiteral("the value is not in the protected form this system writes"));
            return std::nullopt;
        }
        auto decoded = QByteArray::fromBase64Encoding(stored.mid(QLatin1String(SCHEME).size()).toLatin1(),
                                                      QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || decoded.decoded.isEmpty()) {
            set_failure(failure, QStringLiteral("the protected value is damaged"));
            return std::nullopt;
        }
        DATA_BLOB in{static_cast<DWORD>(decoded.decoded.size()),
                     reinterpret_cast<BYTE*>(decoded.decoded.data())};
        DATA_BLOB out{};
        if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
            // Another account's value, or a key lost with a password reset.
            set_failure(failure, QStringLiteral("the protected value does not open for this user (%1)")
                                     .arg(error_text(GetLastError())));
            return std::nullopt;
        }
        QString text = utf8_text(
            QByteArrayView(reinterpret_cast<const char*>(out.pbData), static_cast<qsizetype>(out.cbData)));
        SecureZeroMemory(out.pbData, out.cbData);
        LocalFree(out.pbData);
        return text;
    }
};

} // namespace

std::unique_ptr<SecretProtector> make_secret_protector() {
    return std::make_unique<DpapiProtector>();
}

} // namespace vantri::platform

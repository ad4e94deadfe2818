#include "platform/secrets/secret_protector.h"

#include "app/utf8_text.h"
#include "platform/secrets/dpapi_win.h"

#include <QByteArray>

#include <string>

namespace vantri::platform {
namespace {

void set_failure(Failure* failure, const std::string& message) {
    if (failure)
        *failure = Failure{QLatin1String(dpapi::FAILURE_KIND), QString::fromStdString(message)};
}

// The data protection bound to the user's account; the work is done in dpapi_win.cpp.
class DpapiProtector final : public SecretProtector {
public:
    QString scheme() const override { return QLatin1String(dpapi::SCHEME); }

    std::optional<QString> protect(const QString& plain, Failure* failure) const override {
        QByteArray message = plain.toUtf8();
        std::string reason;
        const auto stored = dpapi::protect(
            std::string_view(message.constData(), static_cast<std::size_t>(message.size())), &reason);
        dpapi::wipe(message.data(), static_cast<std::size_t>(message.size()));
        if (!stored) {
            set_failure(failure, reason);
            return std::nullopt;
        }
        return QString::fromLatin1(stored->data(), static_cast<qsizetype>(stored->size()));
    }

    std::optional<QString> unprotect(const QString& stored, Failure* failure) const override {
        const QByteArray text = stored.toUtf8();
        std::string reason;
        auto plain = dpapi::unprotect(
            std::string_view(text.constData(), static_cast<std::size_t>(text.size())), &reason);
        if (!plain) {
            set_failure(failure, reason);
            return std::nullopt;
        }
        QString value = utf8_text(QByteArrayView(plain->data(), static_cast<qsizetype>(plain->size())));
        dpapi::wipe(*plain);
        return value;
    }
};

} // namespace

std::unique_ptr<SecretProtector> make_secret_protector() {
    return std::make_unique<DpapiProtector>();
}

} // namespace vantri::platform

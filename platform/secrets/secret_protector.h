#pragma once

#include "app/failure.h"

#include <QString>

#include <memory>
#include <optional>

namespace vantri::platform {

// Protects the user's secrets at rest with the platform's per-user protection, so that a value
// stored in a file can be read back only by the same user account.
//
// A protected value is text: a scheme prefix that names the protection, then base64. Every scheme
// begins with PROTECTED_PREFIX, which is how a protected value is told from a plain one:
//   Windows: "protected:dpapi:v1:"     + base64 of the DPAPI blob (user scope)
//   Linux:   "protected:secretbox:v1:" + base64 of nonce and sealed bytes (libsodium secretbox,
//            one random key per user kept in the Secret Service, else in a key file of the user's)
// No failure text ever holds the value itself.
class SecretProtector {
public:
    static constexpr char PROTECTED_PREFIX[] = "protected:";

    virtual ~SecretProtector() = default;

    // The scheme prefix this platform writes.
    virtual QString scheme() const = 0;

    // The protected form of a plain value; nothing when it cannot be protected (then *failure,
    // if given, says why).
    virtual std::optional<QString> protect(const QString& plain, Failure* failure = nullptr) const = 0;

    // The plain value of a protected form; nothing when it cannot be unprotected: another scheme,
    // damaged text, another user's key or a lost key.
    virtual std::optional<QString> unprotect(const QString& stored, Failure* failure = nullptr) const = 0;

    // Whether a stored text is in protected form, of this platform's scheme or another's.
    static bool is_protected(const QString& stored);
};

// The implementation for the platform the program was built for.
std::unique_ptr<SecretProtector> make_secret_protector();

} // namespace vantri::platform

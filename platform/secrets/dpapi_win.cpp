#include <windows.h>
#include <wincrypt.h>

#include "platform/secrets/dpapi_win.h"

#include <utility>

namespace vantri::platform::dpapi {
namespace {

constexpr DWORD BASE64_FLAGS = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;

void set_failure(std::string* failure, std::string message) {
    if (failure)
        *failure = std::move(message);
}

std::string error_text(DWORD code) {
    return "Windows error " + std::to_string(code);
}

// Frees a buffer the system allocated for us.
struct LocalBuffer {
    BYTE* data = nullptr;
    ~LocalBuffer() {
        if (data)
            LocalFree(data);
    }
};

std::optional<std::string> to_base64(const BYTE* data, DWORD size) {
    DWORD length = 0;
    if (!CryptBinaryToStringA(data, size, BASE64_FLAGS, nullptr, &length))
        return std::nullopt;
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(data, size, BASE64_FLAGS, text.data(), &length))
        return std::nullopt;
    // The length written leaves out the terminating zero.
    text.resize(length);
    return text;
}

std::optional<std::string> from_base64(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    DWORD length = 0;
    const auto size = static_cast<DWORD>(text.size());
    if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, nullptr, &length, nullptr, nullptr))
        return std::nullopt;
    std::string bytes(length, '\0');
    if (!CryptStringToBinaryA(text.data(), size, CRYPT_STRING_BASE64, reinterpret_cast<BYTE*>(bytes.data()),
                              &length, nullptr, nullptr))
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}

} // namespace

std::optional<std::string> protect(std::string_view plain, std::string* failure) {
    // An empty value is protected too; the system refuses a null pointer even for no bytes.
    BYTE none = 0;
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 plain.empty() ? &none : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, BLOB_DESCRIPTION, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        const DWORD code = GetLastError();
        set_failure(failure, "the value could not be protected (" + error_text(code) + ")");
        return std::nullopt;
    }
    const LocalBuffer blob{out.pbData};
    const auto text = to_base64(out.pbData, out.cbData);
    if (!text) {
        const DWORD code = GetLastError();
        set_failure(failure, "the value could not be protected (" + error_text(code) + ")");
        return std::nullopt;
    }
    return SCHEME + *text;
}

std::optional<std::string> unprotect(std::string_view stored, std::string* failure) {
    const std::string_view scheme(SCHEME);
    if (stored.substr(0, scheme.size()) != scheme) {
        set_failure(failure, "the value is not in the protected form this system writes");
        return std::nullopt;
    }
    auto blob = from_base64(stored.substr(scheme.size()));
    if (!blob || blob->empty()) {
        set_failure(failure, "the protected value is damaged");
        return std::nullopt;
    }
    DATA_BLOB in{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        // Another account's value, or a key lost with a password reset.
        const DWORD code = GetLastError();
        set_failure(failure, "the protected value does not open for this user (" + error_text(code) + ")");
        return std::nullopt;
    }
    const LocalBuffer opened{out.pbData};
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    return plain;
}

void wipe(char* data, std::size_t size) {
    if (size > 0)
        SecureZeroMemory(data, size);
}

} // namespace vantri::platform::dpapi

#include <windows.h>
#include <wincrypt.h>

#include "platform/secrets/dpapi_win.h"
#include "tests/windows/program/windows_test.h"

#include <cstdint>

using namespace vantri::wintest;
namespace dpapi = vantri::platform::dpapi;

namespace {

// Every secret value here carries this mark, so that one search finds any leak.
constexpr char SECRET_MARK[] = "SECRET";
constexpr char DAMAGED[] = "the protected value is damaged";
constexpr char FOREIGN_SCHEME[] = "the value is not in the protected form this system writes";
// Followed by the system's error code, which Windows does not document for each cause.
constexpr char DOES_NOT_OPEN[] = "the protected value does not open for this user (Windows error ";

std::string base64(const std::string& bytes) {
    DWORD length = 0;
    const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
    const auto size = static_cast<DWORD>(bytes.size());
    constexpr DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    CryptBinaryToStringA(data, size, flags, nullptr, &length);
    std::string text(length, '\0');
    CryptBinaryToStringA(data, size, flags, text.data(), &length);
    text.resize(length);
    return text;
}

std::string blob_of(const std::string& stored) {
    const std::string text = stored.substr(std::string_view(dpapi::SCHEME).size());
    DWORD length = 0;
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &length,
                         nullptr, nullptr);
    std::string bytes(length, '\0');
    CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                         reinterpret_cast<BYTE*>(bytes.data()), &length, nullptr, nullptr);
    bytes.resize(length);
    return bytes;
}

std::string stored_form(const std::string& blob) {
    return dpapi::SCHEME + base64(blob);
}

// Where the parts of a DPAPI blob lie. After a fixed head (version, provider, master key version
// and name, flags) come counted fields: description; cipher and its key length; salt; HMAC key;
// hash and its length; HMAC; the sealed data; the signature.
struct Span {
    std::size_t offset = 0, size = 0;
};
struct BlobLayout {
    Span sealed_data, signature;
};

std::optional<BlobLayout> layout_of(const std::string& blob) {
    std::size_t at = 4 + 16 + 4 + 16 + 4;
    auto skip = [&](std::size_t bytes) {
        at += bytes;
    };
    auto counted = [&]() -> std::optional<Span> {
        if (at + 4 > blob.size())
            return std::nullopt;
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i)
            length = (length << 8) | static_cast<unsigned char>(blob[at + static_cast<std::size_t>(i)]);
        const Span span{at + 4, length};
        at += 4 + length;
        if (at > blob.size())
            return std::nullopt;
        return span;
    };
    if (!counted())
        return std::nullopt;
    skip(8);
    if (!counted() || !counted())
        return std::nullopt;
    skip(8);
    if (!counted())
        return std::nullopt;
    const auto data = counted();
    const auto signature = counted();
    if (!data || !signature || data->size == 0 || signature->size == 0)
        return std::nullopt;
    return BlobLayout{*data, *signature};
}

// A blob as Windows writes it for another account: the real provider, a master key this account
// does not have, and sealed data that belongs to nobody here.
std::string blob_of_another_account() {
    std::string blob;
    auto number = [&](std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            blob += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    auto bytes = [&](std::size_t count, unsigned seed) {
        for (std::size_t i = 0; i < count; ++i)
            blob += static_cast<char>((seed + i * 37) & 0xFF);
    };
    number(1);
    const unsigned char provider[16] = {0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                        0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
    blob.append(reinterpret_cast<const char*>(provider), sizeof provider);
    number(1);
    bytes(16, 0x5a); // the other account's master key
    number(0);
    number(2);
    bytes(2, 0); // an empty description
    number(CALG_AES_256);
    number(256);
    number(32);
    bytes(32, 0x11); // salt
    number(0);       // no HMAC key
    number(CALG_SHA_512);
    number(512);
    number(32);
    bytes(32, 0x22);
    number(16);
    bytes(16, 0x33); // the sealed data
    number(64);
    bytes(64, 0x44); // signature
    return blob;
}

// What the system itself gives for a blob: the plain bytes, and the description kept inside.
struct Opened {
    bool ok = false;
    std::string plain;
    std::wstring description;
};
Opened open_directly(const std::string& blob) {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    LPWSTR description = nullptr;
    Opened opened;
    opened.ok =
        CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (opened.ok) {
        opened.plain.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
        LocalFree(out.pbData);
    }
    if (description) {
        opened.description = description;
        LocalFree(description);
    }
    return opened;
}

std::string sealed_with_entropy(const std::string& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    char extra[] = "another program's own";
    DATA_BLOB entropy{sizeof extra, reinterpret_cast<BYTE*>(extra)};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, dpapi::BLOB_DESCRIPTION, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
        return std::string();
    std::string blob(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return blob;
}

bool is_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    const std::size_t padding = text.size() - text.find_last_not_of('=') - 1;
    if (padding > 2)
        return false;
    for (const char c : text.substr(0, text.size() - padding)) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letter && c != '+' && c != '/')
            return false;
    }
    return true;
}

} // namespace

// The secrets as the configuration file holds them: "protected:dpapi:v1:" and the base64 of a
// DPAPI blob of the user's account, written and read back by the real DPAPI.
VANTRI_WINDOWS_TABLE(dpapi) {
    struct Secret {
        const char* name;
        std::string plain;
    };
    std::string every_byte;
    for (int c = 0; c < 256; ++c)
        every_byte += static_cast<char>(c);
    const Secret secrets[] = {
        {"an access token", "tok-SECRET-0123456789abcdef"},
        {"a key outside ASCII", "key-SECRET-Gr\xc3\xbc\xc3\x9f"
                                "e-\xe6\x97\xa5\xe6\x9c\xac-\xf0\x9f\x98\x80"},
        {"an empty value", ""},
        {"a long value", std::string(8192, 'k') + SECRET_MARK},
        {"every byte value, zero included", every_byte + SECRET_MARK},
    };
    for (const Secret& secret : secrets) {
        table.row(std::string("written and read back: ") + secret.name, [&](Row& row) {
            std::string failure;
            const auto stored = dpapi::protect(secret.plain, &failure);
            row.check(stored.has_value(), "protected; failure: " + printable(failure));
            if (!stored)
                return;
            const std::string_view scheme(dpapi::SCHEME);
            row.check(stored->rfind(scheme, 0) == 0, "the stored form begins with " + printable(scheme));
            row.check(is_base64(std::string_view(*stored).substr(scheme.size())),
                      "base64 after the scheme: " + printable(*stored));
            if (!secret.plain.empty())
                row.check(stored->find(secret.plain) == std::string::npos,
                          "the value is not in the stored form");
            row.compare(dpapi::unprotect(*stored), std::optional<std::string>(secret.plain), "read back");

            // A blob the system itself opens for this account, without extra entropy or a prompt.
            const Opened opened = open_directly(blob_of(*stored));
            row.check(opened.ok, "CryptUnprotectData opens the blob");
            row.compare(opened.plain, secret.plain, "what CryptUnprotectData gives");
            row.compare(opened.description, std::wstring(dpapi::BLOB_DESCRIPTION), "the blob's description");
            // Each protection draws fresh salt.
            row.check(dpapi::protect(secret.plain) != stored, "a second protection differs");
        });
    }

    const auto sealed = dpapi::protect(std::string("tok-SECRET-tampered"));
    const std::string blob = sealed ? blob_of(*sealed) : std::string();
    const auto layout = layout_of(blob);
    auto changed_at = [&](std::size_t offset) {
        std::string copy = blob;
        if (offset < copy.size())
            copy[offset] = static_cast<char>(copy[offset] ^ 0x01);
        return stored_form(copy);
    };

    struct Unopenable {
        std::string name;
        std::string stored;
        std::string failure;
    };
    std::vector<Unopenable> unopenable = {
        {"a plain value", "tok-SECRET-plain", FOREIGN_SCHEME},
        {"the Linux protection", "protected:secretbox:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         FOREIGN_SCHEME},
        {"the scheme without a blob", dpapi::SCHEME, DAMAGED},
        {"not base64", std::string(dpapi::SCHEME) + "@@@@", DAMAGED},
        {"not ASCII", std::string(dpapi::SCHEME) + "\xe2\x82\xac\xe2\x82\xac", DAMAGED},
        {"a blob of another account", stored_form(blob_of_another_account()), DOES_NOT_OPEN},
        {"a blob sealed with another program's entropy", stored_form(sealed_with_entropy("tok-SECRET-other")),
         DOES_NOT_OPEN},
        {"a blob cut short", stored_form(blob.substr(0, blob.size() - 1)), DOES_NOT_OPEN},
        {"bytes that are no blob", stored_form("tok-SECRET-garbage"), DOES_NOT_OPEN},
    };
    if (layout) {
        unopenable.push_back({"a byte of the sealed data changed",
                              changed_at(layout->sealed_data.offset + layout->sealed_data.size / 2),
                              DOES_NOT_OPEN});
        unopenable.push_back(
            {"a byte of the signature changed", changed_at(layout->signature.offset), DOES_NOT_OPEN});
    }
    table.row("the blob to tamper with is laid out as DPAPI writes it", [&](Row& row) {
        row.check(sealed.has_value(), "protected");
        row.check(layout.has_value(), "sealed data and signature found in " + printable(blob));
    });
    // The configuration then counts the member as missing, with one WARNING that quotes this failure.
    for (const Unopenable& value : unopenable) {
        table.row("does not open: " + value.name, [&](Row& row) {
            std::string failure;
            row.compare(dpapi::unprotect(value.stored, &failure), std::optional<std::string>(), "unprotect");
            row.check(failure.rfind(value.failure, 0) == 0,
                      "the failure " + printable(failure) + " begins with " + printable(value.failure));
            row.check(failure.find(SECRET_MARK) == std::string::npos, "no secret in the failure");
            const std::string_view payload =
                std::string_view(value.stored)
                    .substr(std::min(value.stored.size(), std::string_view(dpapi::SCHEME).size()));
            row.check(payload.size() < 4 || failure.find(payload) == std::string::npos,
                      "no stored text in the failure");
        });
    }
}

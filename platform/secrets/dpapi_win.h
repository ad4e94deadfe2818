#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The secrets' protected form on Windows: "protected:dpapi:v1:" and the base64 of a DPAPI blob,
// bound to the user's account (user scope, never a prompt). Needs only Win32 and the standard
// library. Values are UTF-8; a failure message never holds the value or the stored text.
namespace vantri::platform::dpapi {

inline constexpr char SCHEME[] = "protected:dpapi:v1:";
// The kind of every failure here, as the log names it.
inline constexpr char FAILURE_KIND[] = "SecretError";
// Kept inside the blob; shows whose data it is.
inline constexpr wchar_t BLOB_DESCRIPTION[] = L"Vantri";

// The protected form of a plain value; nothing when the system cannot protect it (then
// *failure, if given, says why).
std::optional<std::string> protect(std::string_view plain, std::string* failure = nullptr);

// The plain value of a protected form; nothing when it does not open: another scheme, damaged
// text or blob, another account's value or a key lost with a password reset.
std::optional<std::string> unprotect(std::string_view stored, std::string* failure = nullptr);

// Overwrites a plain value in memory before it is let go, in a way the compiler keeps.
void wipe(char* data, std::size_t size);
inline void wipe(std::string& plain) {
    wipe(plain.data(), plain.size());
    plain.clear();
}

} // namespace vantri::platform::dpapi

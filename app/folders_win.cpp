#include <windows.h>

#include "app/folders_win.h"

namespace vantri::paths::windows {
namespace {

constexpr wchar_t LOCAL_APP_DATA[] = L"LOCALAPPDATA";
constexpr wchar_t LOG_FOLDER[] = L"Vantri\\logs";
constexpr wchar_t TEMP_FOLDER[] = L"Vantri";

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// A variable's value; empty when it is not set.
std::wstring environment_variable(const wchar_t* name) {
    std::wstring value(64, L'\0');
    for (;;) {
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0)
            return std::wstring();
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        // Too small: the length asked for counts the terminating zero.
        value.resize(length);
    }
}

std::wstring long_form(const std::wstring& path) {
    const DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0)
        return path;
    std::wstring out(needed, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), out.data(), needed);
    if (length == 0 || length >= needed)
        return path;
    out.resize(length);
    return out;
}

} // namespace

std::wstring system_temp_dir() {
    std::wstring path(MAX_PATH + 1, L'\0');
    const DWORD length = GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    if (length == 0 || length >= path.size())
        return std::wstring();
    path.resize(length);
    path = long_form(path);
    // A drive's root keeps its backslash ("C:\").
    while (path.size() > 3 && is_separator(path.back()))
        path.pop_back();
    return path;
}

std::wstring log_dir() {
    const std::wstring local = environment_variable(LOCAL_APP_DATA);
    return join(local.empty() ? system_temp_dir() : local, LOG_FOLDER);
}

std::wstring temp_dir() {
    return join(system_temp_dir(), TEMP_FOLDER);
}

std::wstring join(std::wstring_view folder, std::wstring_view relative) {
    std::wstring out(folder);
    if (!out.empty() && !is_separator(out.back()))
        out += L'\\';
    out += relative;
    return out;
}

} // namespace vantri::paths::windows

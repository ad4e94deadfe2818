#pragma once

#include <string>
#include <string_view>

// The program's folders on Windows, worked out from the environment and the system alone (no Qt),
// in native form with backslashes.
namespace vantri::paths::windows {

// The system temporary directory (GetTempPathW, short names made long), without a trailing
// separator.
std::wstring system_temp_dir();

// %LOCALAPPDATA%\Vantri\logs; <system temporary directory>\Vantri\logs when LOCALAPPDATA is not set
// or empty.
std::wstring log_dir();

// <system temporary directory>\Vantri
std::wstring temp_dir();

// The folder and the relative path joined by one backslash.
std::wstring join(std::wstring_view folder, std::wstring_view relative);

} // namespace vantri::paths::windows

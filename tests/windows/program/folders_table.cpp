#include <windows.h>

#include "app/folders_win.h"
#include "tests/windows/program/windows_test.h"

using namespace vantri::wintest;
namespace folders = vantri::paths::windows;

namespace {

constexpr wchar_t LOCAL_APP_DATA[] = L"LOCALAPPDATA";

// The system's temporary directory as GetTempPathW gives it, without its trailing backslash.
std::wstring temp_path() {
    wchar_t buffer[MAX_PATH + 1];
    std::wstring path(buffer, GetTempPathW(MAX_PATH + 1, buffer));
    if (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    return path;
}

} // namespace

// The log directory and the temporary audio directory, from the environment and the system.
VANTRI_WINDOWS_TABLE(folders) {
    table.row("LOCALAPPDATA set: its Vantri\\logs", [&](Row& row) {
        const ScopedEnvironment local(LOCAL_APP_DATA, L"C:\\Users\\Ann\\AppData\\Local");
        row.compare(folders::log_dir(), std::wstring(L"C:\\Users\\Ann\\AppData\\Local\\Vantri\\logs"),
                    "log_dir");
    });
    table.row("LOCALAPPDATA with a trailing backslash", [&](Row& row) {
        const ScopedEnvironment local(LOCAL_APP_DATA, L"D:\\Data\\");
        row.compare(folders::log_dir(), std::wstring(L"D:\\Data\\Vantri\\logs"), "log_dir");
    });
    table.row("LOCALAPPDATA outside ASCII", [&](Row& row) {
        const std::wstring local = L"C:\\Users\\J\u00fcrgen \u65e5\u672c\\AppData\\Local";
        const ScopedEnvironment set(LOCAL_APP_DATA, local);
        row.compare(folders::log_dir(), local + L"\\Vantri\\logs", "log_dir");
    });
    table.row("LOCALAPPDATA not set: Vantri\\logs in the temporary directory", [&](Row& row) {
        const ScopedEnvironment local(LOCAL_APP_DATA, std::nullopt);
        row.compare(folders::log_dir(), temp_path() + L"\\Vantri\\logs", "log_dir");
    });
    table.row("LOCALAPPDATA empty counts as not set", [&](Row& row) {
        const ScopedEnvironment local(LOCAL_APP_DATA, L"");
        row.compare(folders::log_dir(), temp_path() + L"\\Vantri\\logs", "log_dir");
    });
    table.row("the audio directory: Vantri in the temporary directory", [&](Row& row) {
        row.compare(folders::system_temp_dir(), temp_path(), "system_temp_dir");
        row.compare(folders::temp_dir(), temp_path() + L"\\Vantri", "temp_dir");
    });
    table.row("a drive's root as the temporary directory keeps its backslash", [&](Row& row) {
        const ScopedEnvironment tmp(L"TMP", L"C:\\");
        row.compare(folders::system_temp_dir(), std::wstring(L"C:\\"), "system_temp_dir");
        row.compare(folders::temp_dir(), std::wstring(L"C:\\Vantri"), "temp_dir");
    });

    // A temporary directory named in its short form is given in its long one.
    const std::wstring long_dir = scratch_dir() + L"\\A folder with a long name";
    CreateDirectoryW(long_dir.c_str(), nullptr);
    wchar_t short_form[MAX_PATH + 1] = {};
    const DWORD length = GetShortPathNameW(long_dir.c_str(), short_form, MAX_PATH + 1);
    const std::wstring short_dir(short_form, length < MAX_PATH + 1 ? length : 0);
    if (short_dir.empty() || short_dir == long_dir) {
        table.skip("a short temporary path is made long", "the file system gives no short names");
    } else {
        table.row("a short temporary path is made long", [&](Row& row) {
            const ScopedEnvironment tmp(L"TMP", short_dir);
            row.compare(folders::system_temp_dir(), long_dir, "system_temp_dir");
        });
    }
    RemoveDirectoryW(long_dir.c_str());
}

#include <windows.h>
#include <shellapi.h>

#include "tests/windows/program/windows_test.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>

namespace vantri::wintest {
namespace {

constexpr wchar_t ROLE_PREFIX[] = L"--role=";
constexpr wchar_t SCRATCH_PREFIX[] = L"vantri-windows-tests-";
constexpr DWORD POLL_INTERVAL_MS = 20;

std::map<std::string, TableFunction>& tables() {
    static std::map<std::string, TableFunction> registered;
    return registered;
}

std::map<std::wstring, RoleFunction>& roles() {
    static std::map<std::wstring, RoleFunction> registered;
    return registered;
}

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string hex(unsigned value, int digits) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        out[static_cast<std::size_t>(i)] = DIGITS[value & 0xF];
    return out;
}

void escape_into(std::string& out, char32_t c) {
    switch (c) {
    case U'\\':
        out += "\\\\";
        return;
    case U'"':
        out += "\\\"";
        return;
    case U'\n':
        out += "\\n";
        return;
    case U'\r':
        out += "\\r";
        return;
    case U'\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (c >= 0x20 && c < 0x7F)
        out += static_cast<char>(c);
    else if (c < 0x100)
        out += "\\x" + hex(static_cast<unsigned>(c), 2);
    else
        out += "\\u{" + hex(static_cast<unsigned>(c), c > 0xFFFF ? 6 : 4) + "}";
}

std::wstring& scratch_path() {
    static std::wstring path;
    return path;
}

void remove_scratch_dir() {
    const std::wstring& dir = scratch_path();
    if (dir.empty())
        return;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = dir + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveDirectoryW(path.c_str());
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
}

int run_tables(const std::vector<std::wstring>& arguments) {
    std::vector<std::string> chosen;
    for (std::size_t i = 1; i < arguments.size(); ++i)
        chosen.push_back(to_utf8(arguments[i]));
    for (const std::string& name : chosen) {
        if (!tables().count(name)) {
            print_line("No table named " + printable(name));
            return 2;
        }
    }
    int passed = 0, failed = 0;
    for (const auto& [name, function] : tables()) {
        if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end())
            continue;
        Table table(name);
        function(table);
        passed += table.passed();
        failed += table.failed();
    }
    remove_scratch_dir();
    print_line("Totals: " + std::to_string(passed) + " passed, " + std::to_string(failed) + " failed");
    return failed == 0 ? 0 : 1;
}

} // namespace

std::string printable(std::wstring_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = static_cast<char16_t>(text[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
            const char32_t low = static_cast<char16_t>(text[i + 1]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        escape_into(out, c);
    }
    return out + "\"";
}

std::string printable(std::string_view bytes) {
    std::string out = "\"";
    for (const char c : bytes)
        escape_into(out, static_cast<unsigned char>(c));
    return out + "\"";
}

std::string printable(const std::vector<std::wstring>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + printable(list[i]);
    return out + "]";
}

std::string printable(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i)
        out += (i ? ", " : "") + printable(list[i]);
    return out + "]";
}

void Row::check(bool ok, std::string_view what) {
    if (!ok)
        fail(std::string(what));
}

void Row::fail(std::string message) {
    failures_.push_back(std::move(message));
}

void Table::row(std::string_view name, const std::function<void(Row&)>& body) {
    Row row;
    try {
        body(row);
    } catch (const std::exception& error) {
        row.fail(std::string("exception: ") + error.what());
    } catch (...) {
        row.fail("exception of an unknown kind");
    }
    const std::string title = name_ + ": " + std::string(name);
    if (row.failures().empty()) {
        ++passed_;
        print_line("PASS   " + title);
        return;
    }
    ++failed_;
    print_line("FAIL   " + title);
    for (const std::string& failure : row.failures())
        print_line("         " + failure);
}

void Table::skip(std::string_view name, std::string_view reason) {
    print_line("SKIP   " + name_ + ": " + std::string(name) + " (" + std::string(reason) + ")");
}

TableRegistration::TableRegistration(const char* name, TableFunction function) {
    tables()[name] = function;
}

RoleRegistration::RoleRegistration(const wchar_t* name, RoleFunction function) {
    roles()[name] = function;
}

std::wstring role_argument(const wchar_t* name) {
    return ROLE_PREFIX + std::wstring(name);
}

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty())
        return std::wstring();
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), length);
    return out;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring program_path() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    return path;
}

std::vector<std::wstring> split_command_line(const std::wstring& line) {
    std::vector<std::wstring> out;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    if (!argv)
        return out;
    for (int i = 0; i < count; ++i)
        out.emplace_back(argv[i]);
    LocalFree(argv);
    return out;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring scratch_dir() {
    std::wstring& dir = scratch_path();
    if (dir.empty()) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        dir = std::wstring(temp, length) + SCRATCH_PREFIX + std::to_wstring(GetCurrentProcessId());
        // Wine hands out process ids again: what an earlier run left behind must not pass for ours.
        remove_scratch_dir();
        CreateDirectoryW(dir.c_str(), nullptr);
    }
    return dir;
}

std::optional<DWORD> run_program(const std::wstring& command_line, DWORD timeout_ms) {
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program_path().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return std::nullopt;
    CloseHandle(process.hThread);
    std::optional<DWORD> status;
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.hProcess, &code))
        status = code;
    else
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    return status;
}

bool wait_for_file(const std::wstring& path, DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        if (GetTickCount64() >= deadline)
            return false;
        Sleep(POLL_INTERVAL_MS);
    }
}

std::optional<std::string> read_file(const std::wstring& path) {
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::string content;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        content.append(buffer, got);
    CloseHandle(file);
    return content;
}

bool write_file_whole(const std::wstring& path, std::string_view content) {
    const std::wstring part = path + L".part";
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size();
    CloseHandle(file);
    return ok && MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

ScopedEnvironment::ScopedEnvironment(const wchar_t* name, const std::optional<std::wstring>& value)
    : name_(name) {
    wchar_t buffer[32767];
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32767);
    if (length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        previous_ = std::wstring(buffer, length);
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnvironment::~ScopedEnvironment() {
    SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

} // namespace vantri::wintest

int main() {
    using namespace vantri::wintest;
    const std::vector<std::wstring> arguments = split_command_line(GetCommandLineW());
    // A process a table started to play a part.
    for (std::size_t i = 1; i < arguments.size() && i <= 2; ++i) {
        if (arguments[i].rfind(ROLE_PREFIX, 0) != 0)
            continue;
        const auto role = roles().find(arguments[i].substr(std::wstring_view(ROLE_PREFIX).size()));
        if (role == roles().end()) {
            print_line("No role named " + printable(arguments[i]));
            return 2;
        }
        return role->second(arguments, i);
    }
    return run_tables(arguments);
}

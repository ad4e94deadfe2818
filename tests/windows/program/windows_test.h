#pragma once

#include <windows.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The Windows test program: tables of rows, each checked for real against the system the program
// runs on (Wine, in the test suite). A table is a function registered with VANTRI_WINDOWS_TABLE in
// any source of this folder. The program runs every table once (or those named on its command
// line), prints one line per row and ends with status 1 when a row failed.
namespace vantri::wintest {

// What a failed check shows of a value: ASCII as it is, every other character escaped.
std::string printable(std::wstring_view text);
std::string printable(std::string_view bytes);
std::string printable(const std::vector<std::wstring>& list);
std::string printable(const std::vector<std::string>& list);
inline std::string printable(const std::wstring& text) {
    return printable(std::wstring_view(text));
}
inline std::string printable(const wchar_t* text) {
    return printable(std::wstring_view(text));
}
inline std::string printable(const std::string& bytes) {
    return printable(std::string_view(bytes));
}
inline std::string printable(const char* bytes) {
    return printable(std::string_view(bytes));
}
inline std::string printable(bool value) {
    return value ? "true" : "false";
}
template <typename Number>
requires std::is_arithmetic_v<Number> std::string printable(Number value) {
    return std::to_string(value);
}
template <typename Value> std::string printable(const std::optional<Value>& value) {
    return value ? printable(*value) : "nothing";
}

// The checks of one row. A failed check is recorded and the row goes on, so that one run shows
// every difference.
class Row {
public:
    void check(bool ok, std::string_view what);
    template <typename Actual, typename Expected>
    void compare(const Actual& actual, const Expected& expected, std::string_view what) {
        if (!(actual == expected))
            fail(std::string(what) + ": got " + printable(actual) + ", expected " + printable(expected));
    }
    void fail(std::string message);
    const std::vector<std::string>& failures() const { return failures_; }

private:
    std::vector<std::string> failures_;
};

class Table {
public:
    explicit Table(std::string name) : name_(std::move(name)) {}

    // Runs one row at once. A failed check or an exception fails the row, not the table.
    void row(std::string_view name, const std::function<void(Row&)>& body);
    // A row that cannot run where the program runs, and why.
    void skip(std::string_view name, std::string_view reason);

    int passed() const { return passed_; }
    int failed() const { return failed_; }

private:
    std::string name_;
    int passed_ = 0;
    int failed_ = 0;
};

using TableFunction = void (*)(Table&);
struct TableRegistration {
    TableRegistration(const char* name, TableFunction function);
};

// A part the program plays in a process of its own that a table starts: a process whose first or
// second argument is role_argument(name) runs the role instead of the tables, and ends with the
// status the role gives. It is handed the whole argument vector and where the role's argument is
// in it (second: the process was relaunched by the one the table started).
using RoleFunction = int (*)(const std::vector<std::wstring>& arguments, std::size_t role_index);
struct RoleRegistration {
    RoleRegistration(const wchar_t* name, RoleFunction function);
};
std::wstring role_argument(const wchar_t* name);

// --- Helpers for tables ---

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view text);

// The full path of this program.
std::wstring program_path();
// A command line split by the system's own rules (CommandLineToArgvW).
std::vector<std::wstring> split_command_line(const std::wstring& line);
// Whether the program runs under Wine rather than Windows.
bool running_under_wine();

// A folder of this run's own, made on first use and removed with what is in it when the program
// ends.
std::wstring scratch_dir();
// Starts this program with the command line given (its path first), waits for its end and gives
// its exit status; nothing when it could not be started or did not end in time.
std::optional<DWORD> run_program(const std::wstring& command_line, DWORD timeout_ms);
// Waits until a file exists; false when it still does not after the time given.
bool wait_for_file(const std::wstring& path, DWORD timeout_ms);
// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::wstring& path);
// Writes a file whole under a temporary name, then gives it its name: a reader never sees part.
bool write_file_whole(const std::wstring& path, std::string_view content);

// Sets (or, with nothing, removes) an environment variable of the process until it goes.
class ScopedEnvironment {
public:
    ScopedEnvironment(const wchar_t* name, const std::optional<std::wstring>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> previous_;
};

} // namespace vantri::wintest

#define VANTRI_WINDOWS_TABLE(name)                                                                           \
    static void name##_table(::vantri::wintest::Table& table);                                               \
    static const ::vantri::wintest::TableRegistration name##_registration(#name, &name##_table);             \
    static void name##_table([[maybe_unused]] ::vantri::wintest::Table& table)

#define VANTRI_WINDOWS_ROLE(name)                                                                            \
    static int name##_role(const std::vector<std::wstring>& arguments, std::size_t role_index);              \
    static const ::vantri::wintest::RoleRegistration name##_role_registration(L"" #name, &name##_role);      \
    static int name##_role(const std::vector<std::wstring>& arguments, std::size_t role_index)

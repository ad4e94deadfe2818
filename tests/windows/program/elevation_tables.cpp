#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/elevation/elevation_win.h"
#include "tests/windows/program/windows_test.h"

using namespace vantri::wintest;
using vantri::platform::build_parameter_string;
using vantri::platform::make_windows_elevation;
using vantri::platform::relaunch_unless_elevated;
using vantri::platform::ShellFunctions;

// Stand-ins for IsUserAnAdmin: the elevation looks them up by name in this program's own exports,
// the way it looks up the real one in shell32.
extern "C" __declspec(dllexport) BOOL WINAPI VantriTestAdminYes() {
    return TRUE;
}
extern "C" __declspec(dllexport) BOOL WINAPI VantriTestAdminNo() {
    return FALSE;
}

namespace {

constexpr char ADMIN_YES[] = "VantriTestAdminYes";
constexpr char ADMIN_NO[] = "VantriTestAdminNo";
constexpr wchar_t INSTALLED_PATH[] = L"C:\\Program Files\\Vantri\\vantri.exe";
constexpr DWORD CHILD_TIMEOUT_MS = 60000;

// What the elevated process sees: its own path, quoted as the shell writes it, then the parameters.
std::vector<std::wstring> as_relaunched(const std::wstring& parameters) {
    return split_command_line(L"\"" + std::wstring(INSTALLED_PATH) + L"\" " + parameters);
}

std::vector<std::wstring> with_path_first(const std::wstring& path, std::vector<std::wstring> rest) {
    rest.insert(rest.begin(), path);
    return rest;
}

// The calls of the shell stand-in: what ShellExecuteW was asked, and what it answers.
struct ShellCall {
    HWND owner = nullptr;
    std::optional<std::wstring> verb, file, parameters, directory;
    INT show = -1;
};
std::vector<ShellCall> shell_calls;
INT_PTR shell_answer = 42;
DWORD shell_error = ERROR_SUCCESS;

std::optional<std::wstring> text_or_nothing(LPCWSTR text) {
    return text ? std::optional<std::wstring>(text) : std::nullopt;
}

HINSTANCE WINAPI shell_execute_stand_in(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters,
                                        LPCWSTR directory, INT show) {
    shell_calls.push_back({owner, text_or_nothing(verb), text_or_nothing(file), text_or_nothing(parameters),
                           text_or_nothing(directory), show});
    SetLastError(shell_error);
    return reinterpret_cast<HINSTANCE>(shell_answer);
}

struct ParameterRow {
    const char* name;
    std::vector<std::wstring> elements;
    std::optional<std::wstring> expected;
};

} // namespace

// The parameter string of the elevated relaunch, split back by the system's own parser into exactly
// the elements it was made of.
VANTRI_WINDOWS_TABLE(parameter_string) {
    const std::wstring path = INSTALLED_PATH;
    const std::vector<ParameterRow> rows = {
        {"the program's path alone", {path}, L"\"" + path + L"\""},
        {"the path and one argument a b", {path, L"a b"}, L"\"" + path + L"\" \"a b\""},
        {"blanks inside, before and after", {path, L" leading", L"trailing ", L"two  inside", L" "}, {}},
        {"tabs", {path, L"\tx\t", L"\t"}, {}},
        {"a trailing backslash", {path, L"C:\\dir\\"}, L"\"" + path + L"\" \"C:\\dir\\\\\""},
        {"several trailing backslashes", {path, L"C:\\dir\\\\", L"\\", L"\\\\\\"}, {}},
        {"backslashes before a quote", {path, L"a\\\"b", L"a\\\\\"b", L"\\\""}, {}},
        {"inner backslashes left as they are", {path, L"a\\b\\\\c"}, L"\"" + path + L"\" \"a\\b\\\\c\""},
        {"embedded quotes", {path, L"say \"hi\"", L"\"", L"\"\"", L"\"quoted\""}, {}},
        {"an argument that tries to add others", {path, L"x\" --evil \"y"}, {}},
        {"empty elements", {path, L"", L"x", L"", L""}, L"\"" + path + L"\" \"\" \"x\" \"\" \"\""},
        {"an empty first element", {L"", L"x"}, {}},
        {"outside ASCII",
         {path, L"Gr\u00fc\u00dfe", L"\u65e5\u672c\u8a9e", L"\U0001F600 emoji", L"\u00a0\u3000"},
         {}},
        {"what a command shell would read", {path, L"&|<>^%PATH%!", L"(a);b,c=d"}, {}},
        {"line breaks and other control characters", {path, L"line\nbreak", L"\r", L"\x01\x1f"}, {}},
        {"a path with blanks and a trailing backslash", {L"C:\\Program Files\\Vantri\\", L"x"}, {}},
    };
    for (const ParameterRow& data : rows) {
        table.row(data.name, [&](Row& row) {
            const std::wstring parameters = build_parameter_string(data.elements);
            if (data.expected)
                row.compare(parameters, *data.expected, "parameter string");
            row.compare(as_relaunched(parameters), with_path_first(INSTALLED_PATH, data.elements),
                        "split back by CommandLineToArgvW");
        });
    }
    table.row("the path and one argument: eight characters more than the path", [&](Row& row) {
        row.compare(build_parameter_string({path, L"a b"}).size(), path.size() + 8, "length");
    });
}

// IsUserAnAdmin, looked up at run time: its answer, or false when it cannot be called.
VANTRI_WINDOWS_TABLE(admin_query) {
    const std::wstring self = program_path();
    table.row("the shell's own answer", [&](Row& row) {
        row.compare(make_windows_elevation()->is_admin(), IsUserAnAdmin() != FALSE, "is_admin");
    });
    table.row("an answer of yes", [&](Row& row) {
        row.compare(make_windows_elevation({self.c_str(), ADMIN_YES})->is_admin(), true, "is_admin");
    });
    table.row("an answer of no", [&](Row& row) {
        row.compare(make_windows_elevation({self.c_str(), ADMIN_NO})->is_admin(), false, "is_admin");
    });
    table.row("a library that is missing counts as not elevated", [&](Row& row) {
        row.compare(make_windows_elevation({L"vantri-no-such-library.dll"})->is_admin(), false, "is_admin");
    });
    table.row("an entry point that is missing counts as not elevated", [&](Row& row) {
        row.compare(make_windows_elevation({L"shell32.dll", "VantriNoSuchEntryPoint"})->is_admin(), false,
                    "is_admin");
    });
}

// The relaunch with a stand-in for ShellExecuteW: one call, as the elevation prompt needs it, and
// status 0 whatever the shell answers.
VANTRI_WINDOWS_TABLE(relaunch) {
    const std::wstring self = program_path();
    const std::vector<std::wstring> own_arguments = split_command_line(GetCommandLineW());

    table.row("the arguments are the wide command line, split", [&](Row& row) {
        row.compare(make_windows_elevation()->arguments(0, nullptr), own_arguments, "arguments");
    });
    table.row("the executable is the program's full path", [&](Row& row) {
        row.compare(make_windows_elevation()->executable_path(), self, "executable_path");
        row.check(self.size() > 3 && self[1] == L':' && self[2] == L'\\', "a full path with a drive");
    });
    table.row("elevated: start-up goes on, the shell is not asked", [&](Row& row) {
        shell_calls.clear();
        const auto elevation = make_windows_elevation({self.c_str(), ADMIN_YES, &shell_execute_stand_in});
        row.compare(relaunch_unless_elevated(*elevation, 0, nullptr), std::optional<int>(), "status");
        row.compare(shell_calls.size(), std::size_t{0}, "calls of ShellExecuteW");
    });

    struct Answer {
        const char* name;
        INT_PTR result;
        DWORD error;
    };
    const Answer answers[] = {
        {"the prompt accepted", 42, ERROR_SUCCESS},
        {"the prompt declined", SE_ERR_ACCESSDENIED, ERROR_CANCELLED},
        {"the program not found", SE_ERR_FNF, ERROR_FILE_NOT_FOUND},
        {"the system out of resources", 0, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Answer& answer : answers) {
        table.row(std::string("not elevated, ") + answer.name + ": one request, status 0", [&](Row& row) {
            shell_calls.clear();
            shell_answer = answer.result;
            shell_error = answer.error;
            const auto elevation = make_windows_elevation({self.c_str(), ADMIN_NO, &shell_execute_stand_in});
            row.compare(relaunch_unless_elevated(*elevation, 0, nullptr), std::optional<int>(0), "status");
            row.compare(shell_calls.size(), std::size_t{1}, "calls of ShellExecuteW");
            if (shell_calls.size() != 1)
                return;
            const ShellCall& call = shell_calls.front();
            row.check(call.owner == nullptr, "no owner window");
            row.compare(call.verb, std::optional<std::wstring>(L"runas"), "verb");
            row.compare(call.file, std::optional<std::wstring>(self), "file");
            row.compare(call.parameters, std::optional<std::wstring>(build_parameter_string(own_arguments)),
                        "parameters");
            if (call.parameters)
                row.compare(split_command_line(L"x " + *call.parameters),
                            with_path_first(L"x", own_arguments), "parameters split back");
            row.compare(call.directory, std::optional<std::wstring>(), "working directory");
            row.compare(call.show, INT{SW_SHOWNORMAL}, "show command");
        });
    }
}

// The relaunch for real: the first process asks the shell to start the program elevated, and the
// new process reports the arguments it sees. Wine has no elevation prompt and starts it at once;
// on Windows this would wait for someone to answer the prompt.
VANTRI_WINDOWS_TABLE(relaunch_through_the_shell) {
    if (!running_under_wine()) {
        table.skip("a relaunched process sees every argument", "Windows would show its elevation prompt");
        return;
    }
    table.row("a relaunched process sees every argument", [&](Row& row) {
        const std::wstring self = program_path();
        const std::wstring report = scratch_dir() + L"\\relaunched-arguments";
        const std::vector<std::wstring> first = {self,          role_argument(L"relaunch"),
                                                 report,        L"a b",
                                                 L"",           L"C:\\dir\\",
                                                 L"say \"hi\"", L"Gr\u00fc\u00dfe \u65e5\u672c \U0001F600"};
        row.compare(run_program(build_parameter_string(first), CHILD_TIMEOUT_MS), std::optional<DWORD>(0),
                    "the first process's exit status");
        if (!wait_for_file(report, CHILD_TIMEOUT_MS)) {
            row.fail("the relaunched process did not report");
            return;
        }
        const auto reported = read_file(report);
        std::vector<std::wstring> seen;
        if (reported) {
            const std::wstring text = to_wide(*reported);
            for (std::size_t start = 0, end; (end = text.find(L'\0', start)) != std::wstring::npos;
                 start = end + 1)
                seen.push_back(text.substr(start, end - start));
        }
        row.compare(seen, with_path_first(self, first), "the relaunched process's arguments");
    });
}

// Started by the table above with the role's argument second: the first, unelevated process. The
// process it asks for has the role's argument third, after the first process's path.
VANTRI_WINDOWS_ROLE(relaunch) {
    const std::wstring self = program_path();
    if (role_index == 1) {
        const auto elevation = make_windows_elevation({self.c_str(), ADMIN_NO});
        return relaunch_unless_elevated(*elevation, 0, nullptr).value_or(3);
    }
    if (role_index + 1 >= arguments.size())
        return 2;
    std::string report;
    for (const std::wstring& argument : make_windows_elevation()->arguments(0, nullptr))
        report += to_utf8(argument) + '\0';
    return write_file_whole(arguments[role_index + 1], report) ? 0 : 1;
}

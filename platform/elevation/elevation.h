#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// The elevation check of start-up. Needs only the standard library, so that the Windows adaptor
// links into programs without Qt. Text is wide: on Windows the UTF-16 of the system's own calls.
namespace vantri::platform {

// Whether the process runs elevated, and the relaunch through the system's elevation prompt.
class Elevation {
public:
    virtual ~Elevation() = default;

    // True when the process runs with the rights the program needs; false when that cannot be
    // told (the query is missing or fails).
    virtual bool is_admin() = 0;
    // The process's argument vector in its full form (on Windows the wide-character command line,
    // so that no character is lost), the program's path as it was started first.
    virtual std::vector<std::wstring> arguments(int argc, char** argv) = 0;
    // The full path of the program's own executable.
    virtual std::wstring executable_path() = 0;
    // Asks the system to start executable elevated with the given parameter string; the result
    // is not reported.
    virtual void relaunch_elevated(const std::wstring& executable, const std::wstring& parameters) = 0;
};

// The implementation for the platform the program was built for.
std::unique_ptr<Elevation> make_elevation();

// Joins the arguments into one parameter string that the Windows command-line parser
// (CommandLineToArgvW) splits back into exactly the same elements: each between double quotes,
// embedded quotes escaped, backslashes doubled where they precede a quote or the closing quote.
std::wstring build_parameter_string(const std::vector<std::wstring>& arguments);

// The elevation check: nothing when the process runs elevated and start-up goes on. Otherwise it
// asks for the elevated start of the program's own executable with every element of the argument
// vector, its own path first, and gives the status the process ends with: 0, whatever became of
// the request. Nothing else happens on that path (no window, no log line).
std::optional<int> relaunch_unless_elevated(Elevation& elevation, int argc, char** argv);

} // namespace vantri::platform

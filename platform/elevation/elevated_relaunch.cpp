#include "platform/elevation/elevation.h"

namespace vantri::platform {
namespace {

void append_quoted(std::wstring& out, const std::wstring& argument) {
    out += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // 2n backslashes give n literal ones; one more makes the quote literal.
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out += c;
        backslashes = 0;
    }
    // Backslashes before the closing quote must not escape it.
    out.append(backslashes * 2, L'\\');
    out += L'"';
}

} // namespace

std::wstring build_parameter_string(const std::vector<std::wstring>& arguments) {
    std::wstring out;
    for (const std::wstring& argument : arguments) {
        if (!out.empty())
            out += L' ';
        append_quoted(out, argument);
    }
    return out;
}

std::optional<int> relaunch_unless_elevated(Elevation& elevation, int argc, char** argv) {
    if (elevation.is_admin())
        return std::nullopt;
    elevation.relaunch_elevated(elevation.executable_path(),
                                build_parameter_string(elevation.arguments(argc, argv)));
    return 0;
}

} // namespace vantri::platform

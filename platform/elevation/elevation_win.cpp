#include <windows.h>

#include "platform/elevation/elevation_win.h"

namespace vantri::platform {
namespace {

using IsUserAnAdminFunction = BOOL(WINAPI*)();

constexpr wchar_t ELEVATION_VERB[] = L"runas";

class WindowsElevation final : public Elevation {
public:
    explicit WindowsElevation(const ShellFunctions& shell) : shell_(shell) {}

    bool is_admin() override {
        HMODULE library = LoadLibraryW(shell_.admin_query_library);
        if (!library)
            return false;
        const auto query = reinterpret_cast<IsUserAnAdminFunction>(
            reinterpret_cast<void*>(GetProcAddress(library, shell_.admin_query_name)));
        const bool admin = query && query() != FALSE;
        FreeLibrary(library);
        return admin;
    }

    // The wide-character command line, split by the system's own rules: the narrow vector may
    // have lost characters outside the code page.
    std::vector<std::wstring> arguments(int, char**) override {
        std::vector<std::wstring> out;
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
        if (!argv)
            return out;
        for (int i = 0; i < count; ++i)
            out.emplace_back(argv[i]);
        LocalFree(argv);
        return out;
    }

    std::wstring executable_path() override {
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD length =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0)
                return std::wstring();
            // A full buffer means the path may have been cut short.
            if (length < buffer.size()) {
                buffer.resize(length);
                return buffer;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    void relaunch_elevated(const std::wstring& executable, const std::wstring& parameters) override {
        shell_.shell_execute(nullptr, ELEVATION_VERB, executable.c_str(), parameters.c_str(), nullptr,
                             SW_SHOWNORMAL);
    }

private:
    ShellFunctions shell_;
};

} // namespace

std::unique_ptr<Elevation> make_windows_elevation(const ShellFunctions& shell) {
    return std::make_unique<WindowsElevation>(shell);
}

std::unique_ptr<Elevation> make_elevation() {
    return make_windows_elevation();
}

} // namespace vantri::platform

#include "platform/elevation/elevation.h"

#include <shellapi.h>
#include <windows.h>

#include <vector>

namespace vantri::platform {
namespace {

using IsUserAnAdminFn = BOOL(WINAPI*)();

class WindowsElevation final : public Elevation {
public:
    // IsUserAnAdmin is looked up at run time: a missing library or entry point, or a failing call,
    // counts as not elevated.
    bool is_admin() override {
        HMODULE shell = LoadLibraryW(L"shell32.dll");
        if (!shell)
            return false;
        auto query = reinterpret_cast<IsUserAnAdminFn>(
            reinterpret_cast<void*>(GetProcAddress(shell, "IsUserAnAdmin")));
        const bool admin = query && query() != FALSE;
        FreeLibrary(shell);
        return admin;
    }

    QStringList arguments(int, char**) override {
        QStringList out;
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
        if (!argv)
            return out;
        for (int i = 0; i < count; ++i)
            out << QString::fromWCharArray(argv[i]);
        LocalFree(argv);
        return out;
    }

    QString executable_path() override {
        std::vector<wchar_t> buffer(MAX_PATH);
        for (;;) {
            const DWORD length =
                GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (length == 0)
                return QString();
            if (length < buffer.size())
                return QString::fromWCharArray(buffer.data(), static_cast<int>(length));
            buffer.resize(buffer.size() * 2);
        }
    }

    void relaunch_elevated(const QString& executable, const QString& parameters) override {
        const std::wstring file = executable.toStdWString();
        const std::wstring params = parameters.toStdWString();
        ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL);
    }
};

} // namespace

std::unique_ptr<Elevation> make_elevation() {
    return std::make_unique<WindowsElevation>();
}

} // namespace vantri::platform

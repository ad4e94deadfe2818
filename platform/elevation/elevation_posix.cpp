#include "platform/elevation/elevation.h"

#include <QFileInfo>
#include <QString>

namespace vantri::platform {
namespace {

// Nothing the program does needs elevation here, so start-up always goes on.
class PosixElevation final : public Elevation {
public:
    bool is_admin() override { return true; }

    std::vector<std::wstring> arguments(int argc, char** argv) override {
        std::vector<std::wstring> out;
        for (int i = 0; i < argc; ++i)
            out.push_back(QString::fromLocal8Bit(argv[i]).toStdWString());
        return out;
    }

    std::wstring executable_path() override {
        return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().toStdWString();
    }

    void relaunch_elevated(const std::wstring&, const std::wstring&) override {}
};

} // namespace

std::unique_ptr<Elevation> make_elevation() {
    return std::make_unique<PosixElevation>();
}

} // namespace vantri::platform

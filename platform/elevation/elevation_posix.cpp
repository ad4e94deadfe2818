#include "platform/elevation/elevation.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace vantri::platform {
namespace {

// Nothing the program does needs elevation here, so start-up always goes on.
class PosixElevation final : public Elevation {
public:
    bool is_admin() override { return true; }

    QStringList arguments(int argc, char** argv) override {
        QStringList out;
        for (int i = 0; i < argc; ++i)
            out << QString::fromLocal8Bit(argv[i]);
        return out;
    }

    QString executable_path() override {
        return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    }

    void relaunch_elevated(const QString&, const QString&) override {}
};

} // namespace

std::unique_ptr<Elevation> make_elevation() {
    return std::make_unique<PosixElevation>();
}

} // namespace vantri::platform

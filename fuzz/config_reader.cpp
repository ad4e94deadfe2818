// Fuzz target: the configuration reader, on any bytes a hand edit or a damaged disk can leave in
// the file. load_config never fails: it gives an object, and what it gives can be written in the
// file's format and read back unchanged.

#include "config/config_file.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"

#include <QFile>

#include <cstddef>
#include <cstdint>

namespace config = vantri::config;

namespace {
QString config_path;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config_path = use_private_home();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        QFile file(config_path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the input file");
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }
    const config::ConfigObject object = config::load_config();
    FUZZ_CHECK(object.is_object(), "load_config gave something other than an object");
    for (const char* name :
         {config::TOKEN, config::AZURE_OVERRIDE, config::ELEVEN_OVERRIDE, config::AZURE_REGION_OVERRIDE,
          config::OUTPUT_DEVICE_NAME, config::INPUT_DEVICE_NAME}) {
        const auto text = config::text_member(object, name);
        FUZZ_CHECK(!text || object.contains(name), "a member read that is not there");
    }

    const QByteArray written = config::format_config(object);
    for (const char byte : written)
        FUZZ_CHECK(static_cast<unsigned char>(byte) < 0x80, "the written form holds a byte outside ASCII");
    const auto again = config::ConfigObject::parse(written.constData(), written.constData() + written.size(),
                                                   nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(again == object, "what was read does not read back the same once written");
    return 0;
}

// Fuzz target: the configuration writer, on any object (the input is its JSON text; a value that
// is not an object is put in one). Three rules:
// - the bytes are those of Python's json.dumps(obj, indent=2) with CR LF line ends, the format the
//   file has always had (python3 is the oracle);
// - they read back as the same object;
// - saved to the file (secrets protected) and loaded again, the object is the same.

#include "config/config_file.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_home.h"
#include "fuzz/python_json_oracle.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace config = vantri::config;

namespace {
std::unique_ptr<PythonJsonOracle> oracle;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    use_private_home();
    oracle = std::make_unique<PythonJsonOracle>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The program writes only objects it read, or made from them: none nested deeper than the
    // reader takes (counting the object a bare value is put in here).
    const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (config::nested_too_deep(text))
        return 0;
    config::ConfigObject object =
        config::ConfigObject::parse(text.cbegin(), text.cend(), nullptr, /*allow_exceptions=*/false);
    if (object.is_discarded())
        return 0;
    if (!object.is_object()) {
        if (config::nested_too_deep('[' + text + ']'))
            return 0;
        object = config::ConfigObject{{"value", std::move(object)}};
    }

    const QByteArray bytes = config::format_config(object);
    const std::string written(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    std::string refusal;
    // The object goes to Python as JSON text that holds its values exactly: nlohmann's compact
    // form, ASCII only, numbers with all their digits.
    const auto expected = oracle->dumps(object.dump(-1, ' ', /*ensure_ascii=*/true), &refusal);
    FUZZ_CHECK(expected.has_value(), refusal.c_str());
    if (written != *expected) {
        std::fprintf(stderr, "ours:\n%s\npython:\n%s\n", written.c_str(), expected->c_str());
        FUZZ_CHECK(false, "the written bytes are not those of json.dumps(obj, indent=2) with CR LF");
    }

    const auto again =
        config::ConfigObject::parse(written.data(), written.data() + written.size(), nullptr, false);
    FUZZ_CHECK(again == object, "the written bytes do not read back as the same object");

    config::save_config(object);
    FUZZ_CHECK(config::load_config() == object, "saved and loaded again, the object is not the same");
    return 0;
}

// Fuzz target: the text messages of an Edge synthesis turn ("Name:value" lines, an empty line, a
// body), as a hostile or broken service could send them. A message parses or is refused; a parsed
// one has its body after the first CR LF CR LF and only headers with a name.

#include "fuzz/fuzz_check.h"
#include "platform/edge/edge_frames.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray message(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto parsed = vantri::edge::parse_text_frame(message);
    if (!parsed)
        return 0;
    const qsizetype end = message.indexOf("\r\n\r\n");
    FUZZ_CHECK(end >= 0, "a message without its empty line was parsed");
    FUZZ_CHECK(parsed->body == message.sliced(end + 4), "the body is not what follows the empty line");
    for (const auto& [name, value] : parsed->headers) {
        FUZZ_CHECK(!name.isEmpty(), "a header without a name");
        FUZZ_CHECK(!name.contains('\n') && !value.contains('\n'), "a header across lines");
        FUZZ_CHECK(parsed->has_header(name), "a header that cannot be found by its name");
    }
    // What the turn looks at.
    (void)parsed->header("Path");
    (void)parsed->header("X-RequestId");
    return 0;
}

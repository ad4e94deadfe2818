// Fuzz target: the binary audio frames of an Edge synthesis turn, as a hostile or broken service
// could send them ([u16 big-endian N][N header bytes][audio]). Every frame is audio, the end of
// the stream, or refused with a reason; audio is the frame's tail, never empty.

#include "platform/edge/edge_frames.h"
#include "fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>

using vantri::edge::AudioFrame;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray frame(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const AudioFrame parsed = vantri::edge::parse_audio_frame(frame);
    switch (parsed.kind) {
    case AudioFrame::Kind::Audio:
        FUZZ_CHECK(!parsed.audio.isEmpty(), "an audio frame without audio");
        FUZZ_CHECK(frame.size() >= 2 && frame.endsWith(parsed.audio), "audio that is not the frame's tail");
        FUZZ_CHECK(2 + ((qsizetype(data[0]) << 8) | data[1]) + parsed.audio.size() == frame.size(),
                   "audio that does not start after the header");
        break;
    case AudioFrame::Kind::EndOfStream:
        FUZZ_CHECK(parsed.audio.isEmpty(), "data in the end of the stream");
        break;
    case AudioFrame::Kind::Malformed:
        FUZZ_CHECK(!parsed.problem.isEmpty(), "a refused frame without a reason");
        break;
    }
    return 0;
}

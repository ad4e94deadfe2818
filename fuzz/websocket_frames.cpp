// Fuzz target: the bytes a hostile or broken server sends on an open WebSocket connection, read by
// the client's frame reader. Whatever arrives:
// - the reader holds no more than a message and the frame it waits for (the limit is small here,
//   so that inputs reach it);
// - the bytes read the same however the network cuts them;
// - nothing is read after a close or a failure, and a failure says what was wrong;
// - what the client sends back is a valid frame: a pong of at most 125 bytes, a close whose body
//   is empty or a code that an endpoint may send.

#include "fuzz/fuzz_check.h"
#include "platform/websocket/frame_reader.h"

#include <QList>

#include <cstddef>
#include <cstdint>

using vantri::websocket::FrameReader;
using vantri::websocket::ServerFrame;

namespace {

constexpr quint64 LIMIT = 1000;
// The longest frame header: two bytes and a 64-bit length.
constexpr qsizetype MAX_HEADER_BYTES = 10;

bool may_be_sent(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Everything the reader gives for the bytes fed in pieces of `piece` bytes, with its checks after
// every piece.
QList<ServerFrame> read(const QByteArray& bytes, qsizetype piece) {
    FrameReader reader(LIMIT);
    QList<ServerFrame> frames;
    bool ended = false;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        reader.append(bytes.sliced(at, qMin(piece, bytes.size() - at)));
        while (const auto frame = reader.next()) {
            FUZZ_CHECK(!ended, "a frame read after a close or a failure");
            switch (frame->kind) {
            case ServerFrame::Kind::Text:
            case ServerFrame::Kind::Binary:
                FUZZ_CHECK(quint64(frame->payload.size()) <= LIMIT, "a message over the limit");
                break;
            case ServerFrame::Kind::Ping:
            case ServerFrame::Kind::Pong:
                FUZZ_CHECK(frame->payload.size() <= 125, "a control frame over 125 bytes");
                break;
            case ServerFrame::Kind::Close: {
                FUZZ_CHECK(frame->payload.size() <= 123, "a close reason over 123 bytes");
                const QByteArray answer = vantri::websocket::close_answer(frame->close_code);
                FUZZ_CHECK(answer.isEmpty() || (answer.size() == 2 && may_be_sent(frame->close_code)),
                           "a close answered with a code that no endpoint may send");
                ended = true;
                break;
            }
            case ServerFrame::Kind::Failure:
                FUZZ_CHECK(!frame->error.isEmpty(), "a failure without a reason");
                ended = true;
                break;
            }
            frames.append(*frame);
        }
        FUZZ_CHECK(reader.held_bytes() <= qsizetype(LIMIT) + MAX_HEADER_BYTES + qsizetype(LIMIT),
                   "the reader holds more than a message and a frame");
        FUZZ_CHECK(ended == reader.over(), "the reader is over without a close or a failure, or the reverse");
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<ServerFrame> whole = read(bytes, qMax<qsizetype>(1, bytes.size()));
    FUZZ_CHECK(read(bytes, 1) == whole, "the bytes read otherwise one at a time");
    FUZZ_CHECK(read(bytes, 7) == whole, "the bytes read otherwise seven at a time");
    return 0;
}

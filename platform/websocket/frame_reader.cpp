#include "platform/websocket/frame_reader.h"

#include <utility>

using namespace Qt::StringLiterals;

namespace vantri::websocket {
namespace {

enum Opcode : quint8 {
    CONTINUATION = 0x0,
    TEXT = 0x1,
    BINARY = 0x2,
    CLOSE = 0x8,
    PING = 0x9,
    PONG = 0xA,
};

quint64 read_be(const QByteArray& bytes, qsizetype at, int count) {
    quint64 value = 0;
    for (int i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

ServerFrame message(quint8 opcode, QByteArray payload) {
    return ServerFrame{
        opcode == TEXT ? ServerFrame::Kind::Text : ServerFrame::Kind::Binary, std::move(payload), 0, {}};
}

} // namespace

QByteArray close_answer(int code) {
    // 1004-1006 and 1015 are reserved, 1016-2999 are for later standards, the rest is no code.
    const bool may_be_sent =
        (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
    if (!may_be_sent)
        return {};
    QByteArray answer;
    answer.append(char(code >> 8)).append(char(code & 0xFF));
    return answer;
}

void FrameReader::append(const QByteArray& bytes) {
    if (!over_)
        buffer_ += bytes;
}

std::optional<ServerFrame> FrameReader::next() {
    if (over_)
        return std::nullopt;
    return take_frame();
}

ServerFrame FrameReader::failure(const QString& error) {
    over_ = true;
    buffer_.clear();
    message_.clear();
    return ServerFrame{ServerFrame::Kind::Failure, {}, 0, error};
}

std::optional<ServerFrame> FrameReader::take_frame() {
    for (;;) {
        if (buffer_.size() < 2)
            return std::nullopt;
        const quint8 b0 = quint8(buffer_.at(0));
        const quint8 b1 = quint8(buffer_.at(1));
        const bool fin = b0 & 0x80;
        const quint8 opcode = b0 & 0x0F;
        if (b0 & 0x70)
            return failure(u"The server sent a WebSocket frame with reserved bits set."_s);
        if (b1 & 0x80)
            return failure(u"The server sent a masked WebSocket frame."_s);
        qsizetype at = 2;
        quint64 length = b1 & 0x7F;
        if (length == 126) {
            if (buffer_.size() < 4)
                return std::nullopt;
            length = read_be(buffer_, 2, 2);
            at = 4;
        } else if (length == 127) {
            if (buffer_.size() < 10)
                return std::nullopt;
            length = read_be(buffer_, 2, 8);
            at = 10;
        }
        // What the header tells is checked before the payload is waited for, so that a frame that
        // is refused anyway holds nothing.
        if (opcode & 0x08) {
            if (opcode != CLOSE && opcode != PING && opcode != PONG)
                return failure(u"The server sent a WebSocket frame of an unknown kind."_s);
            if (!fin || length > 125)
                return failure(u"The server sent a malformed WebSocket control frame."_s);
        } else {
            if (opcode != TEXT && opcode != BINARY && opcode != CONTINUATION)
                return failure(u"The server sent a WebSocket frame of an unknown kind."_s);
            if (opcode != CONTINUATION && message_opcode_ != 0)
                return failure(u"The server started a WebSocket message inside another."_s);
            if (opcode == CONTINUATION && message_opcode_ == 0)
                return failure(u"The server sent a WebSocket continuation without a message."_s);
            if (length > max_message_bytes_ || quint64(message_.size()) + length > max_message_bytes_)
                return failure(u"The server sent a WebSocket message that is too large."_s);
        }
        if (quint64(buffer_.size() - at) < length)
            return std::nullopt;
        const QByteArray payload = buffer_.sliced(at, qsizetype(length));
        buffer_.remove(0, at + qsizetype(length));

        switch (opcode) {
        case CLOSE: {
            over_ = true;
            ServerFrame close{ServerFrame::Kind::Close,
                              payload.size() > 2 ? payload.sliced(2) : QByteArray(),
                              payload.size() >= 2 ? int(read_be(payload, 0, 2)) : 1005,
                              {}};
            buffer_.clear();
            message_.clear();
            return close;
        }
        case PING:
            return ServerFrame{ServerFrame::Kind::Ping, payload, 0, {}};
        case PONG:
            return ServerFrame{ServerFrame::Kind::Pong, payload, 0, {}};
        case TEXT:
        case BINARY:
            if (!fin) {
                message_opcode_ = opcode;
                message_ = payload;
                continue;
            }
            return message(opcode, payload);
        case CONTINUATION: {
            message_ += payload;
            if (!fin)
                continue;
            return message(std::exchange(message_opcode_, 0), std::exchange(message_, {}));
        }
        }
    }
}

} // namespace vantri::websocket

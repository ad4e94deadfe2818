#pragma once

#include <QByteArray>

namespace vantri::speech {

// The audio of one recognition, addressed by its position in the stream (bytes since capture
// began), kept from the end of the last recognized phrase on so that it can be sent again after
// a reconnect. Bounded: when more than `limit` bytes are held, the oldest go.
class AudioBacklog {
public:
    explicit AudioBacklog(qsizetype limit) : limit_(limit) {}

    void append(const QByteArray& pcm);
    // Forgets everything before the position (a recognized phrase ended there).
    void release_before(qint64 position);

    qint64 begin() const { return begin_; } // the oldest position held
    qint64 end() const { return begin_ + data_.size(); }
    // Up to `length` bytes from the position on (clamped to what is held).
    QByteArray read(qint64 position, qsizetype length) const;

private:
    qsizetype limit_;
    qint64 begin_ = 0;
    QByteArray data_;
};

} // namespace vantri::speech

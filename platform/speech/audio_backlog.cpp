#include "platform/speech/audio_backlog.h"

#include <QtGlobal>

namespace vantri::speech {

void AudioBacklog::append(const QByteArray& pcm) {
    data_ += pcm;
    if (data_.size() > limit_) {
        const qsizetype excess = data_.size() - limit_;
        data_.remove(0, excess);
        begin_ += excess;
    }
}

void AudioBacklog::release_before(qint64 position) {
    const qint64 drop = qBound<qint64>(0, position - begin_, data_.size());
    data_.remove(0, qsizetype(drop));
    begin_ += drop;
}

QByteArray AudioBacklog::read(qint64 position, qsizetype length) const {
    const qint64 from = qBound<qint64>(0, position - begin_, data_.size());
    return data_.mid(qsizetype(from), length);
}

} // namespace vantri::speech

#include "platform/http/single_send_body.h"

#include <cstring>

namespace vantri::http::detail {

SingleSendBody::SingleSendBody(QByteArray data) : data_(std::move(data)) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool SingleSendBody::reset() {
    rewind_refused_ = true;
    return false;
}

qint64 SingleSendBody::readData(char* data, qint64 max_size) {
    const qint64 count = qMin(data_.size() - pos(), max_size);
    if (count <= 0)
        return 0;
    std::memcpy(data, data_.constData() + pos(), static_cast<size_t>(count));
    return count;
}

qint64 SingleSendBody::writeData(const char*, qint64) {
    return -1;
}

} // namespace vantri::http::detail

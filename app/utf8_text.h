#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

namespace vantri {

// UTF-8 bytes as text with every character kept: a leading U+FEFF is part of the value.
// QString::fromUtf8 takes it for a byte order mark and drops it, which would change a stored value
// (a key, a device name) on its way back.
inline QString utf8_text(QByteArrayView bytes) {
    QStringDecoder decode(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decode(bytes);
}

} // namespace vantri

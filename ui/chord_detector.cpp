#include "ui/chord_detector.h"

namespace vantri::ui {

QString normalize_key_name(const std::optional<QString>& name) {
    if (!name)
        return QString();
    const QString lower = name->toLower();
    if (lower.contains(QLatin1String("ctrl")))
        return QStringLiteral("ctrl");
    if (lower.contains(QLatin1String("alt")))
        return QStringLiteral("alt");
    return lower;
}

void ChordDetector::reset() {
    _mods = Mods{};
    _mods_fired = false;
}

bool ChordDetector::on_key_event(const std::optional<QString>& name, const QString& direction) {
    const QString key = normalize_key_name(name);
    if (key != QLatin1String("ctrl") && key != QLatin1String("alt"))
        return false;
    bool& flag = key == QLatin1String("ctrl") ? _mods.ctrl : _mods.alt;
    if (direction == QLatin1String("down")) {
        flag = true;
    } else if (direction == QLatin1String("up")) {
        flag = false;
        _mods_fired = false;
    }
    if (_mods.ctrl && _mods.alt && !_mods_fired) {
        _mods_fired = true;
        return true;
    }
    return false;
}

} // namespace vantri::ui

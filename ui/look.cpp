#include "ui/look.h"

#include <QApplication>
#include <QColor>

namespace vantri::ui {

QPalette overlay_palette(QPalette base) {
    for (const PaletteEntry& entry : PALETTE) {
        const QColor color(QString::fromLatin1(entry.color));
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            base.setColor(group, entry.role, color);
    }
    return base;
}

void apply_look(QApplication& app) {
    QApplication::setStyle(QString::fromLatin1(APPLICATION_STYLE));
    app.setPalette(overlay_palette(QApplication::palette()));
}

QString overlay_style_sheet() {
    const auto c = [](const char* value) {
        return QString::fromLatin1(value);
    };
    return QStringLiteral(
               "QWidget { background-color: %1; color: %2; }\n"
               "QLabel { color: %2; }\n"
               "QLineEdit { background-color: %3; border: 1px solid %4; color: %2; }\n"
               "QComboBox { background-color: %3; border: 1px solid %4; color: %2; min-width: 120px; }\n"
               "QPushButton { background-color: %3; border: 1px solid %4; color: %2; }\n"
               "QPushButton:hover { background-color: %5; }\n"
               "QPushButton:checked { background-color: %6; color: %7; }\n"
               "QToolButton { background-color: %3; border: 1px solid %4; color: %2; }\n"
               "QToolButton:checked { background-color: %6; color: %7; }\n"
               "#displayArea { border: 2px solid %8; border-radius: 3px; padding: 2px; }\n")
        .arg(c(BACKGROUND_COLOR), c(TEXT_COLOR), c(LINEEDIT_BG_COLOR), c(LINEEDIT_BORDER_COLOR),
             c(BUTTON_HOVER_COLOR), c(BUTTON_CHECKED_BG), c(BUTTON_CHECKED_FG), c(BORDER_COLOR));
}

} // namespace vantri::ui

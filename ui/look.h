#pragma once

#include <QPalette>
#include <QString>

#include <array>

class QApplication;

// The overlay's look: sizes, colours, the application palette and the window's style sheet.
namespace vantri::ui {

inline constexpr int WINDOW_WIDTH = 400;
inline constexpr int WINDOW_HEIGHT = 180;
inline constexpr int DISPLAY_HEIGHT = 24;
inline constexpr int AUTO_BUTTON_WIDTH = 60; // also the microphone button's width
inline constexpr int HELP_BUTTON_WIDTH = 70;
inline constexpr int SPEAK_BUTTON_WIDTH = 60;
inline constexpr int RESTORE_BUTTON_WIDTH = 40;
inline constexpr int TICK_INTERVAL_MS = 200;
// The display label's visible width is its width minus this.
inline constexpr int TICKER_MARGIN = 8;

inline constexpr char BORDER_COLOR[] = "#4c3469";
inline constexpr char TITLE_COLOR[] = "#ffffff";
inline constexpr char BACKGROUND_COLOR[] = "#2d2d2d";
inline constexpr char TEXT_COLOR[] = "#ffffff";
inline constexpr char LINEEDIT_BG_COLOR[] = "#3d3d3d";
inline constexpr char LINEEDIT_BORDER_COLOR[] = "#4d4d4d";
inline constexpr char BUTTON_HOVER_COLOR[] = "#4d4d4d";
inline constexpr char BUTTON_CHECKED_BG[] = "gold";
inline constexpr char BUTTON_CHECKED_FG[] = "black";

inline constexpr char APPLICATION_STYLE[] = "Fusion";

// Layout of the overlay.
inline constexpr int MAIN_MARGIN = 8;
inline constexpr int MAIN_SPACING = 4;
inline constexpr int DISPLAY_AREA_MARGIN = 4;

// Layout of the Help & Settings dialog. The controls of its Settings tab start at this height and
// then take the height of the output list's size hint.
inline constexpr int SETTINGS_CONTROL_HEIGHT = 28;
inline constexpr int DIALOG_BUTTON_SPACING = 12;
// The dialog's OK and Reset buttons add this rule to the overlay's style sheet.
inline constexpr char DIALOG_BUTTON_STYLE[] = "QPushButton { padding: 6px 14px; }";

struct PaletteEntry {
    QPalette::ColorRole role;
    const char* color;
};

// The colour roles the application palette replaces, in this order, for every colour group.
inline constexpr std::array<PaletteEntry, 11> PALETTE = {{
    {QPalette::Window, BORDER_COLOR},
    {QPalette::WindowText, TITLE_COLOR},
    {QPalette::Base, LINEEDIT_BG_COLOR},
    {QPalette::AlternateBase, LINEEDIT_BG_COLOR},
    {QPalette::ToolTipBase, LINEEDIT_BG_COLOR},
    {QPalette::ToolTipText, TITLE_COLOR},
    {QPalette::Text, TITLE_COLOR},
    {QPalette::Button, LINEEDIT_BG_COLOR},
    {QPalette::ButtonText, TITLE_COLOR},
    {QPalette::Highlight, BORDER_COLOR},
    {QPalette::HighlightedText, TITLE_COLOR},
}};

// The application palette's roles of PALETTE set on top of base, for every colour group.
QPalette overlay_palette(QPalette base);

// Sets the "Fusion" style, then the palette built on the palette that style gives.
void apply_look(QApplication& app);

// The one style sheet of the overlay window (it reaches every dialog opened with it as parent).
QString overlay_style_sheet();

} // namespace vantri::ui

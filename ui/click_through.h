#pragma once

#include <QPoint>
#include <QtGlobal>

// The overlay's click-through: while the window is minimized, the system's hit test for an upper
// band of it is answered "transparent".
namespace vantri::ui {

// The Windows message by which the system asks a window what lies under a screen point, and the
// hit-test answer for a transparent spot.
inline constexpr unsigned int WM_NCHITTEST = 132;
inline constexpr qintptr HTTRANSPARENT = -1;

struct HitTestAnswer {
    bool handled = false; // false: the message goes to the standard handling
    qintptr result = 0;

    friend bool operator==(const HitTestAnswer&, const HitTestAnswer&) = default;
};

// The answer to a native message: message is its number, mapped_point its point mapped into the
// window's coordinates, label_bottom the bottom edge (top + height - 1) of the display label's
// geometry in the display area's coordinates, minimized the window's real state. While minimized,
// a hit test at a y not greater than label_bottom is transparent, whatever the x; everything else
// is left to the standard handling.
HitTestAnswer click_through_answer(unsigned int message, QPoint mapped_point, int label_bottom,
                                   bool minimized);

} // namespace vantri::ui

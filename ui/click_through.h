#pragma once

#include <cstdint>

// The overlay's click-through: while the window is minimized, the system's hit test for an upper
// band of it is answered "transparent". Standard library only, so that the decision is also checked
// in a Windows program with the system's own messages.
namespace vantri::ui {

// The Windows message by which the system asks a window what lies under a screen point, and the
// hit-test answer for a transparent spot.
inline constexpr unsigned int WM_NCHITTEST = 132;
inline constexpr std::intptr_t HTTRANSPARENT = -1;

// A point in the window's own coordinates.
struct WindowPoint {
    int x = 0;
    int y = 0;
};

struct HitTestAnswer {
    bool handled = false; // false: the message goes to the standard handling
    std::intptr_t result = 0;

    friend bool operator==(const HitTestAnswer&, const HitTestAnswer&) = default;
};

// The answer to a native message: message is its number, mapped_point its point mapped into the
// window's coordinates, label_bottom the bottom edge (top + height - 1) of the display label's
// geometry in the display area's coordinates, minimized the window's real state. While minimized,
// a hit test at a y not greater than label_bottom is transparent, whatever the x; everything else
// is left to the standard handling.
HitTestAnswer click_through_answer(unsigned int message, WindowPoint mapped_point, int label_bottom,
                                   bool minimized);

} // namespace vantri::ui

#include "ui/click_through.h"

namespace vantri::ui {

HitTestAnswer click_through_answer(unsigned int message, WindowPoint mapped_point, int label_bottom,
                                   bool minimized) {
    if (!minimized || message != WM_NCHITTEST)
        return HitTestAnswer{false, 0};
    if (mapped_point.y <= label_bottom)
        return HitTestAnswer{true, HTTRANSPARENT};
    return HitTestAnswer{false, 0};
}

} // namespace vantri::ui

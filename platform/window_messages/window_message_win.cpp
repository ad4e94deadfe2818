#include "platform/window_messages/window_message.h"

#include <QScreen>
#include <QWindow>

#include <windows.h>

namespace vantri::platform {

std::optional<WindowMessage> read_window_message(const QByteArray& event_type, void* message,
                                                 const QWindow* window) {
    if (!message || (event_type != "windows_generic_MSG" && event_type != "windows_dispatcher_MSG"))
        return std::nullopt;
    const MSG& msg = *static_cast<const MSG*>(message);
    QPoint point(msg.pt.x, msg.pt.y);
    // pt is in the screen's own pixels; Qt's global coordinates keep each screen's top-left corner
    // and scale what lies within it by the screen's device pixel ratio.
    if (const QScreen* screen = window ? window->screen() : nullptr) {
        const qreal ratio = screen->devicePixelRatio();
        if (ratio > 0 && ratio != 1.0) {
            const QPoint origin = screen->geometry().topLeft();
            const QPointF scaled = QPointF(point - origin) / ratio;
            point = origin + scaled.toPoint();
        }
    }
    return WindowMessage{msg.message, point};
}

} // namespace vantri::platform

#include "platform/window_messages/window_message.h"

#include "platform/window_messages/native_message_win.h"

#include <QScreen>
#include <QWindow>

#include <windows.h>

#include <string_view>

namespace vantri::platform {

std::optional<WindowMessage> read_window_message(const QByteArray& event_type, void* message,
                                                 const QWindow* window) {
    const std::string_view type(event_type.constData(), static_cast<std::size_t>(event_type.size()));
    const auto msg = windows_messages::read_msg(type, message);
    if (!msg)
        return std::nullopt;
    // pt is in the screen's own pixels, Qt's global coordinates in those of its screens.
    POINT point = msg->point;
    if (const QScreen* screen = window ? window->screen() : nullptr) {
        const QPoint origin = screen->geometry().topLeft();
        point = windows_messages::to_global_coordinates(point, POINT{origin.x(), origin.y()},
                                                        screen->devicePixelRatio());
    }
    return WindowMessage{msg->message, QPoint(point.x, point.y)};
}

} // namespace vantri::platform

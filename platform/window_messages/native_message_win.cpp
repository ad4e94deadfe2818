#include <windows.h>

#include "platform/window_messages/native_message_win.h"

#include <cmath>

namespace vantri::platform::windows_messages {

std::optional<NativeMessage> read_msg(std::string_view event_type, const void* message) {
    if (!message || (event_type != "windows_generic_MSG" && event_type != "windows_dispatcher_MSG"))
        return std::nullopt;
    const MSG& msg = *static_cast<const MSG*>(message);
    return NativeMessage{msg.message, msg.pt};
}

POINT to_global_coordinates(POINT pixels, POINT screen_origin, double device_pixel_ratio) {
    if (!(device_pixel_ratio > 0) || device_pixel_ratio == 1.0)
        return pixels;
    const auto scaled = [&](LONG value, LONG origin) {
        return origin +
               static_cast<LONG>(std::lround(static_cast<double>(value - origin) / device_pixel_ratio));
    };
    return POINT{scaled(pixels.x, screen_origin.x), scaled(pixels.y, screen_origin.y)};
}

} // namespace vantri::platform::windows_messages

#pragma once

#include <windows.h>

#include <optional>
#include <string_view>

// The Windows message behind one of Qt's native events, read with Win32 and the standard library
// alone (window_message_win.cpp gives it to the overlay in Qt's terms).
namespace vantri::platform::windows_messages {

// A MSG's message number and its pt member, in the screen's own pixels.
struct NativeMessage {
    UINT message = 0;
    POINT point{};
};

// The MSG a native event carries when its type says it is one ("windows_generic_MSG",
// "windows_dispatcher_MSG"); nothing for any other type, or without a message.
std::optional<NativeMessage> read_msg(std::string_view event_type, const void* message);

// A point in a screen's own pixels in Qt's global coordinates, which keep each screen's top-left
// corner and scale what lies within it down by the screen's device pixel ratio, to the nearest
// pixel (halves away from zero). A ratio of 1, or none that makes sense, leaves the point as it is.
POINT to_global_coordinates(POINT pixels, POINT screen_origin, double device_pixel_ratio);

} // namespace vantri::platform::windows_messages

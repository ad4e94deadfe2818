#include "platform/window_messages/window_message.h"

namespace vantri::platform {

// X11 native events are xcb events, never Windows messages: each goes to Qt's standard handling.
std::optional<WindowMessage> read_window_message(const QByteArray&, void*, const QWindow*) {
    return std::nullopt;
}

} // namespace vantri::platform

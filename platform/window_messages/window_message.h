#pragma once

#include <QByteArray>
#include <QPoint>

#include <optional>

class QWindow;

// The native window messages the overlay answers itself (Windows MSG), read without Windows
// headers outside this folder.
namespace vantri::platform {

struct WindowMessage {
    unsigned int message = 0; // the MSG's message number
    QPoint point;             // its pt member, in Qt's global coordinates (those of mapFromGlobal)
};

// The message behind a native event, when it is a Windows MSG; nothing for every other kind of
// native event (all of them on X11). window is the one the message is for: a point in the screen's
// pixels is turned into Qt's coordinates with its screen's scale.
std::optional<WindowMessage> read_window_message(const QByteArray& event_type, void* message,
                                                 const QWindow* window);

} // namespace vantri::platform

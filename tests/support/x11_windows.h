#pragma once

#include <QRect>
#include <QString>

#include <optional>

// Looks at the real X server the tests run against ($DISPLAY).
namespace vantri::test {

struct X11Window {
    unsigned long id = 0;
    QString title;
    QRect geometry;
    bool mapped = false;
};

// The first window (searched through the whole tree) whose title is exactly title and, when pid is
// not 0, that belongs to that process (_NET_WM_PID), so that tests running at once keep apart.
std::optional<X11Window> find_window(const QString& title, qint64 pid = 0, bool mapped_only = true);
// Waits up to timeout_ms for find_window to succeed.
std::optional<X11Window> wait_for_window(const QString& title, qint64 pid, int timeout_ms);
// Whether the window carries an icon of its own (_NET_WM_ICON).
bool has_icon(unsigned long window_id);
// Asks the window to close the way a window manager would (WM_DELETE_WINDOW).
bool request_close(unsigned long window_id);

// The state the window manager gives a client window in its WM_STATE property.
enum class WmState { Missing, Withdrawn, Shown, Iconic };
WmState wm_state(unsigned long window_id);
// Whether the window's _NET_WM_STATE holds the state named ("_NET_WM_STATE_HIDDEN").
bool has_net_wm_state(unsigned long window_id, const char* state);
// Where the window is on the screen and its size, frame excluded; nothing for a window that is gone.
std::optional<QRect> screen_geometry(unsigned long window_id);

} // namespace vantri::test

#include "x11_windows.h"

#include <QElapsedTimer>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace vantri::test {
namespace {

// Windows of other programs come and go while the tree is searched: an error about a window that
// vanished is expected, and must not end the test (Xlib's default handler exits the process).
int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

QString window_title(Display* display, Window window) {
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        const QString title = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(count));
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        const QString title = QString::fromLocal8Bit(name);
        XFree(name);
        return title;
    }
    return QString();
}

qint64 window_pid(Display* display, Window window) {
    const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    qint64 pid = 0;
    if (XGetWindowProperty(display, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
        if (count == 1 && format == 32)
            pid = static_cast<qint64>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
    }
    return pid;
}

std::optional<X11Window> search(Display* display, Window window, const QString& title, qint64 pid,
                                bool mapped_only) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes)) {
        const bool mapped = attributes.map_state == IsViewable;
        if ((mapped || !mapped_only) && window_title(display, window) == title &&
            (pid == 0 || window_pid(display, window) == pid))
            return X11Window{window, title,
                             QRect(attributes.x, attributes.y, attributes.width, attributes.height), mapped};
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return std::nullopt;
    std::optional<X11Window> found;
    for (unsigned int i = 0; i < count && !found; ++i)
        found = search(display, children[i], title, pid, mapped_only);
    if (children)
        XFree(children);
    return found;
}

} // namespace

std::optional<X11Window> find_window(const QString& title, qint64 pid, bool mapped_only) {
    XSetErrorHandler(ignore_x_errors);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return std::nullopt;
    return search(display.get(), DefaultRootWindow(display.get()), title, pid, mapped_only);
}

std::optional<X11Window> wait_for_window(const QString& title, qint64 pid, int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeout_ms) {
        if (auto window = find_window(title, pid))
            return window;
        QThread::msleep(50);
    }
    return std::nullopt;
}

bool has_icon(unsigned long window_id) {
    XSetErrorHandler(ignore_x_errors);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
    const bool found = XGetWindowProperty(display.get(), window_id, icon, 0, 4, False, AnyPropertyType, &type,
                                          &format, &count, &after, &data) == Success &&
                       data && count > 0;
    if (data)
        XFree(data);
    return found;
}

bool request_close(unsigned long window_id) {
    XSetErrorHandler(ignore_x_errors);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_id;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display.get(), window_id, False, NoEventMask, &event);
    XFlush(display.get());
    return sent != 0;
}

WmState wm_state(unsigned long window_id) {
    XSetErrorHandler(ignore_x_errors);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return WmState::Missing;
    const Atom wm_state_atom = XInternAtom(display.get(), "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    WmState state = WmState::Missing;
    if (XGetWindowProperty(display.get(), window_id, wm_state_atom, 0, 2, False, wm_state_atom, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        if (format == 32 && count >= 1) {
            switch (*reinterpret_cast<long*>(data)) {
            case WithdrawnState:
                state = WmState::Withdrawn;
                break;
            case NormalState:
                state = WmState::Shown;
                break;
            case IconicState:
                state = WmState::Iconic;
                break;
            default:
                break;
            }
        }
        XFree(data);
    }
    return state;
}

bool has_net_wm_state(unsigned long window_id, const char* state) {
    XSetErrorHandler(ignore_x_errors);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return false;
    const Atom wanted = XInternAtom(display.get(), state, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display.get(), window_id, XInternAtom(display.get(), "_NET_WM_STATE", False), 0,
                           64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long i = 0; i < count && format == 32; ++i)
            found = found || atoms[i] == wanted;
        XFree(data);
    }
    return found;
}

std::optional<QRect> screen_geometry(unsigned long window_id) {
    XSetErrorHandler(ignore_x_errors);
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return std::nullopt;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display.get(), window_id, &attributes))
        return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display.get(), window_id, DefaultRootWindow(display.get()), 0, 0, &x, &y,
                               &child))
        return std::nullopt;
    return QRect(x, y, attributes.width, attributes.height);
}

} // namespace vantri::test

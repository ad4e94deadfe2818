// vantri-test-key-client: a small X client of the tests. It stands for "another program": it shows
// a window that can take the keyboard focus and prints, one line each, every key event and focus
// change that window receives; or it takes a key combination with a passive grab first, as a
// program holding a global hotkey would. It ends when its standard input closes.
//
//   vantri-test-key-client --title T           window "T"; prints "window <id>" once mapped, then
//                                              "focus in", "focus out", "press <keysym> <state>",
//                                              "release <keysym> <state>"
//   vantri-test-key-client --grab V,...        grabs Ctrl+Tab on the root window in the lock variants
//                                              named (none, caps, num, both); prints "grab <V> ok" or
//                                              "grab <V> failed" for each, then "grabs done", and
//                                              "grabbed press <keysym>" for each grabbed key event

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<unsigned long> g_failed_serials;

int record_error(Display*, XErrorEvent* error) {
    g_failed_serials.push_back(error->serial);
    return 0;
}

unsigned int num_lock_mask(Display* display) {
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    unsigned int mask = 0;
    XModifierKeymap* map = XGetModifierMapping(display);
    for (int modifier = 0; modifier < 8; ++modifier)
        for (int i = 0; i < map->max_keypermod; ++i)
            if (num_lock != 0 && map->modifiermap[modifier * map->max_keypermod + i] == num_lock)
                mask |= 1u << modifier;
    XFreeModifiermap(map);
    return mask;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string keysym_name(Display* display, unsigned int keycode) {
    const KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(keycode), 0, 0);
    const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
    return name ? name : "NoSymbol";
}

bool grab_ctrl_tab(Display* display, const std::string& variants) {
    const unsigned int num = num_lock_mask(display);
    const KeyCode tab = XKeysymToKeycode(display, XK_Tab);
    const Window root = DefaultRootWindow(display);
    struct Variant {
        std::string name;
        unsigned int mask;
        unsigned long serial;
    };
    std::vector<Variant> wanted;
    const std::pair<const char*, unsigned int> all[] = {
        {"none", 0}, {"caps", LockMask}, {"num", num}, {"both", num | LockMask}};
    for (const auto& [name, mask] : all)
        if (variants == "all" ||
            ("," + variants + ",").find(std::string(",") + name + ",") != std::string::npos)
            wanted.push_back({name, mask, 0});
    XErrorHandler previous = XSetErrorHandler(record_error);
    for (Variant& variant : wanted) {
        variant.serial = NextRequest(display);
        XGrabKey(display, tab, ControlMask | variant.mask, root, True, GrabModeAsync, GrabModeAsync);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    for (const Variant& variant : wanted) {
        bool failed = false;
        for (const unsigned long serial : g_failed_serials)
            failed = failed || serial == variant.serial;
        say("grab " + variant.name + (failed ? " failed" : " ok"));
    }
    say("grabs done");
    return true;
}

Window make_window(Display* display, const std::string& title) {
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 700, 100, 300, 120, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, window, title.c_str());
    const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, window, net_wm_name, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    const long pid = getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(display, window, &hints);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
    XMapWindow(display, window);
    return window;
}

} // namespace

int main(int argc, char** argv) {
    std::string title, grab;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--title") == 0)
            title = argv[i + 1];
        else if (std::strcmp(argv[i], "--grab") == 0)
            grab = argv[i + 1];
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("vantri-test-key-client: cannot open the display\n", stderr);
        return 1;
    }
    if (!grab.empty())
        grab_ctrl_tab(display, grab);
    Window window = 0;
    if (!title.empty())
        window = make_window(display, title);
    XFlush(display);

    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type) {
            case MapNotify:
                if (event.xmap.window == window)
                    say("window " + std::to_string(window));
                break;
            case FocusIn:
                if (event.xfocus.window == window)
                    say("focus in");
                break;
            case FocusOut:
                if (event.xfocus.window == window)
                    say("focus out");
                break;
            case KeyPress:
            case KeyRelease: {
                const std::string what = event.type == KeyPress ? "press " : "release ";
                const std::string key = keysym_name(display, event.xkey.keycode);
                if (event.xkey.window == window) {
                    char state[16];
                    std::snprintf(state, sizeof state, "%x", event.xkey.state);
                    say(what + key + " " + state);
                } else {
                    say("grabbed " + what + key);
                }
                break;
            }
            default:
                break;
            }
        }
        waits[0].revents = waits[1].revents = 0;
        if (poll(waits, 2, -1) < 0)
            continue;
        if (waits[1].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
        if (waits[0].revents & (POLLERR | POLLHUP))
            break;
    }
    XCloseDisplay(display);
    return 0;
}

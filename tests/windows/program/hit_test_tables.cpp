// First: <windows.h> defines WM_NCHITTEST and HTTRANSPARENT as macros, which would take the place
// of the constants of the same names declared here.
#include "ui/click_through.h"

#include <windows.h>
#include <windowsx.h>

#include "platform/window_messages/native_message_win.h"
#include "tests/windows/program/windows_test.h"

#include <string_view>

// The overlay's click-through with the system's own messages: a MSG read back through the Windows
// reader, its point mapped into the window, and the hit-test decision.

using namespace vantri::wintest;
using namespace vantri::platform::windows_messages;
using vantri::ui::click_through_answer;
using vantri::ui::HitTestAnswer;

namespace {

constexpr int LABEL_BOTTOM = 27; // a label 24 pixels high at y = 4 in the display area
constexpr int WINDOW_LEFT = 200, WINDOW_TOP = 120, WINDOW_WIDTH = 420, WINDOW_HEIGHT = 180;
constexpr wchar_t WINDOW_CLASS[] = L"VantriTestHitTestWindow";
constexpr std::string_view EVENT_TYPES[] = {"windows_generic_MSG", "windows_dispatcher_MSG"};
constexpr HitTestAnswer TRANSPARENT_SPOT{true, -1};
constexpr HitTestAnswer STANDARD{false, 0};

std::string text_of(const HitTestAnswer& answer) {
    return answer.handled ? "handled with " + std::to_string(answer.result) : "left to the standard handling";
}

void compare_answers(Row& row, const HitTestAnswer& got, const HitTestAnswer& expected,
                     const std::string& what) {
    if (!(got == expected))
        row.fail(what + ": got " + text_of(got) + ", expected " + text_of(expected));
}

// The overlay's answer to a native event: read as a MSG, its point mapped into the window's own
// coordinates by origin (Qt's mapFromGlobal; the test's screen has a ratio of 1), then decided.
HitTestAnswer overlay_answer(std::string_view event_type, const void* message, POINT window_origin,
                             bool minimized) {
    const auto native = read_msg(event_type, message);
    if (!native)
        return STANDARD;
    const POINT global = to_global_coordinates(native->point, POINT{0, 0}, 1.0);
    return click_through_answer(native->message, {global.x - window_origin.x, global.y - window_origin.y},
                                LABEL_BOTTOM, minimized);
}

// A hit test as the system sends it: the screen point in lParam; pt as Qt fills it in for a
// non-client message.
MSG hit_test_message(HWND window, UINT message, POINT screen) {
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = 0;
    msg.lParam = MAKELPARAM(screen.x, screen.y);
    msg.time = GetTickCount();
    msg.pt = screen;
    return msg;
}

struct HitRow {
    const char* description;
    UINT message;
    int x, y; // in the window's coordinates
    bool minimized;
    HitTestAnswer answer;
};

// The decision's table, as on Linux.
const HitRow HIT_ROWS[] = {
    {"y at the label's bottom", WM_NCHITTEST, 10, LABEL_BOTTOM, true, TRANSPARENT_SPOT},
    {"one pixel lower", WM_NCHITTEST, 10, LABEL_BOTTOM + 1, true, STANDARD},
    {"top edge", WM_NCHITTEST, 10, 0, true, TRANSPARENT_SPOT},
    {"above the window", WM_NCHITTEST, 10, -40, true, TRANSPARENT_SPOT},
    {"far down", WM_NCHITTEST, 10, 179, true, STANDARD},
    {"x left of the window", WM_NCHITTEST, -500, LABEL_BOTTOM, true, TRANSPARENT_SPOT},
    {"x right of the window", WM_NCHITTEST, 5000, 3, true, TRANSPARENT_SPOT},
    {"x far off, y lower", WM_NCHITTEST, -500, LABEL_BOTTOM + 1, true, STANDARD},
    {"not minimized", WM_NCHITTEST, 10, 5, false, STANDARD},
    {"not minimized, at the bottom", WM_NCHITTEST, 10, LABEL_BOTTOM, false, STANDARD},
    {"another message", WM_NCPAINT, 10, 5, true, STANDARD},
    {"mouse move", WM_MOUSEMOVE, 10, 5, true, STANDARD},
    {"no message", WM_NULL, 10, 5, true, STANDARD},
    {"another message, not minimized", WM_NCHITTEST + 1, 10, 5, false, STANDARD},
};

// The window of the real hit tests: its procedure answers WM_NCHITTEST as the overlay does, with the
// MSG Qt would hand over and the system's own mapping into the window; the rest goes to
// DefWindowProc.
bool window_minimized = false;

LRESULT CALLBACK hit_test_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCHITTEST) {
        const MSG msg = hit_test_message(window, message, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        POINT origin{0, 0};
        ClientToScreen(window, &origin);
        const HitTestAnswer answer = overlay_answer(EVENT_TYPES[0], &msg, origin, window_minimized);
        if (answer.handled)
            return answer.result;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace

// MSG values of every kind, built here and read back through the Windows reader.
VANTRI_WINDOWS_TABLE(hit_test) {
    const POINT origin{WINDOW_LEFT, WINDOW_TOP};
    for (const HitRow& data : HIT_ROWS) {
        table.row(data.description, [&](Row& row) {
            const POINT screen{origin.x + data.x, origin.y + data.y};
            const MSG msg = hit_test_message(nullptr, data.message, screen);
            for (const std::string_view type : EVENT_TYPES)
                compare_answers(row, overlay_answer(type, &msg, origin, data.minimized), data.answer,
                                "the answer to a " + std::string(type));
        });
    }

    table.row("the reader gives the message and pt as they are", [&](Row& row) {
        const POINT points[] = {{0, 0}, {-1, -1}, {-32000, -32000}, {7680, 4320}, {-3840, 2160}};
        for (const POINT point : points) {
            MSG msg = hit_test_message(nullptr, WM_NCHITTEST, point);
            msg.lParam = 0; // pt is what counts
            const auto read = read_msg(EVENT_TYPES[1], &msg);
            row.check(read.has_value(), "read");
            if (!read)
                continue;
            row.compare(read->message, UINT{WM_NCHITTEST}, "message");
            row.compare(read->point.x, point.x, "x");
            row.compare(read->point.y, point.y, "y");
        }
    });
    table.row("another kind of native event is no MSG", [&](Row& row) {
        const MSG msg = hit_test_message(nullptr, WM_NCHITTEST, POINT{WINDOW_LEFT, WINDOW_TOP});
        for (const char* type : {"xcb_generic_event_t", "windows_MSG", "", "windows_generic_MSG "})
            row.check(!read_msg(type, &msg), "read as a MSG: " + printable(type));
        compare_answers(row,
                        overlay_answer("xcb_generic_event_t", &msg, POINT{WINDOW_LEFT, WINDOW_TOP}, true),
                        STANDARD, "the answer");
    });
    table.row("no message is no MSG", [&](Row& row) {
        for (const std::string_view type : EVENT_TYPES)
            row.check(!read_msg(type, nullptr), "read: " + std::string(type));
    });

    // A screen's pixels into Qt's global coordinates: its top-left corner stays, the rest is scaled
    // down by its device pixel ratio, to the nearest pixel, halves away from zero.
    struct ScaleRow {
        const char* description;
        POINT pixels, origin;
        double ratio;
        POINT global;
    };
    const ScaleRow scale_rows[] = {
        {"a ratio of 1", {301, -7}, {0, 0}, 1.0, {301, -7}},
        {"150 %", {300, 151}, {0, 0}, 1.5, {200, 101}},
        {"200 %, a screen to the right", {1920 + 401, 99}, {1920, 0}, 2.0, {1920 + 201, 50}},
        {"125 %, left of and above the screen's corner", {-5, -3}, {0, 0}, 1.25, {-4, -2}},
        {"a half below the corner goes away from it", {-1, 3}, {0, 0}, 2.0, {-1, 2}},
        {"a screen with a corner of its own",
         {-1920 + 30, 1080 + 45},
         {-1920, 1080},
         1.5,
         {-1920 + 20, 1080 + 30}},
        {"no ratio that makes sense", {301, -7}, {100, 100}, 0.0, {301, -7}},
        {"a negative ratio", {301, -7}, {100, 100}, -2.0, {301, -7}},
    };
    for (const ScaleRow& data : scale_rows) {
        table.row(std::string("scaled: ") + data.description, [&](Row& row) {
            const POINT global = to_global_coordinates(data.pixels, data.origin, data.ratio);
            row.compare(global.x, data.global.x, "x");
            row.compare(global.y, data.global.y, "y");
        });
    }
}

// Real hit tests, sent by the system's SendMessageW to a real window placed on the screen: the band
// is transparent while minimized, and everything else gets the system's own answer.
VANTRI_WINDOWS_TABLE(hit_test_through_a_window) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &hit_test_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = WINDOW_CLASS;
    RegisterClassW(&window_class);
    const HWND window =
        CreateWindowExW(0, WINDOW_CLASS, L"Vantri hit test", WS_POPUP, WINDOW_LEFT, WINDOW_TOP, WINDOW_WIDTH,
                        WINDOW_HEIGHT, nullptr, nullptr, instance, nullptr);
    table.row("the window is where it was placed", [&](Row& row) {
        RECT rect{};
        row.check(window && GetWindowRect(window, &rect), "the window was made");
        row.compare(rect.left, LONG{WINDOW_LEFT}, "left");
        row.compare(rect.top, LONG{WINDOW_TOP}, "top");
    });
    const auto ask = [&](POINT screen, bool minimized) {
        window_minimized = minimized;
        return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
    };
    for (const HitRow& data : HIT_ROWS) {
        if (data.message != WM_NCHITTEST)
            continue;
        table.row(data.description, [&](Row& row) {
            const POINT screen{WINDOW_LEFT + data.x, WINDOW_TOP + data.y};
            const LRESULT answer = ask(screen, data.minimized);
            // The standard answer is the system's, for the same point.
            const LRESULT standard = DefWindowProcW(window, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y));
            row.compare(answer, data.answer.handled ? LRESULT{HTTRANSPARENT} : standard, "the answer");
            const bool inside = data.x >= 0 && data.x < WINDOW_WIDTH && data.y >= 0 && data.y < WINDOW_HEIGHT;
            if (!data.answer.handled)
                row.compare(standard, inside ? LRESULT{HTCLIENT} : LRESULT{HTNOWHERE}, "the system's answer");
        });
    }
    table.row("every row of the band, and none below it, while minimized", [&](Row& row) {
        for (int y = -3; y < WINDOW_HEIGHT; ++y) {
            const LRESULT answer = ask(POINT{WINDOW_LEFT + WINDOW_WIDTH / 2, WINDOW_TOP + y}, true);
            const LRESULT expected = y <= LABEL_BOTTOM ? HTTRANSPARENT : HTCLIENT;
            if (answer != expected)
                row.fail("y " + std::to_string(y) + ": got " + std::to_string(answer) + ", expected " +
                         std::to_string(expected));
        }
    });
    window_minimized = false;
    if (window)
        DestroyWindow(window);
    UnregisterClassW(WINDOW_CLASS, instance);
}

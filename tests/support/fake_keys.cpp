#include "fake_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vantri::test {

FakeKeys::FakeKeys() : display_(XOpenDisplay(nullptr)) {}

FakeKeys::~FakeKeys() {
    if (display_)
        XCloseDisplay(display_);
}

bool FakeKeys::key(const QString& keysym, bool down) {
    if (!display_)
        return false;
    const KeySym sym = XStringToKeysym(keysym.toLatin1().constData());
    const KeyCode code = sym != NoSymbol ? XKeysymToKeycode(display_, sym) : 0;
    if (code == 0)
        return false;
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    return true;
}

bool FakeKeys::press(const QString& keysym) {
    const bool sent = key(keysym, true);
    if (sent)
        XSync(display_, False);
    return sent;
}

bool FakeKeys::release(const QString& keysym) {
    const bool sent = key(keysym, false);
    if (sent)
        XSync(display_, False);
    return sent;
}

bool FakeKeys::send(const QString& steps) {
    for (const QString& step : steps.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (!key(step.mid(1), step.startsWith(QLatin1Char('+'))))
            return false;
    if (display_)
        XSync(display_, False);
    return display_ != nullptr;
}

} // namespace vantri::test

#pragma once

#include <QString>
#include <QStringList>

struct _XDisplay;

// Real key events sent to the X server ($DISPLAY) through XTEST, as xdotool sends them, but one by
// one and exactly as written: a press of a key that is already down (the keyboard's repeat) is sent
// as such, and nothing is added (xdotool sends an extra release after each modifier).
namespace vantri::test {

class FakeKeys {
public:
    FakeKeys();
    ~FakeKeys();
    FakeKeys(const FakeKeys&) = delete;
    FakeKeys& operator=(const FakeKeys&) = delete;

    bool ready() const { return display_ != nullptr; }
    // Keys by their X keysym names ("Control_L", "Tab", "a"); false for a name the keyboard lacks.
    bool press(const QString& keysym);
    bool release(const QString& keysym);
    // Steps written as "+Control_L +Tab -Tab -Control_L" (+ press, - release), sent in order; the
    // server has taken all of them when it returns.
    bool send(const QString& steps);

private:
    bool key(const QString& keysym, bool down);

    _XDisplay* display_ = nullptr;
};

} // namespace vantri::test

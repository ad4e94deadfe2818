#pragma once

#include <QString>
#include <QStringList>

// Input as a user gives it, through xdotool on the suite's display ($DISPLAY).
namespace vantri::test {

// Runs xdotool with these arguments; false when it fails, with what it printed in error when one
// is given.
bool xdotool(const QStringList& arguments, QString* error = nullptr);
// A click of the left button at (x, y) inside the window.
bool click(unsigned long window, int x, int y);

} // namespace vantri::test

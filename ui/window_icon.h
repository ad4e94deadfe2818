#pragma once

#include <QIcon>
#include <QString>

namespace vantri::ui {

// The window icon from an image file of several sizes (the program's .ico). Each size is decoded
// from the file when a window asks for it and is not kept: the sizes are wanted only while a
// window is created, and held all at once they would take some 350 KiB for the program's life.
// A null icon when the file is missing or cannot be read.
QIcon window_icon(const QString& path);

} // namespace vantri::ui

// The program's picture (one SVG, built in as a resource) as the tray icon and as the about
// window's image, rendered by Qt SVG itself so that no image plug-in needs to be installed.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>

namespace tal::host {

// The icon at the sizes panels ask for (16 to 64 pixels).
QIcon ProgramIcon();
// The same with a round amber mark in its lower right corner: a card is being read.
QIcon ReadingIcon();
// The picture, as large as fits `bounds` with its proportions kept.
QPixmap ProgramPicture(QSize bounds);

} // namespace tal::host

// Whether this process can reach a display server, asked before Qt is: Qt's GUI application
// ends the process when the display it is told of cannot be opened (a stale DISPLAY in an SSH
// session, a Wayland socket that went), where the program should run headless instead.
#pragma once

#include <string>

namespace tal::host {

// The Wayland compositor named by WAYLAND_DISPLAY (a socket under XDG_RUNTIME_DIR, or a path),
// else the X server named by DISPLAY; Qt's offscreen platform needs neither. Empty when one answered; else why none did.
std::string ProbeDisplay();

} // namespace tal::host

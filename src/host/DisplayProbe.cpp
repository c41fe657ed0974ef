/*
 * Tries a real connection to each display server the environment names, Wayland first, then X11,
 * and drops it at once. ProbeDisplay stops at the first that answers and returns an empty string;
 * otherwise it builds the reason from the values it read.
 */
#include "host/DisplayProbe.h"

#include "core/FileDescriptor.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace tal::host {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

bool WaylandAnswers(const std::string& display) {
    std::string path = display;
    // display must not be empty, since front() is read; ProbeDisplay checks that first. A bare
    // name such as wayland-0 is looked up under XDG_RUNTIME_DIR.
    if (path.front() != '/') {
        path = Environment("XDG_RUNTIME_DIR") + "/" + display;
    }
    sockaddr_un address{};
    // The path must fit with its terminating zero, which the copy below includes.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const core::TFileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return socket &&
           ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

bool X11Answers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even on failure, so the error is asked of it and it
    // is disconnected either way.
    const bool answered = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answered;
}

} // namespace

std::string ProbeDisplay() {
    // Qt's platforms that draw into memory need no server.
    const std::string platform = Environment("QT_QPA_PLATFORM");
    if (platform == "offscreen" || platform == "minimal") {
        return {};
    }
    const std::string wayland = Environment("WAYLAND_DISPLAY");
    if (!wayland.empty() && WaylandAnswers(wayland)) {
        return {};
    }
    const std::string x11 = Environment("DISPLAY");
    if (!x11.empty() && X11Answers(x11)) {
        return {};
    }
    if (wayland.empty() && x11.empty()) {
        return "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)";
    }
    return "the display does not answer (WAYLAND_DISPLAY=" + wayland + ", DISPLAY=" + x11 + ")";
}

} // namespace tal::host

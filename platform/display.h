// Whether a window system's server takes a connection, tried the way the
// window toolkit's client will connect, so that a program can refuse with a
// line of its own instead of the toolkit's abort. Linked only into programs
// that show a window.
#pragma once

#include <string>

namespace zarn {

// True where the platform has one window system, always there for a
// desktop program (Windows); the probes below are then not needed.
bool HasNativeWindowSystem();

// Connects to the X server `display` names (authorisation included, from
// XAUTHORITY or ~/.Xauthority as every X client reads it) and disconnects.
// False with `problem` set when the connection fails or takes longer than
// `timeoutMs` (a remote host that does not answer).
bool ProbeX11Display(const std::string& display, int timeoutMs, std::string& problem);

// Connects to the Wayland compositor's socket `name` (a path, or a name in
// XDG_RUNTIME_DIR) and disconnects; false with `problem` set.
bool ProbeWaylandDisplay(const std::string& name, std::string& problem);

}  // namespace zarn

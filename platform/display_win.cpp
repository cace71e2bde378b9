#include "platform/display.h"

namespace zarn {

bool HasNativeWindowSystem() { return true; }

// Windows has one window system, always there for a desktop program.
bool ProbeX11Display(const std::string& display, int timeoutMs, std::string& problem) {
    (void)timeoutMs;
    problem = "X display \"" + display + "\": there is no X on this platform";
    return false;
}

bool ProbeWaylandDisplay(const std::string& name, std::string& problem) {
    problem = "Wayland display \"" + name + "\": there is no Wayland on this platform";
    return false;
}

}  // namespace zarn

/*
 * Picks, before Qt starts, the window system plugin to ask for by testing the display servers that
 * the environment names. A native window system needs no test. A QT_QPA_PLATFORM list is otherwise
 * followed entry by entry, and only its X11 and Wayland entries are tested. Without that variable,
 * X11 from DISPLAY is tried first and Wayland from WAYLAND_DISPLAY second. Each test writes its
 * failure into `problem`, and NoDisplayMessage wraps that text in the single line printed instead
 * of the window.
 */
#include "ui/windowsystem.h"

#include <cstdlib>

#include "platform/display.h"

namespace zarn {

namespace {

// The longest wait for a display server that does not answer.
constexpr int kDisplayTimeoutMs = 10000;

// An unset variable reads as empty, so every caller treats unset and empty alike.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// An empty DISPLAY fails without contacting any server; otherwise the connection attempt waits at
// most kDisplayTimeoutMs.
bool ProbeX11(std::string& problem) {
    const std::string display = Environment("DISPLAY");
    if (display.empty()) {
        problem = "DISPLAY is unset";
        return false;
    }
    return ProbeX11Display(display, kDisplayTimeoutMs, problem);
}

bool ProbeWayland(std::string& problem) {
    const std::string name = Environment("WAYLAND_DISPLAY");
    if (name.empty()) {
        problem = "WAYLAND_DISPLAY is unset";
        return false;
    }
    return ProbeWaylandDisplay(name, problem);
}

}  // namespace

std::string NoDisplayMessage(const std::string& problem) {
    return "ZARNExportUtility: no display to show the window on (" + problem +
           "); export without a window with zarn-export, or run QT_QPA_PLATFORM=offscreen ZARNExportUtility with "
           "your options and -export -exit";
}

bool ChooseWindowSystem(std::string& platform, std::string& problem) {
    platform.clear();
    if (HasNativeWindowSystem()) return true;
    const std::string requested = Environment("QT_QPA_PLATFORM");
    if (!requested.empty()) {
        // Qt tries the names of the list in turn ("wayland;xcb"); those that
        // need no server (offscreen, vnc, ...) always start.
        size_t begin = 0;
        // "wayland;xcb" yields "wayland" (0..7), then "xcb" (8..11); begin becomes 12 and the loop
        // ends. An empty entry, as after a trailing ';', is skipped.
        while (begin <= requested.size()) {
            size_t end = requested.find(';', begin);
            if (end == std::string::npos) end = requested.size();
            const std::string entry = requested.substr(begin, end - begin);
            // Arguments after ':' are dropped, so "xcb:foo" is tested as "xcb"; any name starting
            // with "wayland" counts as Wayland.
            const std::string name = entry.substr(0, entry.find(':'));
            if (name == "xcb") {
                if (ProbeX11(problem)) return true;
            } else if (name.rfind("wayland", 0) == 0) {
                if (ProbeWayland(problem)) return true;
            } else if (!name.empty()) {
                return true;
            }
            begin = end + 1;
        }
        // Every entry was tested and failed; `problem` holds the failure of the last one tested.
        return false;
    }
    if (Environment("DISPLAY").empty() && Environment("WAYLAND_DISPLAY").empty()) {
        problem = "DISPLAY and WAYLAND_DISPLAY are unset";
        return false;
    }
    // X first, as Qt's own default; a Wayland session without X then
    // starts on Wayland instead of aborting.
    std::string x11Problem;
    // X11's failure is kept apart so that it can be joined to Wayland's when both fail.
    if (!Environment("DISPLAY").empty() && ProbeX11(x11Problem)) {
        platform = "xcb";
        return true;
    }
    if (!Environment("WAYLAND_DISPLAY").empty()) {
        if (ProbeWayland(problem)) {
            platform = "wayland";
            return true;
        }
        // Both failures reach the message, X11's first, separated by "; ".
        if (!x11Problem.empty()) problem = x11Problem + "; " + problem;
        return false;
    }
    // Only DISPLAY was set, and its test failed.
    problem = x11Problem;
    return false;
}

}  // namespace zarn

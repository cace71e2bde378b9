// Before Qt starts: the window system it is to start on, so that a display
// that takes no connection ends the program with one line instead of Qt's
// abort. Linked into the dialog's executable only.
#pragma once

#include <string>

namespace zarn {

// The window system to start Qt on, checked by connecting to it as Qt's
// client will (X11: the display with its authorisation; Wayland: the
// compositor's socket), since Qt aborts with a core dump where it cannot
// connect. True with `platform` set to the plugin to ask Qt for (empty: Qt
// follows QT_QPA_PLATFORM); false with `problem` saying what failed.
bool ChooseWindowSystem(std::string& platform, std::string& problem);
// The one line printed instead of the window when there is no display.
std::string NoDisplayMessage(const std::string& problem);

}  // namespace zarn

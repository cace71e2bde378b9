// A window's controls as plain rectangles, so that a layout can be checked
// from the widgets' own geometry instead of from pixels.
#pragma once

#include <string>
#include <vector>

#include <QRect>
#include <QSize>

class QWidget;

namespace zarn {

struct ControlBox {
    std::string name;
    int id = 0;
    bool frame = false;   // a group box around other controls
    bool hidden = false;  // hidden just now; warnings are hidden until needed
    QRect rect;           // in the window's coordinates
    QRect inside;         // a frame's room for the controls it frames
    int textWidth = 0;    // the width its text needs; 0 when it has none to show whole
    QRect indicator;      // a check box's or radio button's indicator as drawn; null for others
};

struct WindowBox {
    QRect screenArea;  // the screen's available area
    double pixelRatio = 1.0;
    QRect frame;  // the window with its frame, on the screen
    QSize size;
    QSize minimum;
    std::vector<ControlBox> controls;  // every child that carries a control id
};

WindowBox DescribeWindow(const QWidget* window);

// One line per item: "screen", "window", then "control" or "frame" lines,
// each a keyword followed by blank-separated fields.
std::string FormatWindow(const WindowBox& box);
bool ParseWindow(const std::string& text, WindowBox& box);

}  // namespace zarn

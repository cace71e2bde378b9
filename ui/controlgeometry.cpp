/*
 * Captures a window's layout as plain numbers and turns it into text and back. DescribeWindow
 * walks every child widget that carries a "controlId" property and belongs to the given window.
 * For each one it records the rectangle in window coordinates, a group box's contents area, the
 * width its text needs and a check or radio indicator, all moved into window coordinates.
 * FormatWindow writes one screen line, one window line and one line per control. ParseWindow reads
 * that text back into a fresh WindowBox and succeeds only when the screen line, the window line
 * and at least one control line were read.
 */
#include "ui/controlgeometry.h"

#include <sstream>

#include <QAbstractButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVariant>
#include <QWidget>

namespace zarn {

namespace {

// Gives the width in pixels the widget's text needs to show whole, or 0. Push buttons get the
// text's advance plus one button margin on each side, unframed labels and other buttons get their
// size hint, and every other widget gets 0.
int TextWidth(const QWidget* widget) {
    if (auto* button = qobject_cast<const QPushButton*>(widget)) {
        // A button's size hint has a style minimum beyond what its text needs.
        return button->fontMetrics().horizontalAdvance(button->text()) +
               2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
    }
    if (auto* label = qobject_cast<const QLabel*>(widget)) {
        // A framed label (the status line) shows what fits of a long text.
        return label->frameShape() == QFrame::NoFrame ? label->sizeHint().width() : 0;
    }
    // Check boxes and radio buttons arrive here, and their whole size hint counts.
    if (qobject_cast<const QAbstractButton*>(widget) != nullptr) return widget->sizeHint().width();
    return 0;
}

// Where the style draws a check box's or radio button's indicator, in the
// widget's own coordinates.
QRect IndicatorRect(const QWidget* widget) {
    // Only check boxes and radio buttons get an indicator; every other widget gets a null QRect,
    // which the callers read as none.
    const bool radio = qobject_cast<const QRadioButton*>(widget) != nullptr;
    if (!radio && qobject_cast<const QCheckBox*>(widget) == nullptr) return QRect();
    // The style computes the rectangle from an option filled with the widget's state, geometry and
    // text, the same inputs it uses when painting.
    QStyleOptionButton option;
    option.initFrom(widget);
    option.text = static_cast<const QAbstractButton*>(widget)->text();
    return widget->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator,
                                           &option, widget);
}

// Each of the four integers is preceded by a blank, so the rectangle can follow a keyword or
// another field directly.
void WriteRect(std::ostream& out, const QRect& r) {
    out << ' ' << r.x() << ' ' << r.y() << ' ' << r.width() << ' ' << r.height();
}

// On a failed read r keeps its old value, so a caller can probe for an optional trailing
// rectangle.
bool ReadRect(std::istream& in, QRect& r) {
    int x = 0, y = 0, w = 0, h = 0;
    if (!(in >> x >> y >> w >> h)) return false;
    r = QRect(x, y, w, h);
    return true;
}

}  // namespace

WindowBox DescribeWindow(const QWidget* window) {
    WindowBox box;
    // Without a screen, the area stays null and the ratio stays 1.0.
    if (QScreen* screen = window->screen()) {
        box.screenArea = screen->availableGeometry();
        box.pixelRatio = screen->devicePixelRatio();
    }
    box.frame = window->frameGeometry();
    box.size = window->size();
    box.minimum = window->minimumSize();
    // findChildren searches recursively, so controls nested in group boxes are found; the window()
    // test skips children of other top-level windows parented here.
    for (const QWidget* child : window->findChildren<QWidget*>()) {
        QVariant id = child->property("controlId");
        if (!id.isValid() || child->window() != window) continue;
        ControlBox control;
        control.name = child->objectName().toStdString();
        control.id = id.toInt();
        control.hidden = child->isHidden();
        // mapTo adds the offsets of every parent in between: a control at (10, 20) inside a group
        // box at (100, 50) gets its top-left at (110, 70).
        control.rect = QRect(child->mapTo(window, QPoint(0, 0)), child->size());
        if (auto* group = qobject_cast<const QGroupBox*>(child)) {
            control.frame = true;
            // contentsRect is in the group box's own coordinates; shifting it by the box's
            // top-left puts it in window coordinates, as the indicator is shifted below.
            control.inside = group->contentsRect().translated(control.rect.topLeft());
        }
        control.textWidth = TextWidth(child);
        const QRect indicator = IndicatorRect(child);
        if (!indicator.isNull()) control.indicator = indicator.translated(control.rect.topLeft());
        box.controls.push_back(control);
    }
    return box;
}

std::string FormatWindow(const WindowBox& box) {
    std::ostringstream out;
    out << "screen";
    WriteRect(out, box.screenArea);
    out << ' ' << box.pixelRatio << '\n';
    out << "window";
    WriteRect(out, box.frame);
    out << ' ' << box.size.width() << ' ' << box.size.height() << ' ' << box.minimum.width() << ' '
        << box.minimum.height() << '\n';
    for (const ControlBox& c : box.controls) {
        // An empty name is written as "-", so every line keeps the same blank-separated field
        // order.
        out << (c.frame ? "frame " : "control ") << (c.name.empty() ? "-" : c.name) << ' ' << c.id << ' '
            << (c.hidden ? 1 : 0);
        WriteRect(out, c.rect);
        // Only a frame line carries the inside rectangle, and it comes before the text width.
        if (c.frame) WriteRect(out, c.inside);
        out << ' ' << c.textWidth;
        // The indicator is written only when present; ParseWindow detects it by trying to read
        // four more numbers.
        if (!c.indicator.isNull()) WriteRect(out, c.indicator);
        out << '\n';
    }
    return out.str();
}

bool ParseWindow(const std::string& text, WindowBox& box) {
    // The box is reset first, so a failed parse never returns the caller's earlier contents mixed
    // in.
    box = WindowBox();
    std::istringstream lines(text);
    std::string line;
    bool screen = false;
    bool window = false;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string keyword;
        in >> keyword;
        if (keyword == "screen") {
            // A screen or window line with a missing or non-numeric field fails the whole parse at
            // once.
            screen = ReadRect(in, box.screenArea) && static_cast<bool>(in >> box.pixelRatio);
            if (!screen) return false;
        } else if (keyword == "window") {
            int w = 0, h = 0, mw = 0, mh = 0;
            window = ReadRect(in, box.frame) && static_cast<bool>(in >> w >> h >> mw >> mh);
            if (!window) return false;
            box.size = QSize(w, h);
            box.minimum = QSize(mw, mh);
        } else if (keyword == "control" || keyword == "frame") {
            ControlBox c;
            c.frame = keyword == "frame";
            int hidden = 0;
            if (!(in >> c.name >> c.id >> hidden) || !ReadRect(in, c.rect)) return false;
            if (c.frame && !ReadRect(in, c.inside)) return false;
            if (!(in >> c.textWidth)) return false;
            // Check boxes and radio buttons end with their indicator.
            QRect indicator;
            if (ReadRect(in, indicator)) c.indicator = indicator;
            c.hidden = hidden != 0;
            box.controls.push_back(c);
        } else if (!keyword.empty()) {
            return false;
        }
    }
    // A repeated screen or window line simply overwrites the earlier values.
    return screen && window && !box.controls.empty();
}

}  // namespace zarn

// Places a dialog template's controls, given in dialog units, on a window
// of any size: one column of fields takes the extra width, the device tree
// and the preview take the extra height, everything else keeps its place
// relative to them.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <vector>

class QWidget;

namespace zarn {

// A quarter of the font's average character width across and an eighth of
// its line height down, the units of the template's coordinates.
class DialogUnits {
public:
    explicit DialogUnits(const QFont& font);
    int X(int units) const;
    int Y(int units) const;
    QRect Rect(int x, int y, int w, int h) const { return QRect(X(x), Y(y), X(x + w) - X(x), Y(y + h) - Y(y)); }
    double BaseX() const { return baseX_; }
    double BaseY() const { return baseY_; }

private:
    double baseX_ = 6.0;
    double baseY_ = 13.0;
};

class TemplateLayout {
public:
    // What the extra width does to a control.
    enum class Across { Stays, Moves, Stretches };
    // What the extra height does to a control: the tree's share moves what
    // lies below the tree, the preview's share what lies below the preview.
    enum class Down { Stays, BelowTree, TreeHeight, PreviewHeight, BelowPreview };

    // `units` is the template's rectangle. A control with text is widened to
    // show the widest of `texts` (its own text when empty); labels aligned
    // right grow to the left.
    void Add(QWidget* widget, QRect units, Across across, Down down, QStringList texts = {});
    void SetTemplateSize(QSize units) { templateUnits_ = units; }

    // Converts the template for the widgets' current font; Apply and the
    // sizes below use the result.
    void Measure(const DialogUnits& du);
    // The template's own size, and the smallest size at which the fields,
    // the tree and the preview keep a usable size and nothing collides.
    QSize BaseSize() const { return base_; }
    QSize MinimumSize() const;
    void Apply(QSize size) const;

private:
    struct Placement {
        QWidget* widget;
        QRect units;
        Across across;
        Down down;
        QStringList texts;
        QRect pixels;  // at the template's size, after Measure
    };
    // Moves a control clear of a widened one to its left in the same row.
    void SeparateWidenedControls(int gap);
    // Lowers the contents of frames whose line the style draws lower than
    // `lineOffset`, the template's.
    void MakeRoomForTitles(int lineOffset);
    int MinimumExtraWidth() const;
    void SplitHeight(int extra, int& tree, int& preview) const;

    std::vector<Placement> placements_;
    QSize templateUnits_;
    QSize base_;
    int treeHeight_ = 0;
    int previewHeight_ = 0;
    int minTreeHeight_ = 0;
    int minPreviewHeight_ = 0;
    int gap_ = 0;
};

}  // namespace zarn

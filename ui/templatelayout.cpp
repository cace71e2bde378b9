#include "ui/templatelayout.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QWidget>

namespace zarn {

namespace {

// The smallest tree and preview, in dialog units: a few lines each.
constexpr int kMinTreeUnits = 48;
constexpr int kMinPreviewUnits = 48;
// The least room kept between controls and inside frames when shrinking.
constexpr int kGapUnits = 4;

// The width that shows `text` on `widget`, which keeps its own text.
int WidthFor(QWidget* widget, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        const QString own = label->text();
        label->setText(text);
        int width = label->sizeHint().width();
        label->setText(own);
        return width;
    }
    auto* button = static_cast<QAbstractButton*>(widget);
    const QString own = button->text();
    button->setText(text);
    int width = button->sizeHint().width();
    button->setText(own);
    return width;
}

bool ShowsText(QWidget* widget) {
    // Push buttons keep the template's size; group boxes are frames.
    return qobject_cast<QLabel*>(widget) != nullptr ||
           (qobject_cast<QAbstractButton*>(widget) != nullptr && qobject_cast<QPushButton*>(widget) == nullptr);
}

// The height of the indicator a check box or radio button draws; 0 for
// other controls.
int IndicatorHeight(QWidget* widget) {
    if (qobject_cast<QRadioButton*>(widget) != nullptr)
        return widget->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, nullptr, widget);
    if (qobject_cast<QCheckBox*>(widget) != nullptr)
        return widget->style()->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, widget);
    return 0;
}

bool RowsOverlap(const QRect& a, const QRect& b) { return a.top() <= b.bottom() && b.top() <= a.bottom(); }

}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
    QFontMetricsF metrics(font);
    const QString letters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    baseX_ = metrics.horizontalAdvance(letters) / letters.size();
    baseY_ = std::ceil(metrics.height());
}

int DialogUnits::X(int units) const { return static_cast<int>(std::lround(units * baseX_ / 4.0)); }
int DialogUnits::Y(int units) const { return static_cast<int>(std::lround(units * baseY_ / 8.0)); }

void TemplateLayout::Add(QWidget* widget, QRect units, Across across, Down down, QStringList texts) {
    placements_.push_back(Placement{widget, units, across, down, std::move(texts), QRect()});
}

void TemplateLayout::Measure(const DialogUnits& du) {
    base_ = QSize(du.X(templateUnits_.width()), du.Y(templateUnits_.height()));
    gap_ = du.X(kGapUnits);
    treeHeight_ = previewHeight_ = 0;
    for (Placement& p : placements_) {
        QRect r = du.Rect(p.units.x(), p.units.y(), p.units.width(), p.units.height());
        if (ShowsText(p.widget)) {
            QStringList texts = p.texts;
            if (texts.isEmpty()) {
                auto* label = qobject_cast<QLabel*>(p.widget);
                texts << (label ? label->text() : static_cast<QAbstractButton*>(p.widget)->text());
            }
            int width = r.width();
            for (const QString& text : texts) width = std::max(width, WidthFor(p.widget, text));
            auto* label = qobject_cast<QLabel*>(p.widget);
            if (label != nullptr && (label->alignment() & Qt::AlignRight)) {
                r.setLeft(r.right() + 1 - width);
            } else {
                r.setWidth(width);
            }
        }
        // A small font makes the template's row lower than the style's
        // check box or radio indicator: the row grows about its middle.
        const int indicator = IndicatorHeight(p.widget);
        if (r.height() < indicator) {
            const int grow = indicator - r.height();
            r.adjust(0, -(grow / 2), 0, grow - grow / 2);
        }
        p.pixels = r;
    }
    SeparateWidenedControls(du.X(2));
    MakeRoomForTitles(du.Y(4));
    for (const Placement& p : placements_) {
        // The tree is the smallest control that takes the tree's share (the
        // frame around it takes it too).
        const int height = p.pixels.height();
        if (p.down == Down::TreeHeight && (treeHeight_ == 0 || height < treeHeight_)) treeHeight_ = height;
        if (p.down == Down::PreviewHeight) previewHeight_ = height;
    }
    minTreeHeight_ = std::min(treeHeight_, du.Y(kMinTreeUnits));
    minPreviewHeight_ = std::min(previewHeight_, du.Y(kMinPreviewUnits));
}

void TemplateLayout::SeparateWidenedControls(int gap) {
    // Left to right, so that a control pushed along pushes the next one.
    std::vector<Placement*> order;
    for (Placement& p : placements_) {
        if (qobject_cast<QGroupBox*>(p.widget) == nullptr) order.push_back(&p);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const Placement* a, const Placement* b) { return a->pixels.left() < b->pixels.left(); });
    for (size_t j = 0; j < order.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            QRect& a = order[i]->pixels;
            QRect& b = order[j]->pixels;
            if (a.left() < b.left() && a.right() >= b.left() && RowsOverlap(a, b)) b.moveLeft(a.right() + 1 + gap);
        }
    }
}

void TemplateLayout::MakeRoomForTitles(int lineOffset) {
    // The style may draw a frame's title above its line instead of on it:
    // then what the frame holds, and everything below it, moves down.
    std::vector<Placement*> frames;
    for (Placement& p : placements_) {
        auto* group = qobject_cast<QGroupBox*>(p.widget);
        if (group != nullptr && !group->title().isEmpty()) frames.push_back(&p);
    }
    std::stable_sort(frames.begin(), frames.end(),
                     [](const Placement* a, const Placement* b) { return a->units.top() < b->units.top(); });
    for (Placement* frame : frames) {
        auto* group = static_cast<QGroupBox*>(frame->widget);
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.rect = QRect(QPoint(0, 0), frame->pixels.size());
        option.text = group->title();
        option.lineWidth = 1;
        option.textAlignment = group->alignment();
        option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
        // The template's line runs through the middle of its title, 4 units
        // down; the controls keep their distance from the line, which lies
        // just above the frame's contents.
        const QStyle* style = group->style();
        const int line = style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxContents, group).top() -
                         style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, group);
        const int extra = std::max(0, line - lineOffset);
        if (extra == 0) continue;
        for (Placement& p : placements_) {
            if (&p != frame && p.units.top() > frame->units.top()) p.pixels.translate(0, extra);
        }
        frame->pixels.setHeight(frame->pixels.height() + extra);
        base_.setHeight(base_.height() + extra);
    }
}

int TemplateLayout::MinimumExtraWidth() const {
    // Each pair of a control that stays and one that moves closer when the
    // window narrows limits the shrinking, as do stretched controls.
    int least = INT_MIN / 2;
    auto keep = [&least, this](int room) { least = std::max(least, -(room - std::min(gap_, room))); };
    for (const Placement& a : placements_) {
        const QRect& ra = a.pixels;
        const bool rightStays = a.across == Across::Stays;
        if (rightStays) keep(base_.width() - 1 - ra.right());
        if (a.across == Across::Stretches && qobject_cast<QGroupBox*>(a.widget) == nullptr) {
            keep(ra.width() - ra.width() / 2);
        }
        for (const Placement& b : placements_) {
            if (&a == &b) continue;
            const QRect& rb = b.pixels;
            if (a.across != Across::Stays && b.across == Across::Stays && ra.contains(rb)) {
                // A frame that narrows around a control that stays.
                keep(ra.right() - rb.right());
            } else if (rightStays && b.across == Across::Moves && RowsOverlap(ra, rb) && ra.right() < rb.left() &&
                       !rb.contains(ra)) {
                keep(rb.left() - ra.right() - 1);
            }
        }
    }
    return std::min(least, 0);
}

QSize TemplateLayout::MinimumSize() const {
    return QSize(base_.width() + MinimumExtraWidth(),
                 base_.height() - (treeHeight_ - minTreeHeight_) - (previewHeight_ - minPreviewHeight_));
}

void TemplateLayout::SplitHeight(int extra, int& tree, int& preview) const {
    const int both = std::max(treeHeight_ + previewHeight_, 1);
    tree = static_cast<int>(std::lround(static_cast<double>(extra) * treeHeight_ / both));
    tree = std::max(tree, minTreeHeight_ - treeHeight_);
    preview = extra - tree;
    if (preview < minPreviewHeight_ - previewHeight_) {
        preview = minPreviewHeight_ - previewHeight_;
        tree = std::max(extra - preview, minTreeHeight_ - treeHeight_);
    }
}

void TemplateLayout::Apply(QSize size) const {
    const int across = std::max(size.width() - base_.width(), MinimumExtraWidth());
    int tree = 0;
    int preview = 0;
    SplitHeight(size.height() - base_.height(), tree, preview);
    for (const Placement& p : placements_) {
        QRect r = p.pixels;
        if (p.across == Across::Moves) r.translate(across, 0);
        if (p.across == Across::Stretches) r.setWidth(r.width() + across);
        switch (p.down) {
            case Down::Stays:
                break;
            case Down::BelowTree:
                r.translate(0, tree);
                break;
            case Down::TreeHeight:
                r.setHeight(r.height() + tree);
                break;
            case Down::PreviewHeight:
                r.translate(0, tree);
                r.setHeight(r.height() + preview);
                break;
            case Down::BelowPreview:
                r.translate(0, tree + preview);
                break;
        }
        p.widget->setGeometry(r);
    }
}

}  // namespace zarn

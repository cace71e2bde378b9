// The window's layout, from the widgets' geometry: on the screens the
// state renderer lays it out for (two of them with the font shrunk to fit), and at other sizes the window can take,
// every control lies inside the window, clear of the others and of the
// frames' lines, and shows its whole text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <QTreeWidget>

#include "support/tempdir.h"
#include "ui/controlgeometry.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;

std::string Describe(const ControlBox& c) {
    std::ostringstream out;
    out << c.name << " (" << c.id << ") at " << c.rect.x() << "," << c.rect.y() << " " << c.rect.width() << "x"
        << c.rect.height();
    return out.str();
}

// Every way in which the layout fails, one text each.
std::vector<std::string> LayoutFaults(const WindowBox& box) {
    std::vector<std::string> faults;
    const QRect window(QPoint(0, 0), box.size);
    std::vector<const ControlBox*> shown;
    for (const ControlBox& c : box.controls) {
        // A frame that is never shown (the format buttons' group) frames nothing.
        if (!(c.frame && c.hidden)) shown.push_back(&c);
    }
    for (size_t i = 0; i < shown.size(); ++i) {
        const ControlBox& a = *shown[i];
        if (!window.contains(a.rect)) faults.push_back(Describe(a) + " leaves the window");
        // A row lower than the style's indicator cuts its top and bottom off.
        if (!a.indicator.isNull() && !a.rect.contains(a.indicator)) {
            faults.push_back(Describe(a) + " cuts its indicator, " + std::to_string(a.indicator.height()) + " high at " +
                             std::to_string(a.indicator.y()));
        }
        if (a.textWidth > a.rect.width()) {
            faults.push_back(Describe(a) + " cuts its text, which needs " + std::to_string(a.textWidth));
        }
        for (size_t j = 0; j < shown.size(); ++j) {
            const ControlBox& b = *shown[j];
            if (i == j || !a.rect.intersects(b.rect)) continue;
            if (a.frame) {
                // A frame around a frame is checked from the outer one.
                if (b.frame && b.rect.contains(a.rect)) continue;
                if (!a.inside.contains(b.rect)) faults.push_back(Describe(b) + " crosses the frame " + a.name);
            } else if (!b.frame && i < j) {
                faults.push_back(Describe(a) + " overlaps " + Describe(b));
            }
        }
    }
    return faults;
}

TEST(RenderedLayoutTest, EachScreenShowsEveryControlWholeAndApart) {
    test::TempDir dir;
    QProcess render;
    render.start(QStringLiteral(ZARN_RENDER_EXECUTABLE), {QString::fromStdString(dir.Path("renders"))});
    ASSERT_TRUE(render.waitForFinished(300000));
    ASSERT_EQ(render.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(render.exitCode(), 0) << render.readAllStandardError().toStdString();

    struct ScreenCase {
        const char* folder;
        QRect area;  // the screen's free area, in Qt's device-independent pixels
        double pixelRatio;
    };
    for (const ScreenCase& c : std::vector<ScreenCase>{{"1366x768", QRect(0, 0, 1366, 768), 1.0},
                                                        {"1920x1080", QRect(1366, 0, 1920, 1080), 1.0},
                                                        {"1920x1080-150", QRect(3286, 0, 1280, 720), 1.5},
                                                        // The font is shrunk to fit on these two.
                                                        {"1024x768", QRect(5206, 0, 1024, 768), 1.0},
                                                        {"1920x1080-200", QRect(6230, 0, 960, 540), 2.0}}) {
        SCOPED_TRACE(c.folder);
        std::ifstream file(dir.Path("renders") + "/" + c.folder + "/geometry.txt");
        std::stringstream text;
        text << file.rdbuf();
        WindowBox box;
        ASSERT_TRUE(ParseWindow(text.str(), box)) << text.str();
        EXPECT_EQ(box.screenArea, c.area);
        EXPECT_EQ(box.pixelRatio, c.pixelRatio);
        // Nine tenths of the free area at most, and wholly on the screen.
        EXPECT_LE(box.size.width(), c.area.width() * 9 / 10);
        EXPECT_LE(box.size.height(), c.area.height() * 9 / 10);
        EXPECT_TRUE(c.area.contains(box.frame));
        EXPECT_GE(box.controls.size(), 36u);
        int indicators = 0;
        for (const ControlBox& control : box.controls) indicators += control.indicator.isNull() ? 0 : 1;
        EXPECT_EQ(indicators, 7) << "four check boxes and three radio buttons";
        for (const std::string& fault : LayoutFaults(box)) ADD_FAILURE() << fault;
    }
}

TEST(LayoutTest, ExtraRoomGoesToTheFieldsTheTreeAndThePreview) {
    DialogHarness h;
    CZARNExportUtilityDlg& dlg = h.dlg();
    // A hidden window takes its new size only once shown.
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QSize start = dlg.size();
    auto rect = [&h](int id) { return h.Get<QWidget>(id)->geometry(); };
    const QRect field = rect(kDataFolderId);
    const QRect tree = rect(kDeviceTreeId);
    const QRect preview = rect(kPreviewWindowId);
    const QRect status = rect(kStatusId);
    const QRect warning = rect(kDataFolderWarningId);
    const QRect exportButton = rect(kExportId);

    dlg.resize(start + QSize(300, 200));
    EXPECT_EQ(rect(kDataFolderId).width(), field.width() + 300);
    EXPECT_EQ(rect(kDataFolderWarningId).left(), warning.left() + 300) << "the warning stays beside its field";
    EXPECT_EQ(rect(kExportId), exportButton.translated(0, rect(kDeviceTreeId).height() - tree.height()));
    EXPECT_GT(rect(kDeviceTreeId).height(), tree.height());
    EXPECT_GT(rect(kPreviewWindowId).height(), preview.height());
    EXPECT_EQ(rect(kDeviceTreeId).height() - tree.height() + rect(kPreviewWindowId).height() - preview.height(), 200);
    EXPECT_EQ(rect(kStatusId), status.translated(0, 200).adjusted(0, 0, 300, 0)) << "the status line stays last";

    // The window cannot be made smaller than where its controls still fit.
    for (QSize size : {dlg.minimumSize(), start + QSize(300, 200), QSize(dlg.minimumWidth(), start.height() + 97),
                       QSize(start.width() + 51, dlg.minimumHeight())}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        dlg.resize(size);
        ASSERT_EQ(dlg.size(), size);
        WindowBox box = DescribeWindow(&dlg);
        EXPECT_GE(box.controls.size(), 36u);
        for (const std::string& fault : LayoutFaults(box)) ADD_FAILURE() << fault;
    }
}

}  // namespace
}  // namespace zarn

// The preview window: how many lines it takes from the engine's list, the
// end marker at its limit, and its emptying onto the clipboard.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>

#include "support/tempdir.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;

// The window stops taking lines once its counted length reaches 2,000,000
// less 16,384 characters, and then shows this marker.
constexpr int64_t kStop = 1983616;
// The stop leaves 16,384 characters under the window's 2,000,000 limit. Past the stop the marker
// follows a blank line and ends with a line break, as the last test checks with "\n\n%1\n".
const QString kMarker = QStringLiteral("### MAXIMUM PREVIEW LIMIT REACHED ###");

// Builds count distinct lines, each its index and a colon padded with 'x' to length, so Lines(2,
// 5) gives "0:xxx" and "1:xxx". Calling it again with the same length rebuilds the same lines, so
// a test can compare the window against Lines(n, length).back().
std::deque<std::string> Lines(size_t count, size_t length) {
    std::deque<std::string> lines;
    for (size_t i = 0; i < count; ++i) {
        std::string line = std::to_string(i) + ":";
        line.resize(length, 'x');
        lines.push_back(line);
    }
    return lines;
}

// Each test gets a fresh dialog with the preview box ticked. OnPreviewLines is static, yet the
// tests read what it wrote back from this harness's window and length.
class PreviewTest : public ::testing::Test {
protected:
    PreviewTest() {
        preview_ = harness_.Get<QCheckBox>(kPreviewId);
        window_ = harness_.Get<QPlainTextEdit>(kPreviewWindowId);
        preview_->setChecked(true);
    }
    // Every shown line follows a line break, so the split's first element is empty and N lines
    // give N + 1 elements.
    QStringList WindowLines() const { return window_->toPlainText().split(QLatin1Char('\n')); }

    DialogHarness harness_;
    QCheckBox* preview_ = nullptr;
    QPlainTextEdit* window_ = nullptr;
};

TEST_F(PreviewTest, TakesAllLinesWhileBelowTheStopLength) {
    std::deque<std::string> lines = Lines(20000, 50);
    // The call takes lines from the front of the deque and returns true while the window accepts
    // more. Here 20,000 × 52 = 1,040,000 stays under kStop, so every line is taken.
    EXPECT_TRUE(CZARNExportUtilityDlg::OnPreviewLines(lines));
    EXPECT_TRUE(lines.empty());
    // Every line after a two-character line break.
    EXPECT_EQ(harness_.dlg().PreviewTextLength(), 20000 * 52);
    QStringList shown = WindowLines();
    ASSERT_EQ(shown.size(), 20001);
    EXPECT_EQ(shown.front(), "") << "the first line of the window is empty";
    EXPECT_EQ(shown.back().toStdString(), Lines(20000, 50).back());
    EXPECT_TRUE(preview_->isChecked());
    EXPECT_FALSE(window_->toPlainText().contains(kMarker));
}

TEST_F(PreviewTest, WritesTheMarkerOnceTheCountedLengthPassesTheStop) {
    std::deque<std::string> all = Lines(11000, 200);
    size_t shownLines = 0;
    int calls = 0;
    bool more = true;
    while (more && !all.empty()) {
        // The loop ends as soon as a call returns false, so every call must begin below the stop.
        ASSERT_LT(harness_.dlg().PreviewTextLength(), kStop) << "a call after the stop";
        std::deque<std::string> batch;
        for (int i = 0; i < 1000 && !all.empty(); ++i) {
            batch.push_back(all.front());
            all.pop_front();
        }
        size_t before = batch.size();
        more = CZARNExportUtilityDlg::OnPreviewLines(batch);
        // The lines a call took are the ones it removed from its batch.
        shownLines += before - batch.size();
        ++calls;
    }
    ASSERT_FALSE(more);
    EXPECT_FALSE(preview_->isChecked());
    // The last call counted the window's length and its own lines past the stop.
    EXPECT_GT(static_cast<int64_t>(shownLines) * 202, kStop);
    QStringList shown = WindowLines();
    // Four elements more than the lines shown: the leading empty element, the blank line, the
    // marker, and the empty element after the final break.
    ASSERT_EQ(static_cast<size_t>(shown.size()), shownLines + 4);
    EXPECT_EQ(shown[shown.size() - 4].toStdString(), Lines(shownLines, 200).back());
    EXPECT_EQ(shown[shown.size() - 3], "");
    EXPECT_EQ(shown[shown.size() - 2], kMarker);
    EXPECT_EQ(shown.back(), "");
    EXPECT_EQ(window_->toPlainText().count(kMarker), 1);
}

TEST_F(PreviewTest, ExactlyAtTheStopTheNextCallWritesOnlyTheMarker) {
    // 123,976 lines of 16 characters count exactly 1,983,616.
    std::deque<std::string> lines = Lines(123976 + 4, 16);
    EXPECT_TRUE(CZARNExportUtilityDlg::OnPreviewLines(lines));
    // The counted length reaches kStop exactly at 123,976 lines, so the last four stay in the
    // deque while the call still returns true.
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_FALSE(window_->toPlainText().contains(kMarker));
    EXPECT_TRUE(preview_->isChecked());
    // The uncounted line breaks carry the text past the window's limit: the
    // window keeps the newest lines within it.
    EXPECT_LE(harness_.dlg().PreviewTextLength(), 2000000);
    EXPECT_TRUE(window_->toPlainText().endsWith(QString::fromStdString("\n" + Lines(123976, 16).back())));

    // The length already stands at the stop, so this call writes only the marker, unticks the
    // preview box and returns false.
    EXPECT_FALSE(CZARNExportUtilityDlg::OnPreviewLines(lines));
    EXPECT_EQ(lines.size(), 4u) << "no line is taken after the stop";
    EXPECT_TRUE(window_->toPlainText().endsWith(QStringLiteral("\n\n%1\n").arg(kMarker)));
    EXPECT_LE(harness_.dlg().PreviewTextLength(), 2000000);
    EXPECT_FALSE(preview_->isChecked());
}

TEST(PreviewSwitchTest, TurningItOnEmptiesTheWindowOntoTheClipboard) {
    test::TempDir dir;
    test::AddDevice(dir.Path("data"), "Firewall/10.0.0.1", 1);
    test::AddFolder(dir.path(), "out");
    DialogHarness h;
    h.SetFolder(kDataFolderId, dir.Path("data"));
    h.SetFolder(kOutputFolderId, dir.Path("out"));
    auto* window = h.Get<QPlainTextEdit>(kPreviewWindowId);
    auto* preview = h.Get<QCheckBox>(kPreviewId);
    std::deque<std::string> lines{"first line", "second line"};
    ASSERT_TRUE(CZARNExportUtilityDlg::OnPreviewLines(lines));
    // A known clipboard text shows that switching the preview on replaces it.
    QGuiApplication::clipboard()->setText("before");

    preview->click();  // on
    ASSERT_TRUE(preview->isChecked());
    EXPECT_EQ(window->toPlainText(), "");
    // The window's whole text goes to the clipboard, leading break included, and the window is
    // left empty.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "\nfirst line\nsecond line");
    EXPECT_TRUE(window->isReadOnly());

    lines = {"third line"};
    ASSERT_TRUE(CZARNExportUtilityDlg::OnPreviewLines(lines));
    preview->click();  // off: the text stays
    EXPECT_EQ(window->toPlainText(), "\nthird line");
}

}  // namespace
}  // namespace zarn

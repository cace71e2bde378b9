// The preview window: a sample of a run's output lines, up to the window's
// text limit, ending with a marker when the limit has been reached.
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/zarnexportutilitydlg.h"

namespace zarn {

namespace {

// Puts `text` at the end of the window and keeps the end in view.
void AppendAtEnd(QPlainTextEdit* window, const std::string& text) {
    QTextCursor cursor(window->document());
    cursor.movePosition(QTextCursor::End);
    window->setTextCursor(cursor);
    window->ensureCursorVisible();
    cursor.insertText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
    window->setTextCursor(cursor);
    window->ensureCursorVisible();
}

}  // namespace

int64_t CZARNExportUtilityDlg::PreviewTextLength() const {
    const QTextDocument* document = previewWindow_->document();
    // characterCount() holds one separator per block, the last one extra.
    return static_cast<int64_t>(document->characterCount()) - 1 + (document->blockCount() - 1);
}

bool CZARNExportUtilityDlg::OnPreviewLines(std::deque<std::string>& lines) {
    CZARNExportUtilityDlg* dlg = MainWindow();
    if (dlg == nullptr) return false;

    // The line breaks are not counted here; the next call counts them, as
    // it starts from the window's true length.
    int64_t counted = dlg->PreviewTextLength();
    std::string block;
    while (counted < kPreviewStopLength && !lines.empty()) {
        block += "\r\n";
        block += lines.front();
        counted += static_cast<int64_t>(lines.front().size());
        lines.pop_front();
    }
    AppendAtEnd(dlg->previewWindow_, block);

    if (counted > kPreviewStopLength) {
        dlg->previewCheck_->setChecked(false);
        AppendAtEnd(dlg->previewWindow_, std::string("\r\n\r\n") + kPreviewEndMarker + "\r\n");
        return false;
    }
    return true;
}

void CZARNExportUtilityDlg::ClearPreview() {
    previewWindow_->setReadOnly(false);
    previewWindow_->selectAll();
    previewWindow_->ensureCursorVisible();
    // The text leaves the window for the clipboard.
    previewWindow_->cut();
    previewWindow_->document()->clearUndoRedoStacks();
    previewWindow_->setReadOnly(true);
}

void CZARNExportUtilityDlg::OnBnClickedPreview() {
    if (previewCheck_->isChecked()) ClearPreview();
}

}  // namespace zarn

// The preview window: a sample of a run's output lines, up to the window's
// text limit, ending with a marker when the limit has been reached.
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include "ui/zarnexportutilitydlg.h"

namespace zarn {

int64_t CPreviewEdit::TextLength() const {
    const QTextDocument* doc = document();
    // characterCount() holds one separator per block, the last one extra.
    return static_cast<int64_t>(doc->characterCount()) - 1 + (doc->blockCount() - 1);
}

void CPreviewEdit::AppendAtEnd(const std::string& text) {
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    setTextCursor(cursor);
    ensureCursorVisible();
    cursor.insertText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
    setTextCursor(cursor);
    DropOldestLines();
    ensureCursorVisible();
}

void CPreviewEdit::DropOldestLines() {
    if (limit_ <= 0) return;
    const int64_t excess = TextLength() - limit_;
    if (excess <= 0) return;
    // A line leaves with its line break, counted as two characters.
    int64_t dropped = 0;
    QTextBlock keep = document()->begin();
    while (keep.isValid() && dropped < excess) {
        dropped += keep.length() + 1;
        keep = keep.next();
    }
    QTextCursor cursor(document());
    if (keep.isValid()) {
        cursor.setPosition(keep.position(), QTextCursor::KeepAnchor);
    } else {
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    }
    cursor.removeSelectedText();
}

int64_t CZARNExportUtilityDlg::PreviewTextLength() const { return previewWindow_->TextLength(); }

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
    dlg->previewWindow_->AppendAtEnd(block);

    if (counted > kPreviewStopLength) {
        dlg->previewCheck_->setChecked(false);
        dlg->previewWindow_->AppendAtEnd(std::string("\r\n\r\n") + kPreviewEndMarker + "\r\n");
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

// The dialog's side of an export run: Export, the status and progress
// callbacks, Pause/Resume and the close request.
#include <QCheckBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "ui/shelltreectrlex.h"
#include "ui/zarnexportutilitydlg.h"

namespace zarn {

void CZARNExportUtilityDlg::OnBnClickedExport() {
    ClearPreview();
    UpdateControlStates(true);
    std::vector<std::string> devices;
    engine_.statusCallback = OnStatusText;
    engine_.progressCallback = OnProgress;
    // An empty list makes the run find every device itself.
    if (QTreeWidgetItem* top = deviceTree_->GetRootItem()) deviceTree_->CollectCheckedDevices(top, devices);
    engine_.previewCallback = previewCheck_->isChecked() ? OnPreviewLines : nullptr;
    const bool clean = cleanCheck_->isChecked();
    const bool limit = limitCheck_->isChecked();
    const bool exclude = excludeCheck_->isChecked();

    // Returns when the run is over; meanwhile the engine's progress loop
    // dispatches this window's events, so Pause and the close request work.
    bool ran = engine_.RunExport(criteria_.input, devices, criteria_.output, criteria_.format, criteria_.utcStart,
                                 criteria_.utcEnd, criteria_.regexFilter, exclude, criteria_.threads, clean, limit);
    // An aborted run also counts as run.
    if (ran && criteria_.exitAfterExport) QDialog::accept();
    UpdateControlStates(false);
    // Qt moved the focus off the controls the run disabled; it comes back
    // to the button that started the run.
    if (exportButton_->isEnabled()) exportButton_->setFocus(Qt::OtherFocusReason);
}

void CZARNExportUtilityDlg::OnStatusText(const char* text) {
    if (CZARNExportUtilityDlg* dlg = MainWindow()) dlg->statusLine_->setText(QString::fromLocal8Bit(text));
}

void CZARNExportUtilityDlg::OnProgress(int32_t percent) {
    if (CZARNExportUtilityDlg* dlg = MainWindow()) dlg->progressBar_->setValue(percent);
}

void CZARNExportUtilityDlg::OnBnClickedPause() {
    if (engine_.paused) {
        engine_.paused = false;
        pauseButton_->setText(QStringLiteral("Pause"));
    } else if (engine_.running) {
        engine_.paused = true;
        pauseButton_->setText(QStringLiteral("Resume"));
    }
}

void CZARNExportUtilityDlg::OnCancel() {
    if (engine_.running) {
        if (engine_.aborted) return;
        if (messageBox(QStringLiteral("Are you sure you want to abort processing?"),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        if (engine_.paused) pauseButton_->setText(QStringLiteral("Pause"));
        // Lifts the pause, sets aborted, reports it and stops the preview.
        engine_.RequestAbort();
        previewCheck_->setChecked(false);
        messageBox(QStringLiteral("Please wait for abort processing to complete, then try again"), QMessageBox::Ok);
        return;
    }
    if (messageBox(QStringLiteral("Are you sure you want to exit?"), QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::Yes)
        QDialog::reject();
}

}  // namespace zarn

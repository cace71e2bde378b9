// The dialog's side of an export run: Export, the status and progress
// callbacks, Pause/Resume and the close request.
#include <cinttypes>
#include <cstdio>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>

#include "output/regexfilter.h"
#include "ui/pathtext.h"
#include "ui/shelltreectrlex.h"
#include "ui/zarnexportutilitydlg.h"

namespace zarn {

// Runs one export inside this call with the checked devices and the current criteria, then shows
// the result or the reason nothing ran, and restores the controls.
void CZARNExportUtilityDlg::OnBnClickedExport() {
    ClearPreview();
    UpdateControlStates(true);
    std::vector<std::string> devices;
    // Both callbacks are static and reach the dialog through MainWindow().
    engine_.statusCallback = OnStatusText;
    engine_.progressCallback = OnProgress;
    // An empty list makes the run find every device itself.
    if (QTreeWidgetItem* top = deviceTree_->GetRootItem()) deviceTree_->CollectCheckedDevices(top, devices);
    // With the preview box unchecked, the run gets no preview callback at all.
    engine_.previewCallback = previewCheck_->isChecked() ? OnPreviewLines : nullptr;
    const bool clean = cleanCheck_->isChecked();
    const bool limit = limitCheck_->isChecked();
    const bool exclude = excludeCheck_->isChecked();

    // Returns when the run is over; meanwhile the engine's progress loop
    // dispatches this window's events, so Pause and the close request work.
    refusal_.clear();
    bool ran = engine_.RunExport(criteria_.input, devices, criteria_.output, criteria_.format, criteria_.utcStart,
                                 criteria_.utcEnd, criteria_.regexFilter, exclude, criteria_.threads, clean, limit);
    if (ran) {
        ShowRunResult();
    } else {
        // The run said nothing of its own: say why, and show the output
        // folder's state as it is now (it may have gone away).
        std::string problem;
        // The reason is chosen in order: the engine's own refusal first, then, when the format
        // folder check passes, a run log or missing-folder text depending on whether the output is
        // a directory now.
        if (!engine_.results().refusal.empty()) {
            problem = engine_.results().refusal;
        } else if (engine_.CheckFormatFolder(criteria_.output, criteria_.format, problem)) {
            // (Otherwise `problem` is the text the run showed already.)
            problem = engine_.IsDirectory(criteria_.output)
                          ? "The run log could not be created in " + criteria_.output + ": nothing exported"
                          : "Output folder " + criteria_.output + " does not exist: nothing exported";
        }
        OnEnChangeOutputFolder();
        Refuse(problem);
    }
    // An aborted run also counts as run.
    if (ran && criteria_.exitAfterExport) QDialog::accept();
    UpdateControlStates(false);
    // Qt moved the focus off the controls the run disabled; it comes back
    // to the button that started the run.
    if (exportButton_->isEnabled()) exportButton_->setFocus(Qt::OtherFocusReason);
}

// Collects one reason per failed criterion, joined by "; ", for example "No output folder
// selected; Invalid Regex: (a, Exception: ..."; with no reason it returns a generic text.
std::string CZARNExportUtilityDlg::InvalidEntries() {
    std::string reasons;
    auto add = [&reasons](const std::string& reason) { reasons += (reasons.empty() ? "" : "; ") + reason; };
    const std::string data = PathOf(dataFolderEdit_->text());
    const std::string output = PathOf(outputFolderEdit_->text());
    // The reason quotes the edit's current text rather than the stored criterion.
    if (!criteria_.inputValid || criteria_.input.empty()) add("Invalid ZARN Directory Selection: " + data);
    if (!criteria_.outputValid || criteria_.output.empty()) {
        add(output.empty() ? std::string("No output folder selected")
                           : "Output folder " + output + " does not exist: nothing exported");
    }
    if (!criteria_.regexValid) {
        const std::string regex = regexEdit_->toPlainText().toUtf8().toStdString();
        std::string reason;
        // CheckRegex is called again only to get its reason text.
        CheckRegex(regex, reason);
        add("Invalid Regex: " + regex + ", Exception: " + reason);
    }
    return reasons.empty() ? std::string("The entries are not complete") : reasons;
}

// Shows the reason and drops both the tool tip and the paths the status menu would open. Under
// -exit with refusalEndsProgram it also prints the reason and sets exit status 2.
void CZARNExportUtilityDlg::Refuse(const std::string& reason) {
    refusal_ = reason;
    statusLine_->setText(TextOfPath(reason));
    // What the status line offers belongs to the text it shows.
    statusLine_->setToolTip(QString());
    runLogPath_.clear();
    formatFolder_.clear();
    if (!refusalEndsProgram || !criteria_.exitAfterExport) return;
    std::fprintf(stderr, "ZARNExportUtility: -export -exit refused: %s\n", reason.c_str());
    std::fflush(stderr);
    exitStatus_ = 2;
    // When the dialog is not yet shown, only the exit status is set.
    if (isVisible()) QDialog::done(QDialog::Rejected);
}

void CZARNExportUtilityDlg::ShowRunResult() {
    runLogPath_ = engine_.results().runLogPath;
    // A format outside 0..2 falls back to Simple, which keeps the kFormatFolderNames index in
    // range.
    const int32_t format = criteria_.format >= 0 && criteria_.format <= 2 ? criteria_.format : Simple;
    formatFolder_ = JoinPath(criteria_.output, kFormatFolderNames[format]);
    uint64_t bytes = 0;
    for (const OutputFileReport& file : engine_.results().outputFileReports) bytes += file.bytesWritten;
    // 96 bytes hold the text with a 20-digit count and a 20-digit total; snprintf cuts anything
    // longer.
    char counts[96];
    std::snprintf(counts, sizeof(counts), ", %zu files, %" PRIu64 " bytes written", engine_.results().outputFileReports.size(),
                  bytes);
    statusLine_->setToolTip(QStringLiteral("Run log: %1\nOutput: %2%3\nRight-click (or the Menu key) to open them.")
                                .arg(TextOfPath(runLogPath_), TextOfPath(formatFolder_), QString::fromLatin1(counts)));
}

// The menu is built afresh each time, so its enabled entries follow the last result or refusal.
void CZARNExportUtilityDlg::OnStatusContextMenu(const QPoint& at) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("&Copy"));
    copy->setObjectName(QStringLiteral("copyStatusAction"));
    connect(copy, &QAction::triggered, this, [this]() {
        const QString selected = statusLine_->selectedText();
        // Copies the selection, or the whole text when nothing is selected.
        QGuiApplication::clipboard()->setText(selected.isEmpty() ? statusLine_->text() : selected);
    });
    QAction* openLog = menu.addAction(QStringLiteral("Open the &Run Log"));
    openLog->setObjectName(QStringLiteral("openRunLogAction"));
    openLog->setEnabled(!runLogPath_.empty());
    connect(openLog, &QAction::triggered, this, [this]() { OpenPath(runLogPath_); });
    QAction* openOutput = menu.addAction(QStringLiteral("Open the &Output Folder"));
    openOutput->setObjectName(QStringLiteral("openOutputAction"));
    openOutput->setEnabled(!formatFolder_.empty());
    connect(openOutput, &QAction::triggered, this, [this]() { OpenPath(formatFolder_); });
    menu.exec(statusLine_->mapToGlobal(at));
}

void CZARNExportUtilityDlg::OpenPath(const std::string& path) {
    // When openPath reports failure, a message box says so.
    if (!openPath(path)) {
        messageBox(QStringLiteral("No program was found to open %1").arg(TextOfPath(path)), QMessageBox::Ok);
    }
}

void CZARNExportUtilityDlg::OnStatusText(const char* text) {
    // Does nothing when no main window is set; the same holds for OnProgress.
    if (CZARNExportUtilityDlg* dlg = MainWindow()) dlg->statusLine_->setText(QString::fromUtf8(text));
}

void CZARNExportUtilityDlg::OnProgress(int32_t percent) {
    if (CZARNExportUtilityDlg* dlg = MainWindow()) dlg->progressBar_->setValue(percent);
}

void CZARNExportUtilityDlg::OnBnClickedPause() {
    // Resuming is always possible, but pausing only while a run is active.
    if (engine_.paused) {
        engine_.paused = false;
        pauseButton_->setText(QStringLiteral("Pause"));
    } else if (engine_.running) {
        engine_.paused = true;
        pauseButton_->setText(QStringLiteral("Resume"));
    }
}

// A run that is already aborting ignores the request; a running one asks for confirmation and then
// aborts; otherwise the dialog asks whether to exit.
void CZARNExportUtilityDlg::OnCancel() {
    if (engine_.running) {
        if (engine_.aborted) return;
        if (messageBox(QStringLiteral("Are you sure you want to abort processing?"),
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return;
        // The button text is reset here because the abort lifts the pause.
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

// The program's only window: gathers the export and output criteria, keeps
// every control's state consistent with their validity, and drives the
// engine's runs on the window thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <QDateEdit>
#include <QDateTime>
#include <QDialog>
#include <QIcon>
#include <QMessageBox>
#include <QPlainTextEdit>

#include "engine/zarnconverterutils.h"
#include "output/exportformat.h"
#include "ui/templatelayout.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QScreen;

namespace zarn {

class CommandLineOptions;

class CMFCShellTreeCtrlEx;

// Ids of the window's controls; each control carries its id as the dynamic
// property "controlId" (labels without an id carry -1).
enum ControlId : int {
    kStaticId = -1,
    kDeviceTreeId = 1000,
    kStartDayId = 1003,
    kEndDayId = 1004,
    kExportId = 1007,
    kProgressId = 1008,
    kDataFolderId = 1009,
    kPreviewWindowId = 1010,
    kPauseId = 1011,
    kOutputFolderId = 1012,
    kRegexId = 1013,
    kDataFolderWarningId = 1014,
    kOutputFolderWarningId = 1015,
    kThreadsWarningId = 1016,
    kSimpleId = 1017,
    kTidebridgeId = 1018,
    kSyslogId = 1019,
    kRegexWarningId = 1020,
    kPreviewId = 1021,
    kStatusId = 1022,
    kThreadsId = 1026,
    kCleanId = 1027,
    kLimitId = 1028,
    kThreadsLabelId = 1029,
    kTimeFilterLabelId = 1030,
    kRegexLabelId = 1031,
    kDeviceLabelId = 1032,
    kDataFolderLabelId = 1033,
    kExcludeId = 1034,
};

// The command of the About item.
inline constexpr int kAboutCommand = 16;
inline constexpr const char* kVersion = "1.0.0";

// The preview window's text limit, and the counted length at which it stops
// taking lines: one text buffer below the limit.
inline constexpr int kPreviewTextLimit = 2000000;
inline constexpr int kPreviewStopLength = kPreviewTextLimit - 16384;
inline constexpr const char* kPreviewEndMarker = "### MAXIMUM PREVIEW LIMIT REACHED ###";

// The dialog's record of the chosen criteria. A field may show text that is
// not stored here: an invalid entry leaves the last valid value, flag false.
struct ExportCriteria {
    std::string input;
    bool inputValid = false;
    std::string output;
    int32_t format = Simple;
    bool outputValid = false;
    std::string regexFilter;
    bool regexValid = true;  // an empty expression is valid
    int64_t utcStart = 0;
    int64_t utcEnd = 0;
    int32_t threads = 8;
    bool exitAfterExport = false;
    bool exportAtStart = false;
};

// A date picker that also holds a time of day, as the days-into-bounds rule
// needs; the user's choice of a date changes only the date.
class CDateTimeCtrl : public QDateEdit {
    Q_OBJECT

public:
    explicit CDateTimeCtrl(QWidget* parent = nullptr);
    // The picker's local date and time of day; false without a valid date.
    bool GetTime(QDateTime& time) const;
    // Sets date and time of day without a change notification.
    void SetTime(const QDateTime& time);
    void SetRange(const QDateTime& first, const QDateTime& last);

protected:
    // Drops the calendar right-aligned below the picker (above it when the
    // screen has no room below).
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTime timeOfDay_{0, 0, 0};
};

// The preview window. With a text limit set it never holds more than that
// many characters: text beyond it pushes the oldest whole lines out, so the
// newest lines and the end marker always stay.
class CPreviewEdit : public QPlainTextEdit {
    Q_OBJECT

public:
    using QPlainTextEdit::QPlainTextEdit;
    // 0: no limit.
    void SetLimitText(int characters) { limit_ = characters; }
    int GetLimitText() const { return limit_; }
    // The text's length with each line break counted as the two characters
    // it stands for.
    int64_t TextLength() const;
    // Puts `text` at the end and keeps the end in view.
    void AppendAtEnd(const std::string& text);

private:
    void DropOldestLines();

    int limit_ = 0;
};

class CZARNExportUtilityDlg : public QDialog {
    Q_OBJECT

public:
    // `arguments` are the process's arguments, the program first.
    explicit CZARNExportUtilityDlg(std::vector<std::string> arguments = {}, QWidget* parent = nullptr);
    ~CZARNExportUtilityDlg() override;

    // Initialises, then runs the window modally; returns at once, without
    // showing it, when the command line asked for help or the version.
    int DoModal();
    bool OnInitDialog();

    // Start-up and command line.
    void ApplyCommandLine(int argc, const char* const* argv);
    // -compress and -compress-level into the engine (no control shows them);
    // false, with the reason in the status line, for a value not accepted.
    bool ApplyCompressionOptions(const CommandLineOptions& options);
    // Help or version has been printed: the program ends without the window.
    bool ExitRequested() const { return exitRequested_; }

    // Main dialog.
    void UpdateControlStates(bool runStarting);
    void OnEnChangeDataFolder();
    void OnEnChangeOutputFolder();
    void OnBnClickedSimple();
    void OnBnClickedTidebridge();
    void OnBnClickedSyslog();
    void OnEnSetfocusRegex();
    void OnEnKillfocusRegex();
    void OnEnKillfocusThreads();
    void OnDtnDatetimechangeStartDay();
    void OnDtnDatetimechangeEndDay();
    void OnSysCommand(int command);
    void OnOK();
    // A folder chosen with a field's browse button. Every choice is checked,
    // also one that leaves the text as it was.
    void OnBrowseFolder(QLineEdit* field);
    // A folder field's text changed: a typed or pasted path is checked once
    // the user is done with it (Enter, or leaving the field), any other at once.
    void OnFolderTextChanged(QLineEdit* field);
    void OnFolderEditingFinished(QLineEdit* field);

    // Sizes the window for `screen`: the largest dialog font at most the
    // template's at which the window fits in nine tenths of the screen's
    // free area, and the template's size where it fits.
    void FitToScreen(QScreen* screen);
    // The screen the window opens on.
    static QScreen* OpeningScreen();

    // Preview window.
    static bool OnPreviewLines(std::deque<std::string>& lines);
    void ClearPreview();
    void OnBnClickedPreview();
    // The window's text length with each line break counted as the two
    // characters it stands for.
    int64_t PreviewTextLength() const;

    // Run control.
    void OnBnClickedExport();
    void OnBnClickedPause();
    void OnCancel();
    static void OnStatusText(const char* text);
    static void OnProgress(int32_t percent);

    // Why the last Export did not run, as the status line shows it; empty
    // after a run.
    const std::string& Refusal() const { return refusal_; }
    // The program's exit status once the window has closed: 2 when an
    // automatic export with automatic exit was refused.
    int ExitStatus() const { return exitStatus_; }
    // Set by the program where no person can correct an entry (a platform
    // without a screen): a refused "-export -exit" then prints its reason on
    // standard error and ends the program with status 2 instead of waiting.
    bool refusalEndsProgram = false;

    ZARNConverterUtils& Engine() { return engine_; }
    const ExportCriteria& Criteria() const { return criteria_; }
    CMFCShellTreeCtrlEx* DeviceTree() const { return deviceTree_; }

    // Every message box of the window goes through here, so that tests can
    // answer it; returns the button pressed.
    std::function<QMessageBox::StandardButton(const QString& text, QMessageBox::StandardButtons buttons)>
        messageBox;
    // The folder picker of the browse buttons, replaceable likewise; returns
    // the chosen folder, or empty text when the choice was cancelled.
    std::function<QString(const QString& start)> browseFolder;
    // Opens a file or folder with the desktop's program for it; false when
    // there is none. Replaceable likewise.
    std::function<bool(const std::string& path)> openPath;

    // The framework's cancel and OK: Escape and the close button reach
    // OnCancel, and nothing reaches OnOK's empty handling but Enter.
    void reject() override;
    void accept() override;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    void SetupToolTips();
    void SelectFormat(int32_t format);
    void SetFieldText(QLineEdit* field, const std::string& text);
    // Checks a folder field's text as its change event does.
    void CheckFolderField(QLineEdit* field);
    // Only the checked radio button of the format group is a tab stop, so
    // that Tab enters the group at the selected format.
    void UpdateFormatTabStops();
    // Why Export cannot run with the entries as they are; empty when it can.
    std::string InvalidEntries();
    // A refused Export: the reason in the status line, and where no person
    // can correct it, on standard error with the end of the program.
    void Refuse(const std::string& reason);
    // After a run: where its log and output went, in the status line's
    // tooltip and context menu.
    void ShowRunResult();
    void OnStatusContextMenu(const QPoint& at);
    void OpenPath(const std::string& path);
    static CZARNExportUtilityDlg* MainWindow();

    std::vector<std::string> arguments_;
    bool initialised_ = false;
    bool exitRequested_ = false;
    int exitStatus_ = 0;
    std::string refusal_;
    // Of the last run that took place; empty before.
    std::string runLogPath_;
    std::string formatFolder_;

    // The window's controls.
    QIcon programIcon_;
    QObject* toolTips_ = nullptr;
    QLineEdit* dataFolderEdit_ = nullptr;
    QAction* dataFolderBrowse_ = nullptr;
    QLabel* dataFolderWarning_ = nullptr;
    QLineEdit* outputFolderEdit_ = nullptr;
    QAction* outputFolderBrowse_ = nullptr;
    QLabel* outputFolderWarning_ = nullptr;
    CMFCShellTreeCtrlEx* deviceTree_ = nullptr;
    CDateTimeCtrl* startDayPicker_ = nullptr;
    CDateTimeCtrl* endDayPicker_ = nullptr;
    QPlainTextEdit* regexEdit_ = nullptr;
    QLabel* regexWarning_ = nullptr;
    QCheckBox* excludeCheck_ = nullptr;
    QRadioButton* simpleRadio_ = nullptr;
    QRadioButton* syslogRadio_ = nullptr;
    QRadioButton* tidebridgeRadio_ = nullptr;
    QLineEdit* threadsEdit_ = nullptr;
    QLabel* threadsWarning_ = nullptr;
    QCheckBox* cleanCheck_ = nullptr;
    QCheckBox* limitCheck_ = nullptr;
    QPushButton* exportButton_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QCheckBox* previewCheck_ = nullptr;
    CPreviewEdit* previewWindow_ = nullptr;
    QLabel* statusLine_ = nullptr;
    QAction* aboutAction_ = nullptr;
    TemplateLayout layout_;

    ZARNConverterUtils engine_;
    ExportCriteria criteria_;
};

}  // namespace zarn

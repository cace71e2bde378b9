/*
 * Holds the application object and the command-line side of the dialog. It prints the help and
 * version text to standard output, runs the dialog modally, and copies parsed options into the
 * dialog's fields. ApplyCommandLine writes each field with its signals blocked and then calls that
 * field's handler itself, so the dialog's state follows the options just as it would after an
 * edit. Options that print text end the run before any field is touched. Compression options are
 * checked before an automatic export is scheduled.
 */
#include "ui/zarnexportutilityapp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>

#include "output/compression.h"
#include "platform/civiltime.h"
#include "ui/commandline.h"
#include "ui/pathtext.h"
#include "ui/zarnexportutilitydlg.h"

namespace zarn {

// The one application object; its mainWindow points at the dialog only while InitInstance runs it.
CZARNExportUtilityApp theApp;

namespace {

// The usage text, piece by piece, as the help option prints it.
const char* const kUsagePieces[] = {
    "\n\n",
    "  Usage : ZARNExportUtility.exe [options]\n",
    "\n",
    "    Options:             Description\n",
    "    ========             ====================================================\n",
    "      -input             Input directory location where hivedir data is located\n",
    "                          - Can be a subdirectory of hivedir to filter by devicetype or device\n",
    "\n",
    "      -output            Output directory location where output and logs will be  written\n",
    "      -simple            Output will be in a simple syslog like format, used for simple viewing\n",
    "      -tidebridge        Output will be in a tidebridge format, used for importing into Brightmere (default)\n",
    "      -syslog            Output will be in a RFC5424 syslog format, used for advanced viewing\n",
    // Names 16 as the default although the dialog starts with 8.
    "      -threads           Number of output processing threads, range is 1-64, default is 16\n",
    "\n",
    "      -starttime         Time filter starting day in YYYYMMDD format\n",
    "      -endtime           Time filter ending day in YYYYMMDD format\n",
    "\n",
    "      -regex             Regular expression to match message value on\n",
    "      -exclude\t\t\t Enable excluding messages matching the regular expression\n",
    "\n",
    "      -preview           Enables the preview window\n",
    "      -clean\t\t\t Cleans the output directory of all data before starting\n",
    "      -limit\t\t\t Limit output file size to 4GB\n",
    "      -compress          Compress output files: gzip (.log.gz) or zstd (.log.zst)\n",
    "      -compress-level    Compression level: gzip 1-12 (default 6), zstd 1-19 (default 3)\n",
    "      -export            Starts the export process, omit this option to populate dialog only\n",
    "      -exit              Enables auto exit after export is completed\n",
    "      -version           Version of this utility\n",
    "\n",
    "      -help              This CommandLine help. Also available with -h and -? options\n",
    "\n\n",
};

}  // namespace

// Clears the error flags of stdout and the C++ streams, since a stream left in a failed state
// ignores later output.
void AttachParentConsole() {
    std::clearerr(stdout);
    std::cout.clear();
    std::wcout.clear();
}

// Prints the pieces in array order and flushes, so the text is out before the program goes on or
// ends.
void PrintUsage() {
    for (const char* piece : kUsagePieces) std::fputs(piece, stdout);
    std::fflush(stdout);
}

void PrintVersion() {
    // __DATE__ and __TIME__ give the time this file was compiled.
    std::printf("ZARNExportUtility.exe Version %s (Built %s)\n", kVersion, __DATE__ " " __TIME__);
    std::fflush(stdout);
}

// Help wins over version when both are given; true means text was printed and the caller should
// end the run.
bool PrintConsoleText(const CommandLineOptions& options) {
    if (options.HasOption("-help") || options.HasOption("-h") || options.HasOption("-?")) {
        AttachParentConsole();
        PrintUsage();
        return true;
    }
    if (options.HasOption("-version")) {
        AttachParentConsole();
        PrintVersion();
        return true;
    }
    return false;
}

// The pointers into `arguments` stay valid for the whole parse. A parse that returns 0 prints
// nothing.
bool PrintConsoleText(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    CommandLineOptions options;
    if (options.ParseCommandLine(static_cast<int>(argv.size()), argv.data()) == 0) return false;
    return PrintConsoleText(options);
}

// Returns false once the dialog has closed, with the dialog's result left in exitStatus.
bool CZARNExportUtilityApp::InitInstance(const std::vector<std::string>& arguments) {
    QApplication::setApplicationName(QStringLiteral("ZARNExportUtility"));
    QApplication::setApplicationVersion(QString::fromLatin1(kVersion));
    {
        CZARNExportUtilityDlg dlg(arguments);
        mainWindow = &dlg;
        // Without a screen nobody can correct an entry that an automatic
        // export waits for.
        const QString platform = QGuiApplication::platformName();
        // Set before DoModal, so that it already holds for an export that starts with the dialog.
        dlg.refusalEndsProgram = platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
        dlg.DoModal();
        exitStatus = dlg.ExitStatus();
        // Cleared inside the block, so mainWindow never points at the destroyed dialog.
        mainWindow = nullptr;
    }
    return false;
}

void CZARNExportUtilityDlg::SetFieldText(QLineEdit* field, const std::string& text) {
    // The caller runs the change handler itself, also when the text is the same.
    QSignalBlocker blocker(field);
    field->setText(TextOfPath(text));
}

// Without -compress the settings stay untouched and the result is true. A rejected value shows its
// error on the status line and changes nothing.
bool CZARNExportUtilityDlg::ApplyCompressionOptions(const CommandLineOptions& options) {
    if (!options.HasOption("-compress")) return true;
    std::string error;
    Compression compression = Compression::None;
    int32_t level = 0;
    if (!ParseCompressionOptions(options.GetOptionValue("-compress"), options.GetOptionValue("-compress-level"),
                                 compression, level, error)) {
        statusLine_->setText(QString::fromLocal8Bit(error.c_str()));
        return false;
    }
    // Both values are written only after a successful parse, so a setting is never half applied.
    engine_.settings.compression = compression;
    engine_.settings.compressionLevel = level;
    return true;
}

void CZARNExportUtilityDlg::ApplyCommandLine(int argc, const char* const* argv) {
    CommandLineOptions options;
    // A parse that returns 0 leaves the dialog as it is.
    if (options.ParseCommandLine(argc, argv) == 0) return;

    // The options are applied in this fixed order, whatever their order on
    // the command line.
    if (PrintConsoleText(options)) {
        // Help or version was printed: the run is marked to end, and no field changes.
        exitRequested_ = true;
        return;
    }
    if (options.HasOption("-input")) {
        SetFieldText(dataFolderEdit_, options.GetOptionValue("-input"));
        // The handler runs even when the text is unchanged, because the blocked field sent no
        // signal.
        OnEnChangeDataFolder();
    }
    if (options.HasOption("-output")) {
        SetFieldText(outputFolderEdit_, options.GetOptionValue("-output"));
        OnEnChangeOutputFolder();
    }
    // The format options are tested in this order, so "-syslog -simple" still ends on Syslog5424.
    if (options.HasOption("-simple")) SelectFormat(Simple);
    if (options.HasOption("-tidebridge")) SelectFormat(Tidebridge);
    if (options.HasOption("-syslog")) SelectFormat(Syslog5424);
    if (options.HasOption("-threads")) {
        std::string value = options.GetOptionValue("-threads");
        // An empty value is ignored and the field keeps its text; otherwise the lost-focus handler
        // checks the value as if the user had left the field.
        if (!value.empty()) {
            SetFieldText(threadsEdit_, value);
            OnEnKillfocusThreads();
        }
    }
    // A day that gives no accepted date is ignored like a wrong length.
    if (options.HasOption("-starttime")) {
        int64_t day = 0;
        // `day` is in seconds since the epoch and is read as local time for the picker.
        if (ParseDay(options.GetOptionValue("-starttime"), day)) {
            startDayPicker_->SetTime(QDateTime::fromSecsSinceEpoch(day, Qt::LocalTime));
            OnDtnDatetimechangeStartDay();
        }
    }
    if (options.HasOption("-endtime")) {
        int64_t day = 0;
        if (ParseDay(options.GetOptionValue("-endtime"), day)) {
            endDayPicker_->SetTime(QDateTime::fromSecsSinceEpoch(day, Qt::LocalTime));
            OnDtnDatetimechangeEndDay();
        }
    }
    if (options.HasOption("-regex")) {
        std::string value = options.GetOptionValue("-regex");
        // An empty pattern is ignored; otherwise the lost-focus handler takes the new pattern as
        // if typed.
        if (!value.empty()) {
            regexEdit_->setPlainText(QString::fromUtf8(value.c_str()));
            OnEnKillfocusRegex();
        }
    }
    // Exclude, clean and limit only set their boxes; no handler runs for them.
    if (options.HasOption("-exclude")) excludeCheck_->setChecked(true);
    if (options.HasOption("-preview")) {
        previewCheck_->setChecked(true);
        // setChecked emits toggled but not clicked, so the click handler is called directly to
        // show the preview.
        OnBnClickedPreview();
    }
    if (options.HasOption("-clean")) cleanCheck_->setChecked(true);
    if (options.HasOption("-limit")) limitCheck_->setChecked(true);
    // A compression that is not accepted does not start the export: its
    // output could fill the disk that compression was asked to spare.
    const bool compressionAccepted = ApplyCompressionOptions(options);
    if (options.HasOption("-export") && compressionAccepted) {
        criteria_.exportAtStart = true;
        // -exit counts only together with an accepted -export.
        if (options.HasOption("-exit")) criteria_.exitAfterExport = true;
    }
}

}  // namespace zarn

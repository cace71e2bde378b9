// The command line: each option's effect on the dialog, the fixed order in
// which options are applied, help and version.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QRegularExpression>

#include "support/tempdir.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;

// Two valid data folders and an output folder, shared by every case.
class CommandLineTest : public ::testing::Test {
protected:
    // Runs once before the first case, so every case and every harness reads the same tree: "data"
    // and "other" each hold one device with three messages, and "out" starts empty.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir();
        test::AddDevice(dir_->Path("data"), "Firewall/10.0.0.1", 3);
        test::AddDevice(dir_->Path("other"), "Linux/10.0.0.2", 3);
        test::AddFolder(dir_->path(), "out");
    }
    static void TearDownTestSuite() {
        // Runs once after the last case; dir_ is reset so it no longer points at the freed object.
        delete dir_;
        dir_ = nullptr;
    }
    // Replaces the words DATA, OTHER and OUT by the folders.
    static std::vector<std::string> Expand(std::vector<std::string> options) {
        // Each argument is compared whole, so only an exact DATA, OTHER or OUT is replaced;
        // "-input=DATA" is left as it is, which the '=' case relies on.
        for (std::string& option : options) {
            if (option == "DATA") option = dir_->Path("data");
            if (option == "OTHER") option = dir_->Path("other");
            if (option == "OUT") option = dir_->Path("out");
        }
        return options;
    }
    // The paths that checks compare against, the same ones Expand substitutes.
    static std::string Data() { return dir_->Path("data"); }
    static std::string Out() { return dir_->Path("out"); }

    // Static so the suite setup and the static helpers share one folder; it stays null outside the
    // suite.
    static test::TempDir* dir_;
};

test::TempDir* CommandLineTest::dir_ = nullptr;

// Converts to std::string so EXPECT_EQ can compare with literals and with the folder paths.
std::string Text(QLineEdit* edit) { return edit->text().toStdString(); }

// One row of the table: the name shown on failure, the arguments after the program's name
// (placeholders allowed), and the check run on the dialog built from them.
struct OptionCase {
    const char* name;
    std::vector<std::string> options;
    std::function<void(DialogHarness&)> check;
};

// Each case builds its own harness, so no dialog state carries from one case to the next.
TEST_F(CommandLineTest, OptionsFillTheDialog) {
    const std::vector<OptionCase> cases = {
        {"no arguments: defaults only",
         {},
         [](DialogHarness& h) {
             // The start and end days are shown although both UTC bounds stay 0, so a shown date
             // alone does not set a bound.
             EXPECT_TRUE(h.Shown(kDataFolderWarningId));
             EXPECT_EQ(h.Get<QLabel>(kDataFolderWarningId)->text(), "<<Select ZARN data directory>>");
             EXPECT_TRUE(h.Enabled(kDataFolderId));
             EXPECT_FALSE(h.Enabled(kOutputFolderId));
             EXPECT_FALSE(h.Enabled(kExportId));
             EXPECT_EQ(Text(h.Get<QLineEdit>(kThreadsId)), "8");
             EXPECT_TRUE(h.Get<QRadioButton>(kTidebridgeId)->isChecked());
             EXPECT_EQ(h.dlg().Criteria().format, Tidebridge);
             EXPECT_EQ(h.Get<QDateEdit>(kStartDayId)->date(), QDate(2000, 1, 1));
             EXPECT_EQ(h.Get<QDateEdit>(kEndDayId)->date(), QDate::currentDate());
             EXPECT_EQ(h.dlg().Criteria().utcStart, 0);
             EXPECT_EQ(h.dlg().Criteria().utcEnd, 0);
             EXPECT_FALSE(h.dlg().ExitRequested());
         }},
        {"-input without value empties the field; -output still applies",
         {"-input", "-output", "OUT"},
         [](DialogHarness& h) {
             // "-input" followed by another option gets an empty value: the warning switches to
             // the "Valid" text, unlike the no-input text, and the next option is still read.
             EXPECT_EQ(Text(h.Get<QLineEdit>(kDataFolderId)), "");
             EXPECT_FALSE(h.dlg().Criteria().inputValid);
             EXPECT_EQ(h.Get<QLabel>(kDataFolderWarningId)->text(), "<<Select Valid ZARN data directory>>");
             EXPECT_EQ(h.dlg().Criteria().output, Out());
             EXPECT_TRUE(h.dlg().Criteria().outputValid);
         }},
        {"the first occurrence of an option wins",
         {"-input", "DATA", "-input", "OTHER"},
         [](DialogHarness& h) {
             // OTHER is also a valid folder, so only the first-wins rule explains DATA here.
             EXPECT_EQ(Text(h.Get<QLineEdit>(kDataFolderId)), Data());
             EXPECT_EQ(h.dlg().Criteria().input, Data());
         }},
        {"plain arguments before the first option and after a value are not used",
         {"stray", "-input", "DATA", "extra"},
         [](DialogHarness& h) { EXPECT_EQ(h.dlg().Criteria().input, Data()); }},
        {"an option joined to its value by '=' is unrecognised",
         {"-input=DATA"},
         [](DialogHarness& h) {
             // "-input=DATA" is one unknown option, so the field stays empty and the warning keeps
             // the no-input text.
             EXPECT_EQ(Text(h.Get<QLineEdit>(kDataFolderId)), "");
             EXPECT_EQ(h.Get<QLabel>(kDataFolderWarningId)->text(), "<<Select ZARN data directory>>");
         }},
        {"-regex takes a value that starts with a dash and a digit",
         {"-regex", "-5x"},
         [](DialogHarness& h) {
             // A dash followed by a digit counts as a value, not an option, so "-5x" becomes the
             // pattern.
             EXPECT_EQ(h.Get<QPlainTextEdit>(kRegexId)->toPlainText(), "-5x");
             EXPECT_EQ(h.dlg().Criteria().regexFilter, "-5x");
         }},
        {"-regex followed by a dash and a letter has no value",
         {"-regex", "-abc"},
         [](DialogHarness& h) {
             // A dash followed by a letter counts as the next option, so -regex gets no value and
             // the filter stays empty.
             EXPECT_EQ(h.Get<QPlainTextEdit>(kRegexId)->toPlainText(), "");
             EXPECT_EQ(h.dlg().Criteria().regexFilter, "");
         }},
        {"an invalid -regex shows its warning and keeps the filter empty",
         {"-regex", "(open"},
         [](DialogHarness& h) {
             // "(open" has an unclosed group, so the pattern is rejected: the warning shows and no
             // filter is stored.
             EXPECT_TRUE(h.Shown(kRegexWarningId));
             EXPECT_FALSE(h.dlg().Criteria().regexValid);
             EXPECT_EQ(h.dlg().Criteria().regexFilter, "");
         }},
        {"-syslog wins over -simple",
         {"-syslog", "-simple"},
         [](DialogHarness& h) {
             // The formats are ranked, not applied last-wins: Syslog beats Simple in either order,
             // as the next case shows, and only one radio button is checked.
             EXPECT_EQ(h.dlg().Criteria().format, Syslog5424);
             EXPECT_TRUE(h.Get<QRadioButton>(kSyslogId)->isChecked());
             EXPECT_FALSE(h.Get<QRadioButton>(kSimpleId)->isChecked());
             EXPECT_FALSE(h.Get<QRadioButton>(kTidebridgeId)->isChecked());
         }},
        {"-syslog wins over -simple in the other order too",
         {"-simple", "-syslog"},
         [](DialogHarness& h) { EXPECT_EQ(h.dlg().Criteria().format, Syslog5424); }},
        {"-tidebridge wins over -simple",
         {"-simple", "-tidebridge"},
         [](DialogHarness& h) { EXPECT_EQ(h.dlg().Criteria().format, Tidebridge); }},
        {"-simple alone",
         {"-simple"},
         [](DialogHarness& h) {
             // Simple applies only when no other format option is given.
             EXPECT_EQ(h.dlg().Criteria().format, Simple);
             EXPECT_TRUE(h.Get<QRadioButton>(kSimpleId)->isChecked());
             EXPECT_FALSE(h.Get<QRadioButton>(kTidebridgeId)->isChecked());
         }},
        {"-threads 64 is taken",
         {"-threads", "64"},
         [](DialogHarness& h) {
             // 64 is the top of the accepted range, so no warning is shown.
             EXPECT_EQ(h.dlg().Criteria().threads, 64);
             EXPECT_EQ(Text(h.Get<QLineEdit>(kThreadsId)), "64");
             EXPECT_FALSE(h.Shown(kThreadsWarningId));
         }},
        {"-threads reads digits up to the first non-digit",
         {"-threads", "12x"},
         [](DialogHarness& h) { EXPECT_EQ(h.dlg().Criteria().threads, 12); }},
        {"-threads without a value does nothing",
         {"-threads"},
         [](DialogHarness& h) {
             // A missing value keeps the default 8 without a warning, whereas a bad value shows
             // one (next test).
             EXPECT_EQ(h.dlg().Criteria().threads, 8);
             EXPECT_FALSE(h.Shown(kThreadsWarningId));
         }},
        {"-exit alone neither exports nor exits",
         {"-exit"},
         [](DialogHarness& h) {
             // -exit only takes effect together with -export; alone it sets neither flag.
             EXPECT_FALSE(h.dlg().Criteria().exportAtStart);
             EXPECT_FALSE(h.dlg().Criteria().exitAfterExport);
         }},
        {"-export waits for valid inputs",
         {"-export"},
         [](DialogHarness& h) {
             // The flag is recorded even though no input or output folder was given.
             EXPECT_TRUE(h.dlg().Criteria().exportAtStart);
             EXPECT_FALSE(h.dlg().Criteria().exitAfterExport);
         }},
        {"-export with -exit",
         {"-exit", "-export"},
         [](DialogHarness& h) {
             // -exit placed before -export still sets exitAfterExport.
             EXPECT_TRUE(h.dlg().Criteria().exportAtStart);
             EXPECT_TRUE(h.dlg().Criteria().exitAfterExport);
         }},
        {"the switches",
         {"-exclude", "-clean", "-limit", "-preview"},
         [](DialogHarness& h) {
             // Each switch takes no value and checks its own box.
             EXPECT_TRUE(h.Get<QCheckBox>(kExcludeId)->isChecked());
             EXPECT_TRUE(h.Get<QCheckBox>(kCleanId)->isChecked());
             EXPECT_TRUE(h.Get<QCheckBox>(kLimitId)->isChecked());
             EXPECT_TRUE(h.Get<QCheckBox>(kPreviewId)->isChecked());
         }},
        {"-compress and -compress-level set the engine's compression",
         {"-compress", "zstd", "-compress-level", "5"},
         [](DialogHarness& h) {
             // Compression goes into the engine's settings, not Criteria, and appears as one line
             // of the settings block.
             EXPECT_EQ(h.dlg().Engine().settings.compression, Compression::Zstd);
             EXPECT_EQ(h.dlg().Engine().settings.compressionLevel, 5);
             const auto block = SettingsBlockLines(h.dlg().Engine().settings);
             EXPECT_NE(std::find(block.begin(), block.end(), "compress=zstd level=5"), block.end());
         }},
        {"a compression not accepted keeps -export from starting and says why",
         {"-input", "DATA", "-output", "OUT", "-compress", "gzip", "-compress-level", "13", "-export"},
         [](DialogHarness& h) {
             // gzip at level 13 is outside 1 to 12, so the compression falls back to None,
             // exportAtStart is cleared despite valid folders, and the status label names the
             // rejected value.
             EXPECT_FALSE(h.dlg().Criteria().exportAtStart);
             EXPECT_EQ(h.dlg().Engine().settings.compression, Compression::None);
             EXPECT_EQ(h.Get<QLabel>(kStatusId)->text().toStdString(),
                       "-compress-level for gzip takes a number from 1 to 12, not '13'");
         }},
        {"-Help with a capital letter is unrecognised",
         {"-Help", "-input", "DATA"},
         [](DialogHarness& h) {
             // Matching is case-sensitive: "-Help" is unknown, nothing exits, and the following
             // -input still applies.
             EXPECT_FALSE(h.dlg().ExitRequested());
             EXPECT_EQ(h.dlg().Criteria().input, Data());
         }},
    };
    // SCOPED_TRACE adds the case name to every failure in this iteration; the harness is destroyed
    // at the end of each pass.
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        DialogHarness harness(Expand(c.options));
        c.check(harness);
    }
}

// Values are rejected for being out of range (0, 65), non-numeric ("abc") or, for "-3", below 1: a
// dash and a digit is read as a value and then refused. Each shows the warning, and both the
// setting and the field keep 8.
TEST_F(CommandLineTest, BadThreadCountsShowTheWarningAndKeepEight) {
    for (const char* value : {"0", "65", "abc", "-3"}) {
        SCOPED_TRACE(value);
        DialogHarness h({"-threads", value});
        EXPECT_TRUE(h.Shown(kThreadsWarningId));
        EXPECT_EQ(h.dlg().Criteria().threads, 8);
        EXPECT_EQ(Text(h.Get<QLineEdit>(kThreadsId)), "8");
    }
}

// Days are local days: the fixture sets the time zone for each case.
class DayOptionTest : public ::testing::Test {
protected:
    // hadZone_ tells an unset TZ apart from one set to an empty string, so TearDown can put back
    // exactly what was there.
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        hadZone_ = zone != nullptr;
        if (hadZone_) savedZone_ = zone;
    }
    // tzset re-reads TZ; without it the C library would keep converting in the zone the last case
    // used.
    void TearDown() override {
        if (hadZone_) {
            setenv("TZ", savedZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // setenv alone does not change local-time conversion until tzset re-reads TZ.
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

private:
    bool hadZone_ = false;
    std::string savedZone_;
};

// UTC midnights of March 2020.
constexpr int64_t kMarch1 = 1583020800;
// Each constant is 86400 seconds, one day, after the previous one.
constexpr int64_t kMarch2 = 1583107200;
constexpr int64_t kMarch3 = 1583193600;

// The start bound is the UTC midnight of the UTC day that contains the local start midnight; the
// end bound is the next UTC midnight after the end day's. In UTC0, 2020-03-02 to 2020-03-02 gives
// kMarch2 to kMarch3.
TEST_F(DayOptionTest, DaysBecomeUtcMidnightBounds) {
    struct DayCase {
        const char* zone;
        std::vector<std::string> options;
        QDate startShown;
        int64_t utcStart;
        // An invalid QDate stands for today, which is resolved when the case runs.
        QDate endShown;  // invalid: today
        int64_t utcEnd;
    };
    // Default-constructed, hence invalid, marking the end days that should show today.
    const QDate today;
    // JST-9 is nine hours ahead, so local midnight of March 2 is 15:00 UTC on March 1, giving
    // kMarch1. "20200231" rolls past February's 29 days to March 2. Seven- and nine-digit values,
    // a day before 1970 and month 13 leave the defaults and 0. In EST5, local midnight is 05:00
    // UTC the same day, giving kMarch2. A case without -endtime keeps utcEnd at 0.
    const std::vector<DayCase> cases = {
        {"UTC0", {"-starttime", "20200302", "-endtime", "20200302"}, {2020, 3, 2}, kMarch2, {2020, 3, 2}, kMarch3},
        // East of UTC local midnight lies in the previous UTC day.
        {"JST-9", {"-starttime", "20200302", "-endtime", "20200302"}, {2020, 3, 2}, kMarch1, {2020, 3, 2}, kMarch2},
        {"JST-9", {"-starttime", "20200231"}, {2020, 3, 2}, kMarch1, today, 0},
        {"UTC0", {"-starttime", "2020031", "-endtime", "202003021"}, {2000, 1, 1}, 0, today, 0},
        {"UTC0", {"-starttime", "19691231", "-endtime", "20201301"}, {2000, 1, 1}, 0, today, 0},
        // Behind UTC the whole local day lies in one UTC day.
        {"EST5", {"-starttime", "20200302"}, {2020, 3, 2}, kMarch2, today, 0},
    };
    for (const DayCase& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.options[1]);
        // The zone is set before the harness is built because the options are converted during
        // construction.
        UseZone(c.zone);
        DialogHarness h(c.options);
        EXPECT_EQ(h.Get<QDateEdit>(kStartDayId)->date(), c.startShown);
        EXPECT_EQ(h.dlg().Criteria().utcStart, c.utcStart);
        // Invalid expected days are compared with today at the moment of the check.
        EXPECT_EQ(h.Get<QDateEdit>(kEndDayId)->date(), c.endShown.isValid() ? c.endShown : QDate::currentDate());
        EXPECT_EQ(h.dlg().Criteria().utcEnd, c.utcEnd);
    }
}

// No day options, so both bounds start at 0 and change only through the pickers.
TEST_F(DayOptionTest, PickingADayChangesOnlyItsDate) {
    UseZone("UTC0");
    DialogHarness h;
    // As a user's choice: the picker's change notification runs the handler.
    h.Get<QDateEdit>(kStartDayId)->setDate(QDate(2020, 3, 2));
    // setDate emits the picker's change notification, so each call runs the dialog's handler just
    // as a user's pick would.
    h.Get<QDateEdit>(kEndDayId)->setDate(QDate(2020, 3, 2));
    EXPECT_EQ(h.dlg().Criteria().utcStart, kMarch2);
    EXPECT_EQ(h.dlg().Criteria().utcEnd, kMarch3);
    // A single day spans exactly 86400 seconds.
    EXPECT_EQ(h.dlg().Criteria().utcEnd - h.dlg().Criteria().utcStart, 86400);

    // An Ending Day before the Starting Day is taken as it is.
    h.Get<QDateEdit>(kEndDayId)->setDate(QDate(2020, 3, 1));
    // An end of March 1 gives utcEnd kMarch2, equal to utcStart: an empty range, neither swapped
    // nor refused.
    EXPECT_EQ(h.dlg().Criteria().utcEnd, kMarch2);
    EXPECT_EQ(h.dlg().Criteria().utcStart, kMarch2);
}

// Whatever follows, help or version stops option processing: no folder is filled and no export is
// flagged. Help in any spelling (-help, -h, -?) beats -version wherever it appears.
TEST_F(CommandLineTest, HelpAndVersionEndTheProgramBeforeAnyOtherOption) {
    struct ExitCase {
        std::vector<std::string> options;
        bool usage;
    };
    const std::vector<ExitCase> cases = {
        {{"-help", "-version", "-input", "DATA"}, true},
        {{"-version", "-h", "-export"}, true},
        {{"-?"}, true},
        {{"-version", "-input", "DATA", "-export"}, false},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.options[0]);
        // Capture starts before the harness is built, because the text is printed during
        // construction.
        testing::internal::CaptureStdout();
        DialogHarness h(Expand(c.options));
        std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(h.dlg().ExitRequested());
        // rfind starting at position 0 can only match at 0, so this tests for a prefix.
        EXPECT_EQ(printed.rfind("\n\n  Usage : ZARNExportUtility.exe [options]\n", 0) == 0, c.usage);
        EXPECT_EQ(printed.rfind("ZARNExportUtility.exe Version 1.0.0 (Built ", 0) == 0, !c.usage);
        EXPECT_EQ(Text(h.Get<QLineEdit>(kDataFolderId)), "");
        EXPECT_FALSE(h.dlg().Criteria().exportAtStart);
    }
}

// Runs the program without any display (help and version need none), or
// with `display` as DISPLAY; `errors` receives its standard error.
std::string RunProgram(const QStringList& arguments, int& exitCode, std::string* errors = nullptr,
                       const QString& display = QString()) {
    // Removes the inherited display variables so the child has no display unless `display`
    // supplies one. A crash is reported as -1, which never equals the expected 0 or 2.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(name);
    if (!display.isEmpty()) environment.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZARN_GUI_EXECUTABLE), arguments);
    // Waits at most 60 seconds; output is read only after the process has finished.
    EXPECT_TRUE(process.waitForFinished(60000));
    exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (errors != nullptr) *errors = process.readAllStandardError().toStdString();
    return process.readAllStandardOutput().toStdString();
}

TEST(ProgramConsoleTest, HelpPrintsTheUsageTextAndExitsWithZero) {
    int exitCode = -1;
    // Both options are given so the test also shows that help beats version.
    std::string usage = RunProgram({QStringLiteral("-help"), QStringLiteral("-version")}, exitCode);
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(usage.rfind("\n\n  Usage : ZARNExportUtility.exe [options]\n\n    Options:             Description\n", 0), 0u);
    EXPECT_NE(usage.find("\n      -output            Output directory location where output and logs will be  written\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\n      -threads           Number of output processing threads, range is 1-64, default is 16\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\n      -exclude\t\t\t Enable excluding messages matching the regular expression\n"),
              std::string::npos);
    EXPECT_NE(usage.find("\n      -limit\t\t\t Limit output file size to 4GB\n"), std::string::npos);
    const std::string end = "\n\n      -help              This CommandLine help. Also available with -h and -? options\n\n\n";
    // Guards substr, which would throw if the output were shorter than the expected ending.
    ASSERT_GE(usage.size(), end.size());
    EXPECT_EQ(usage.substr(usage.size() - end.size()), end);
    EXPECT_EQ(usage.find("ZARNExportUtility.exe Version"), std::string::npos) << "help wins over version";
}

TEST(ProgramConsoleTest, VersionPrintsOneLineAndExitsWithZero) {
    int exitCode = -1;
    std::string version = RunProgram({QStringLiteral("-version")}, exitCode);
    EXPECT_EQ(exitCode, 0);
    // \A and \z anchor the whole output, so the version must be exactly one line ending in a
    // newline; the build stamp is a month abbreviation, a space-padded day, a year and a time.
    QRegularExpression line(QStringLiteral("\\AZARNExportUtility\\.exe Version 1\\.0\\.0 \\(Built [A-Z][a-z]{2} "
                                           "[ 123][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\)\n\\z"));
    EXPECT_TRUE(line.match(QString::fromStdString(version)).hasMatch()) << version;
}

// Three runs: no display with no arguments, no display with a full export command, and a display
// nobody serves. Each must exit with 2, print nothing on standard output and give a single hint
// line on standard error.
TEST_F(CommandLineTest, WithoutADisplayOneLineSaysWhatToDoInstead) {
    struct DisplayCase {
        const char* display;  // empty: unset
        QStringList arguments;
    };
    const std::string out = dir_->Path("no-display-out");
    std::filesystem::create_directories(out);
    // An X display number that no server on this machine listens on.
    const QString deadDisplay = QStringLiteral(":%1").arg(4000 + ::getpid() % 1000);
    for (const DisplayCase& c : std::vector<DisplayCase>{
             {"", {}},
             {"", {"-input", QString::fromStdString(Data()), "-output", QString::fromStdString(out), "-export", "-exit"}},
             {"dead", {"-export", "-exit"}}}) {
        SCOPED_TRACE(std::string(c.display) + " " + c.arguments.join(' ').toStdString());
        int exitCode = -1;
        std::string errors;
        // A non-empty display field selects the unserved display; an empty one leaves DISPLAY
        // unset.
        std::string printed = RunProgram(c.arguments, exitCode, &errors, *c.display ? deadDisplay : QString());
        EXPECT_EQ(exitCode, 2);
        EXPECT_EQ(printed, "");
        ASSERT_FALSE(errors.empty());
        // The first newline being the last character means exactly one line.
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
        for (const char* hint : {"no display", "zarn-export", "QT_QPA_PLATFORM=offscreen", "-export -exit"}) {
            EXPECT_NE(errors.find(hint), std::string::npos) << hint << " in " << errors;
        }
    }
    // Even the run given valid folders with -export -exit wrote nothing.
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "nothing was exported";
}

TEST_F(CommandLineTest, QtsOwnOptionsAreUnrecognisedOptionsOfTheProgram) {
    // Qt would take -platform for itself and abort on a platform it lacks;
    // the program ignores it like any option it does not know.
    const std::string out = dir_->Path("qt-options-out");
    std::filesystem::create_directories(out);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the child start without a display, so only the Qt options are
    // under test.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(ZARN_GUI_EXECUTABLE),
                  {"-platform", "nosuchplatform", "-reverse", "-stylesheet", "/nonexistent.qss", "-input",
                   QString::fromStdString(Data()), "-output", QString::fromStdString(out), "-threads", "1",
                   "-export", "-exit"});
    // A real export runs here with one thread, hence the longer wait.
    ASSERT_TRUE(process.waitForFinished(120000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // The folder shows the export ran in the default Tidebridge format despite the Qt options.
    EXPECT_TRUE(std::filesystem::exists(out + "/output-tidebridge"));
}

}  // namespace
}  // namespace zarn

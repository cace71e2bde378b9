// Runs from the window: Export hands every criterion to the engine, the
// preview, status and progress follow the run, Pause and the close request
// work during it, and the command line's export and exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>

#include "support/datafolder.h"
#include "support/tempdir.h"
#include "support/timezone.h"
#include "ui/shelltreectrlex.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;
namespace fs = std::filesystem;

// Each of the fixture's three devices gets this many messages, so a full unfiltered export writes
// 3 × 10 = 30 lines.
constexpr int kMessagesPerDevice = 10;

// Message i of a device that AddDevice made, "<relative> <i>", is stamped
// 2020-05-06T12:55:53.123Z plus i seconds; its archive's stem is the address.
std::string Address(const std::string& relative) { return relative.substr(relative.rfind('/') + 1); }
// Builds the line that SIMPLE format writes for message i. The seconds carry into the minutes: for
// i = 7, 53 + 7 = 60 gives minute 55 + 1 = 56 and second 0, so the time is "12:56:00".
std::string SimpleLine(const std::string& relative, int i) {
    char time[16];
    std::snprintf(time, sizeof time, "12:%02d:%02d", 55 + (53 + i) / 60, (53 + i) % 60);
    return "2020-05-06T" + std::string(time) + ".123Z " + Address(relative) + " app - - " + relative + " " +
           std::to_string(i);
}
// Builds the default format's line for message i. The millisecond field grows by 1000 per message,
// in step with SimpleLine's one-second steps, and the host field is "host-" and the address.
std::string TidebridgeLine(const std::string& relative, int i) {
    return "[app] [host-" + Address(relative) + "] [" + Address(relative) + "] [" +
           std::to_string(1588769753123 + i * 1000) + "] [] " + relative + " " + std::to_string(i);
}
// The output file of a device's messages on thread 0.
std::string FileOf(const std::string& relative) {
    return "host-" + Address(relative) + "__app__" + Address(relative) + "__0.1.log";
}

// Each test starts from a fresh temporary folder. It holds three devices, two of them under the
// same "Firewall" folder, and an empty "out" folder.
class RunControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::AddDevice(Data(), "Firewall/10.0.0.1", kMessagesPerDevice);
        test::AddDevice(Data(), "Firewall/10.0.0.2", kMessagesPerDevice);
        test::AddDevice(Data(), "Linux/10.0.0.3", kMessagesPerDevice);
        test::AddFolder(dir_.path(), "out");
    }
    std::string Data() const { return dir_.Path("data"); }
    std::string Out() const { return dir_.Path("out"); }
    std::string P(const std::string& relative) const { return Data() + "/" + relative; }

    // Both folders must be accepted before Export is enabled. Tests call this first so that a
    // click on Export actually starts a run.
    static void Ready(DialogHarness& h, const std::string& data, const std::string& out) {
        h.SetFolder(kDataFolderId, data);
        h.SetFolder(kOutputFolderId, out);
        ASSERT_TRUE(h.Enabled(kExportId));
    }
    // The text of the run log in `folder`; empty when there is none.
    static std::string RunLog(const std::string& folder) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder, ec)) {
            if (entry.path().filename().string().rfind("ZARNExportUtility-", 0) == 0)
                return test::ReadFile(entry.path().string());
        }
        return std::string();
    }
    // Only whole lines match, so "  devices=2" is not found inside "  devices=20".
    static bool HasLogText(const std::string& log, const std::string& text) {
        for (const std::string& line : test::LogTexts(log)) {
            if (line == text) return true;
        }
        return false;
    }
    static std::string Status(DialogHarness& h) { return h.Get<QLabel>(kStatusId)->text().toStdString(); }

    test::TempDir dir_;
};

// Each test here clicks Export and checks the results right after the click returns, so the run
// has ended by then. The test hook gDuringRun is called while the run is under way.
TEST_F(RunControlTest, ExportHandsEveryCriterionToTheRun) {
    // The picked days are local days: in UTC their bounds are known.
    test::ScopedTimeZone utc("UTC0");
    test::AddFolder(Out(), "output");
    // A file left in the format folder from an earlier run must be gone afterwards, because clean
    // is ticked.
    test::WriteFile(Out() + "/output/stale.log", "from an earlier run\n");
    DialogHarness h;
    Ready(h, Data(), Out());
    h.Get<QRadioButton>(kSimpleId)->click();
    h.Get<QPlainTextEdit>(kRegexId)->setPlainText("[13579]$");
    // No focus change happens in the test, so the focus-leave handler is called directly to take
    // the new text.
    h.dlg().OnEnKillfocusRegex();
    h.Get<QCheckBox>(kExcludeId)->setChecked(true);
    h.Get<QCheckBox>(kCleanId)->setChecked(true);
    h.Get<QCheckBox>(kLimitId)->setChecked(true);
    h.Get<QLineEdit>(kThreadsId)->setText("1");
    // The same is done for the thread count.
    h.dlg().OnEnKillfocusThreads();
    h.Get<QDateEdit>(kStartDayId)->setDate(QDate(2020, 5, 1));
    h.Get<QDateEdit>(kEndDayId)->setDate(QDate(2020, 5, 31));
    auto* tree = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    QTreeWidgetItem* firewall = tree->GetRootItem()->child(0);
    ASSERT_EQ(firewall->child(1)->text(0), "10.0.0.2");
    CMFCShellTreeCtrlEx::SetCheck(firewall->child(1), false);

    h.Get<QPushButton>(kExportId)->click();

    std::string log = RunLog(Out());
    // 1 May 2020 00:00 UTC, and the midnight after 31 May.
    const std::vector<std::string> settingsBlock = {
        "  input=" + Data(),       "  devices=2",      "  output=" + Out(), "  format=SIMPLE",
        "  utcStart=1588291200",   "  utcEnd=1590969600",
        "  regexFilter=[13579]$", "  exclude=TRUE",   "  threads=1",       "  clean=TRUE",
        "  limit=TRUE"};
    // Each setting must appear in the run log as a line of its own.
    for (const std::string& setting : settingsBlock) {
        EXPECT_TRUE(HasLogText(log, setting)) << setting;
    }

    // The even half of the two ticked devices; the old file is gone.
    std::map<std::string, std::string> expected;
    for (const char* device : {"Firewall/10.0.0.1", "Linux/10.0.0.3"}) {
        // Each line ends with " " and its index. The regex matches an odd last digit and exclude
        // drops those lines, so only i = 0, 2, 4, 6, 8 remain. SIMPLE output goes to "output", not
        // "output-tidebridge".
        for (int i = 0; i < kMessagesPerDevice; i += 2) expected[FileOf(device)] += SimpleLine(device, i) + "\n";
    }
    EXPECT_EQ(test::ReadTree(Out() + "/output"), expected);

    // rfind(text, 0) == 0 checks that the status line starts with this text, leading space
    // included.
    EXPECT_EQ(Status(h).rfind(" Export of 2 ZARN Devices Completed in ", 0), 0u) << Status(h);
    EXPECT_EQ(h.Get<QProgressBar>(kProgressId)->value(), 100);
    EXPECT_TRUE(h.Enabled(kExportId));
    EXPECT_TRUE(h.Enabled(kDataFolderId));
    EXPECT_FALSE(h.Enabled(kPauseId));
}

// With every box unticked the log reports devices=0, yet all 3 × 10 lines are written.
TEST_F(RunControlTest, EveryBoxUncheckedExportsEveryDevice) {
    DialogHarness h;
    Ready(h, Data(), Out());
    auto* tree = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    CMFCShellTreeCtrlEx::SetCheck(tree->GetRootItem(), false);
    tree->PropagateCheck(tree->GetRootItem(), false);
    h.Get<QPushButton>(kExportId)->click();
    EXPECT_TRUE(HasLogText(RunLog(Out()), "  devices=0"));
    EXPECT_EQ(test::AllLines(Out() + "/output-tidebridge").size(), 3u * kMessagesPerDevice);
}

TEST_F(RunControlTest, PreviewShowsTheRunsLines) {
    DialogHarness h;
    Ready(h, Data(), Out());
    auto* window = h.Get<QPlainTextEdit>(kPreviewWindowId);
    h.Get<QCheckBox>(kPreviewId)->click();
    std::deque<std::string> stale{"left from before"};
    // A line left in the window before Export must not survive the run.
    CZARNExportUtilityDlg::OnPreviewLines(stale);

    h.Get<QPushButton>(kExportId)->click();

    QStringList shown = window->toPlainText().split(QLatin1Char('\n'));
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.front(), "");
    std::vector<std::string> lines;
    // Skip the empty first element, then sort, so the order in which the run delivered lines does
    // not matter.
    for (qsizetype i = 1; i < shown.size(); ++i) lines.push_back(shown[i].toStdString());
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, test::AllLines(Out() + "/output-tidebridge"));
    EXPECT_TRUE(h.Get<QCheckBox>(kPreviewId)->isChecked());
}

TEST_F(RunControlTest, WithoutPreviewTheWindowIsEmptiedAndStaysEmpty) {
    DialogHarness h;
    Ready(h, Data(), Out());
    std::deque<std::string> stale{"left from before"};
    CZARNExportUtilityDlg::OnPreviewLines(stale);
    bool previewOnDuringRun = false;
    // The hook may be called more than once; any call that finds a preview callback set marks the
    // run.
    test::gDuringRun = [&]() { previewOnDuringRun |= h.dlg().Engine().previewCallback != nullptr; };

    h.Get<QPushButton>(kExportId)->click();

    EXPECT_FALSE(previewOnDuringRun);
    EXPECT_EQ(h.Get<QPlainTextEdit>(kPreviewWindowId)->toPlainText(), "");
    EXPECT_EQ(test::AllLines(Out() + "/output-tidebridge").size(), 3u * kMessagesPerDevice);
}

TEST_F(RunControlTest, PauseAndResumeDuringARun) {
    DialogHarness h;
    Ready(h, Data(), Out());
    auto* pause = h.Get<QPushButton>(kPauseId);
    int calls = 0;
    std::vector<std::pair<bool, QString>> seen;
    // The first call pauses and the second resumes; later calls do nothing, so the run can finish.
    test::gDuringRun = [&]() {
        if (++calls > 2) return;
        pause->click();
        seen.emplace_back(h.dlg().Engine().paused.load(), pause->text());
    };

    h.Get<QPushButton>(kExportId)->click();

    ASSERT_EQ(seen.size(), 2u);
    // Pausing sets the engine's flag and relabels the button "Resume"; resuming reverses both.
    EXPECT_EQ(seen[0], std::make_pair(true, QStringLiteral("Resume")));
    EXPECT_EQ(seen[1], std::make_pair(false, QStringLiteral("Pause")));
    EXPECT_EQ(Status(h).rfind(" Export of 3 ZARN Devices Completed in ", 0), 0u) << Status(h);
    EXPECT_EQ(test::AllLines(Out() + "/output-tidebridge").size(), 3u * kMessagesPerDevice);
}

TEST_F(RunControlTest, CloseRequestDuringARunAnsweredNoChangesNothing) {
    DialogHarness h;
    Ready(h, Data(), Out());
    QSignalSpy closed(&h.dlg(), &QDialog::finished);
    bool abortedAfterNo = true;
    test::gDuringRun = [&]() {
        // h.answers supplies replies to the dialog's questions in order and h.asked records their
        // texts. Acting only while nothing has been asked limits this to one close request.
        if (!h.asked.empty()) return;
        h.answers = {QMessageBox::No};
        h.dlg().reject();
        abortedAfterNo = h.dlg().Engine().aborted;
    };

    h.Get<QPushButton>(kExportId)->click();

    EXPECT_EQ(h.asked, std::vector<QString>{"Are you sure you want to abort processing?"});
    EXPECT_FALSE(abortedAfterNo);
    EXPECT_EQ(Status(h).rfind(" Export of 3 ZARN Devices Completed in ", 0), 0u) << Status(h);
    EXPECT_EQ(closed.count(), 0);
}

// The abort is asked for while the run is paused and the preview is on, to show that the abort
// undoes both.
TEST_F(RunControlTest, CloseRequestDuringAPausedRunAnsweredYesAborts) {
    DialogHarness h;
    Ready(h, Data(), Out());
    h.Get<QCheckBox>(kPreviewId)->click();
    QSignalSpy closed(&h.dlg(), &QDialog::finished);
    struct Seen {
        // Each field starts at the opposite of the value the test expects, so a hook that never
        // ran fails the checks.
        bool paused = true, aborted = false, previewSwitch = true, previewCallback = true;
        QString pauseText;
        std::string status;
        size_t askedAfterSecond = 0;
    } seen;
    bool done = false;
    test::gDuringRun = [&]() {
        if (done) return;
        done = true;
        h.Get<QPushButton>(kPauseId)->click();
        // Yes answers the abort question. Ok answers the second close request's message.
        h.answers = {QMessageBox::Yes, QMessageBox::Ok};
        h.dlg().reject();
        ZARNConverterUtils& engine = h.dlg().Engine();
        seen = {engine.paused,
                engine.aborted,
                h.Get<QCheckBox>(kPreviewId)->isChecked(),
                engine.previewCallback != nullptr,
                h.Get<QPushButton>(kPauseId)->text(),
                Status(h),
                0};
        h.dlg().reject();  // before the run has ended: ignored
        seen.askedAfterSecond = h.asked.size();
    };

    h.Get<QPushButton>(kExportId)->click();

    // Aborting cleared the pause, unticked the preview, dropped the engine's preview callback and
    // relabelled the button "Pause".
    EXPECT_FALSE(seen.paused);
    EXPECT_TRUE(seen.aborted);
    EXPECT_FALSE(seen.previewSwitch);
    EXPECT_FALSE(seen.previewCallback);
    EXPECT_EQ(seen.pauseText, "Pause");
    EXPECT_EQ(seen.status, "Aborting processing, Please wait...");
    EXPECT_EQ(h.asked, (std::vector<QString>{"Are you sure you want to abort processing?",
                                             "Please wait for abort processing to complete, then try again"}));
    EXPECT_EQ(seen.askedAfterSecond, 2u);
    EXPECT_TRUE(HasLogText(RunLog(Out()), "Aborting processing, Please wait..."));
    EXPECT_EQ(Status(h).rfind(" Export Aborted after ", 0), 0u) << Status(h);
    EXPECT_EQ(closed.count(), 0) << "an abort keeps the window open";

    // After the run the close request asks the idle question.
    h.answers = {QMessageBox::No};
    // With no run under way, the close request asks a different question; No keeps the window
    // open.
    h.dlg().reject();
    EXPECT_EQ(h.asked.back(), "Are you sure you want to exit?");
}

TEST_F(RunControlTest, ExportOptionWaitsForAValidOutputFolder) {
    DialogHarness h({"-input", Data(), "-output", Out() + "/missing", "-export"});
    // The posted Export is handled here, but with a missing output folder it stays pending: no
    // log, no output.
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.dlg().Criteria().exportAtStart);
    EXPECT_EQ(RunLog(Out()), "");
    EXPECT_FALSE(fs::exists(Out() + "/output-tidebridge"));

    h.SetFolder(kOutputFolderId, Out());
    // A valid output folder clears the pending flag and posts the export, which the next
    // processEvents runs.
    EXPECT_FALSE(h.dlg().Criteria().exportAtStart);
    QCoreApplication::processEvents();
    EXPECT_NE(RunLog(Out()), "");
    EXPECT_EQ(test::AllLines(Out() + "/output-tidebridge").size(), 3u * kMessagesPerDevice);
}

// Runs the dialog modally, with a limit so that a window that fails to
// close ends the test instead of hanging it.
int RunModally(DialogHarness& h) {
    // After 120 seconds the timer ends the dialog with -1, so a window that never closes fails the
    // Accepted check instead of hanging.
    QTimer::singleShot(120000, &h.dlg(), [&h]() { h.dlg().done(-1); });
    return h.dlg().DoModal();
}

TEST_F(RunControlTest, ExportAndExitOptionsCloseTheWindowAfterTheRun) {
    DialogHarness h({"-input", Data(), "-output", Out(), "-export", "-exit"}, false);
    EXPECT_EQ(RunModally(h), QDialog::Accepted);
    EXPECT_EQ(test::AllLines(Out() + "/output-tidebridge").size(), 3u * kMessagesPerDevice);
}

TEST_F(RunControlTest, ExportAndExitOptionsCloseTheWindowAfterAnAbort) {
    DialogHarness h({"-input", Data(), "-output", Out(), "-export", "-exit"}, false);
    // The abort is requested on the first hook call only; the window must still close by itself,
    // as Accepted.
    test::gDuringRun = [&h]() {
        if (!h.asked.empty()) return;
        h.answers = {QMessageBox::Yes, QMessageBox::Ok};
        h.dlg().reject();
    };
    EXPECT_EQ(RunModally(h), QDialog::Accepted);
    EXPECT_EQ(h.asked.size(), 2u);
    EXPECT_TRUE(HasLogText(RunLog(Out()), "Aborting processing, Please wait..."));
}

TEST_F(RunControlTest, ExportAndExitOptionsKeepTheWindowWhenTheRunCannotStart) {
    DialogHarness h({"-input", Data(), "-output", Out(), "-export", "-exit"});
    QSignalSpy closed(&h.dlg(), &QDialog::finished);
    // The output folder goes away before the posted Export is handled: no
    // run log can be made and the run does not start.
    fs::remove_all(Out());
    QCoreApplication::processEvents();
    EXPECT_FALSE(h.dlg().Criteria().exportAtStart);
    EXPECT_EQ(closed.count(), 0);
    EXPECT_FALSE(fs::exists(Out()));
    EXPECT_TRUE(h.Enabled(kDataFolderId));
}

TEST_F(RunControlTest, RefusedExportSaysWhyInTheStatusLine) {
    struct RefusalCase {
        const char* name;
        std::function<void(const std::string& out)> spoil;
        std::string (*expected)(const std::string& out);
        bool outputStillValid;
    };
    // The first case removes the output folder itself. The second only puts a file where the
    // format's folder would go, so the output folder stays valid.
    const std::vector<RefusalCase> cases = {
        {"output folder removed", [](const std::string& out) { fs::remove_all(out); },
         [](const std::string& out) { return "Output folder " + out + " does not exist: nothing exported"; }, false},
        {"format folder is a file",
         [](const std::string& out) { test::WriteFile(out + "/output-tidebridge", "x"); },
         [](const std::string& out) {
             return "Output folder " + out + "/output-tidebridge is not a folder: nothing exported";
         },
         true},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own folder, so the two cases cannot affect each other.
        const std::string out = dir_.Path(std::string("refused-") + (c.outputStillValid ? "a" : "b"));
        fs::create_directories(out);
        DialogHarness h;
        Ready(h, Data(), out);
        c.spoil(out);
        h.Get<QPushButton>(kExportId)->click();
        EXPECT_EQ(Status(h), c.expected(out));
        EXPECT_EQ(h.dlg().Refusal(), c.expected(out));
        // A folder that went away shows its warning, and Export waits for another.
        EXPECT_EQ(h.Enabled(kExportId), c.outputStillValid);
        EXPECT_EQ(h.Shown(kOutputFolderWarningId), !c.outputStillValid);
        EXPECT_EQ(h.dlg().ExitStatus(), 0) << "a person can correct it";
    }
}

TEST_F(RunControlTest, EndOfRunTellsWhereTheLogAndTheOutputAre) {
    DialogHarness h;
    std::vector<std::string> opened;
    // Records each path the dialog asks to open. The first call reports success and the second
    // failure, to bring up the dialog's no-program message.
    h.dlg().openPath = [&opened](const std::string& path) {
        opened.push_back(path);
        return opened.size() == 1;  // the second finds no program
    };
    Ready(h, Data(), Out());
    auto* status = h.Get<QLabel>(kStatusId);
    EXPECT_TRUE(status->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(status->textInteractionFlags() & Qt::TextSelectableByKeyboard);
    h.Get<QPushButton>(kExportId)->click();

    const std::string runLog = h.dlg().Engine().results().runLogPath;
    ASSERT_TRUE(fs::is_regular_file(runLog));
    uint64_t bytes = 0;
    size_t files = 0;
    // The tooltip's file count and byte total are computed here from the folder itself.
    for (const auto& entry : fs::directory_iterator(Out() + "/output-tidebridge")) {
        bytes += fs::file_size(entry.path());
        ++files;
    }
    ASSERT_EQ(files, 3u);
    const std::string tip = status->toolTip().toStdString();
    EXPECT_NE(tip.find("Run log: " + runLog + "\n"), std::string::npos) << tip;
    EXPECT_NE(tip.find("Output: " + Out() + "/output-tidebridge, 3 files, " + std::to_string(bytes) + " bytes written"),
              std::string::npos)
        << tip;

    // The context menu, as the Menu key opens it: each action in turn.
    for (const char* action : {"openRunLogAction", "openOutputAction", "copyStatusAction"}) {
        // Queued before the signal is emitted, the check runs once the menu is the active popup.
        // It fails if the named action is missing or disabled.
        QTimer::singleShot(0, [action]() {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            QAction* item = menu->findChild<QAction*>(QString::fromLatin1(action));
            ASSERT_NE(item, nullptr);
            EXPECT_TRUE(item->isEnabled());
            item->trigger();
            menu->close();
        });
        // Emitting the signal opens the menu at this point, as the Menu key would.
        emit status->customContextMenuRequested(QPoint(2, 2));
    }
    EXPECT_EQ(opened, (std::vector<std::string>{runLog, Out() + "/output-tidebridge"}));
    ASSERT_EQ(h.asked.size(), 1u) << "no program for the second";
    EXPECT_EQ(h.asked[0].toStdString(), "No program was found to open " + Out() + "/output-tidebridge");
    // The copy action puts the status text on the clipboard exactly as shown.
    EXPECT_EQ(QApplication::clipboard()->text(), status->text());
    EXPECT_NE(Status(h).find("Completed in"), std::string::npos);

    // A refusal replaces the summary, and with it what the tooltip said.
    fs::remove_all(Out());
    // Export is refused now, and the refusal's status line replaces the summary.
    h.Get<QPushButton>(kExportId)->click();
    EXPECT_EQ(status->toolTip(), "");
    EXPECT_NE(Status(h).find("does not exist"), std::string::npos);
}

TEST_F(RunControlTest, AfterARunTheFocusIsOnExport) {
    DialogHarness h;
    Ready(h, Data(), Out());
    h.dlg().show();
    h.dlg().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&h.dlg()));
    // The user last worked in the output folder's field.
    h.Get<QLineEdit>(kOutputFolderId)->setFocus();
    h.Get<QPushButton>(kExportId)->click();
    EXPECT_FALSE(RunLog(Out()).empty());
    EXPECT_EQ(QApplication::focusWidget(), h.Get<QWidget>(kExportId));
    // Focus moves to Export without leaving selected text in the field that had it before.
    EXPECT_FALSE(h.Get<QLineEdit>(kOutputFolderId)->hasSelectedText());
}

// The program itself, started as a script would: it exports and ends by
// itself, writing what the headless exporter writes.
TEST_F(RunControlTest, ProgramWithExportAndExitMatchesTheHeadlessExporter) {
    // A device two folders deep shows that only its address names its output file.
    test::AddDevice(Data(), "Switch/core/10.0.0.4", kMessagesPerDevice);
    test::AddFolder(dir_.path(), "headless");
    // A program that runs past 120 seconds is killed, so the test ends and reports it.
    auto run = [](const char* program, const QStringList& arguments) {
        QProcess process;
        process.start(QString::fromLatin1(program), arguments);
        bool finished = process.waitForFinished(120000);
        if (!finished) process.kill();
        EXPECT_TRUE(finished) << program << " did not end by itself";
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        return process.exitCode();
    };
    const QString data = QString::fromStdString(Data());
    // The GUI program with -export and -exit must end by itself with exit code 0, using one thread
    // as the headless run does.
    EXPECT_EQ(run(ZARN_GUI_EXECUTABLE, {"-input", data, "-output", QString::fromStdString(Out()), "-threads", "1",
                                        "-export", "-exit"}),
              0);
    EXPECT_EQ(run(ZARN_EXPORT_EXECUTABLE,
                  {"-input", data, "-output", QString::fromStdString(dir_.Path("headless")), "-threads", "1"}),
              0);
    std::map<std::string, std::string> expected;
    // No filter is set, so all ten messages of each of the four devices are expected, in the
    // default format.
    for (const char* device : {"Firewall/10.0.0.1", "Firewall/10.0.0.2", "Linux/10.0.0.3", "Switch/core/10.0.0.4"}) {
        for (int i = 0; i < kMessagesPerDevice; ++i) expected[FileOf(device)] += TidebridgeLine(device, i) + "\n";
    }
    std::map<std::string, std::string> fromWindow = test::ReadTree(Out() + "/output-tidebridge");
    EXPECT_EQ(fromWindow, expected);
    // The window's output and the headless exporter's output must match file for file.
    EXPECT_EQ(fromWindow, test::ReadTree(dir_.Path("headless") + "/output-tidebridge"));
}

}  // namespace
}  // namespace zarn

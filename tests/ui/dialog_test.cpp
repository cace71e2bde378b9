// The main dialog: control states for each combination of valid entries,
// the entry checks, re-rooting of the device tree, keys and the About box.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QDateEdit>
#include <QDialog>
#include <QElapsedTimer>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>

#include "support/tempdir.h"
#include "ui/shelltreectrlex.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;

// Fixture holding its own temporary tree. "data" has two Firewall devices, each given a count of
// 2. "out" is a plain folder with no devices, so it serves as a valid output folder and also as an
// invalid data folder.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::AddDevice(dir_.Path("data"), "Firewall/10.0.0.1", 2);
        test::AddDevice(dir_.Path("data"), "Firewall/10.0.0.2", 2);
        test::AddFolder(dir_.path(), "out");
    }
    std::string Data() const { return dir_.Path("data"); }
    std::string Out() const { return dir_.Path("out"); }

    test::TempDir dir_;
};

// Sends the focus event straight to the widget instead of moving real focus. The dialog's focus-in
// and focus-out handlers run even though the window is never shown or activated.
void SendFocus(QWidget* widget, QEvent::Type type) {
    QFocusEvent event(type, Qt::TabFocusReason);
    QCoreApplication::sendEvent(widget, &event);
}

// Controls that are enabled together once a valid data folder is set, and disabled together in the
// "running" state. The table test checks each one against its case's criteria flag.
const int kCriteriaControls[] = {kOutputFolderId, kSimpleId, kSyslogId,    kTidebridgeId, kThreadsId, kCleanId,
                                 kLimitId,        kDeviceTreeId, kStartDayId, kEndDayId,     kRegexId,   kExcludeId};

// Table-driven test. Each case makes its entries on a new harness, then checks the expected
// enabled or shown state of every group of controls.
TEST_F(DialogTest, ControlStatesFollowTheValidEntriesAndTheRun) {
    struct StateCase {
        const char* name;
        std::function<void(DialogHarness&)> enter;
        // Expected states, in the order the loop checks them: the data folder field, the criteria
        // controls, Export, Pause, Preview, and whether the output folder warning is shown.
        bool dataFolder, criteria, exportButton, pause, preview, outputWarning;
    };
    // The output warning appears only while the output folder is unset or missing. An invalid
    // expression leaves it hidden but still turns Export off. The running state turns everything
    // off except Pause.
    const std::vector<StateCase> cases = {
        {"no data folder", [](DialogHarness&) {}, true, false, false, false, false, false},
        {"invalid data folder", [&](DialogHarness& h) { h.SetFolder(kDataFolderId, Out()); },
         true, false, false, false, false, false},
        {"criteria incomplete: no output folder", [&](DialogHarness& h) { h.SetFolder(kDataFolderId, Data()); },
         true, true, false, false, false, true},
        {"criteria incomplete: output folder missing",
         [&](DialogHarness& h) {
             h.SetFolder(kDataFolderId, Data());
             h.SetFolder(kOutputFolderId, Out() + "/missing");
         },
         true, true, false, false, false, true},
        {"criteria incomplete: invalid expression",
         [&](DialogHarness& h) {
             h.SetFolder(kDataFolderId, Data());
             h.SetFolder(kOutputFolderId, Out());
             h.Get<QPlainTextEdit>(kRegexId)->setPlainText("[unclosed");
             // The leave handler is called directly, because setting the text alone does not run
             // the expression check.
             h.dlg().OnEnKillfocusRegex();
         },
         true, true, false, false, false, false},
        {"ready",
         [&](DialogHarness& h) {
             h.SetFolder(kDataFolderId, Data());
             h.SetFolder(kOutputFolderId, Out());
         },
         true, true, true, false, true, false},
        {"running",
         [&](DialogHarness& h) {
             h.SetFolder(kDataFolderId, Data());
             h.SetFolder(kOutputFolderId, Out());
             // Passing true puts the dialog into its running layout without starting an export.
             h.dlg().UpdateControlStates(true);
         },
         false, false, false, true, false, false},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness per case, so no enabled state or entry carries over from the case before.
        DialogHarness h;
        c.enter(h);
        EXPECT_EQ(h.Enabled(kDataFolderId), c.dataFolder);
        // The control id is streamed so a failure names the control that is wrong.
        for (int id : kCriteriaControls) EXPECT_EQ(h.Enabled(id), c.criteria) << "control " << id;
        EXPECT_EQ(h.Enabled(kExportId), c.exportButton);
        EXPECT_EQ(h.Enabled(kPauseId), c.pause);
        EXPECT_EQ(h.Enabled(kPreviewId), c.preview);
        EXPECT_EQ(h.Shown(kOutputFolderWarningId), c.outputWarning);
    }
}

TEST_F(DialogTest, ReadyStateSetsThePauseTextBack) {
    DialogHarness h;
    h.SetFolder(kDataFolderId, Data());
    // The button is given another text before the dialog becomes ready. The check below shows that
    // reaching the ready state writes "Pause" back.
    h.Get<QPushButton>(kPauseId)->setText("Resume");
    h.SetFolder(kOutputFolderId, Out());
    EXPECT_EQ(h.Get<QPushButton>(kPauseId)->text(), "Pause");
}

// Export stays off while the expression field has focus. Leaving the field validates the text and
// only then sets the filter and the warning.
TEST_F(DialogTest, ExpressionFieldWithFocusDisablesExportUntilLeft) {
    DialogHarness h;
    h.SetFolder(kDataFolderId, Data());
    h.SetFolder(kOutputFolderId, Out());
    auto* regex = h.Get<QPlainTextEdit>(kRegexId);

    SendFocus(regex, QEvent::FocusIn);
    EXPECT_FALSE(h.Enabled(kExportId));
    regex->setPlainText("fw[0-9]+");
    SendFocus(regex, QEvent::FocusOut);
    EXPECT_TRUE(h.Enabled(kExportId));
    EXPECT_EQ(h.dlg().Criteria().regexFilter, "fw[0-9]+");

    // After an invalid entry, Export goes off and the warning shows, but the criteria keep the
    // last valid expression.
    SendFocus(regex, QEvent::FocusIn);
    regex->setPlainText("fw(");
    SendFocus(regex, QEvent::FocusOut);
    EXPECT_FALSE(h.Enabled(kExportId));
    EXPECT_TRUE(h.Shown(kRegexWarningId));
    EXPECT_EQ(h.Get<QLabel>(kRegexWarningId)->text(), "<<Invalid Regex>>");
    // The reason, from the expression library, with where it gave up.
    EXPECT_EQ(h.Get<QLabel>(kRegexWarningId)->toolTip(), "missing closing parenthesis at offset 3");
    EXPECT_EQ(h.dlg().Criteria().regexFilter, "fw[0-9]+") << "the last valid expression stays";

    // An empty expression counts as valid. It clears the filter, the warning and its tooltip.
    SendFocus(regex, QEvent::FocusIn);
    regex->setPlainText("");
    SendFocus(regex, QEvent::FocusOut);
    EXPECT_TRUE(h.Enabled(kExportId));
    EXPECT_FALSE(h.Shown(kRegexWarningId));
    EXPECT_EQ(h.Get<QLabel>(kRegexWarningId)->toolTip(), "");
    EXPECT_EQ(h.dlg().Criteria().regexFilter, "");
}

// The cases run in sequence on one field, so each expected value depends on the one before. "0"
// falls back to 8, the count held before any valid entry. "65" and "" fall back to 64, the last
// valid count.
TEST_F(DialogTest, ThreadCountIsCheckedWhenTheFieldIsLeft) {
    struct ThreadCase {
        const char* typed;
        const char* shown;
        bool warning;
    };
    DialogHarness h;
    h.SetFolder(kDataFolderId, Data());
    auto* field = h.Get<QLineEdit>(kThreadsId);
    // In sequence: an invalid entry is replaced by the last valid count.
    for (const ThreadCase& c : std::vector<ThreadCase>{
             {"0", "8", true}, {"64", "64", false}, {"65", "64", true}, {"", "64", true}, {"1", "1", false}}) {
        SCOPED_TRACE(c.typed);
        field->setText(c.typed);
        SendFocus(field, QEvent::FocusOut);
        EXPECT_EQ(field->text().toStdString(), c.shown);
        // The shown text is always numeric, so std::stoi cannot throw here.
        EXPECT_EQ(h.dlg().Criteria().threads, std::stoi(c.shown));
        EXPECT_EQ(h.Shown(kThreadsWarningId), c.warning);
    }
    // Checked once after the loop; the text begins with a space.
    EXPECT_EQ(h.Get<QLabel>(kThreadsWarningId)->text(), " <<Must be between 1 and 64>>");
}

// click() goes through the button's signals, so the dialog's format handler runs as it would for a
// user. The exclusivity check confirms that only one format stays selected.
TEST_F(DialogTest, FormatRadioButtonsSetTheFormat) {
    DialogHarness h;
    h.SetFolder(kDataFolderId, Data());
    h.Get<QRadioButton>(kSimpleId)->click();
    EXPECT_EQ(h.dlg().Criteria().format, Simple);
    EXPECT_FALSE(h.Get<QRadioButton>(kTidebridgeId)->isChecked());
    h.Get<QRadioButton>(kSyslogId)->click();
    EXPECT_EQ(h.dlg().Criteria().format, Syslog5424);
    h.Get<QRadioButton>(kTidebridgeId)->click();
    EXPECT_EQ(h.dlg().Criteria().format, Tidebridge);
}

// Searches only direct children, comparing column 0 text exactly. Returns the first match, or
// nullptr when there is none.
QTreeWidgetItem* ChildNamed(QTreeWidgetItem* parent, const char* name) {
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == name) return parent->child(i);
    }
    return nullptr;
}

// A loaded tree starts fully checked. One device is unticked as a marker: if the tree were
// reloaded, the marker would come back checked.
TEST_F(DialogTest, ReRootingKeepsTheTreeOnlyForTheSameFolder) {
    DialogHarness h;
    auto* tree = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    h.SetFolder(kDataFolderId, Data());
    QTreeWidgetItem* firewall = ChildNamed(tree->GetRootItem(), "Firewall");
    ASSERT_NE(firewall, nullptr);
    CMFCShellTreeCtrlEx::SetCheck(firewall->child(0), false);
    // Looks the item up again on every call, because a reload replaces the items and an earlier
    // pointer would dangle.
    auto device0 = [&]() { return ChildNamed(tree->GetRootItem(), "Firewall")->child(0); };

    // The same folder chosen again: no reload, the box stays unchecked.
    h.dlg().OnEnChangeDataFolder();
    EXPECT_FALSE(CMFCShellTreeCtrlEx::GetCheck(device0()));

    // The same folder in other letter case: here a link with that name.
    std::filesystem::create_directory_symlink(Data(), dir_.Path("DATA"));
    // "DATA" is a link to "data", so the path text differs but the folder is the same. It is
    // accepted as valid without a reload, and the marker stays unticked.
    h.SetFolder(kDataFolderId, dir_.Path("DATA"));
    EXPECT_TRUE(h.dlg().Criteria().inputValid);
    EXPECT_FALSE(CMFCShellTreeCtrlEx::GetCheck(device0()));

    // An invalid folder empties the tree; the valid one then loads fully checked.
    h.SetFolder(kDataFolderId, Out());
    EXPECT_EQ(tree->topLevelItemCount(), 0);
    EXPECT_EQ(tree->rootPath, "");
    EXPECT_EQ(h.Get<QLabel>(kDataFolderWarningId)->text(), "<<Select Valid ZARN data directory>>");
    h.SetFolder(kDataFolderId, Data());
    EXPECT_TRUE(CMFCShellTreeCtrlEx::GetCheck(device0()));
    EXPECT_FALSE(h.Shown(kDataFolderWarningId));
    EXPECT_EQ(tree->treeReady, 1);
}

// "Data" and "data" are two real folders here. Switching between them must reload, so the root
// path and device names follow the one chosen.
TEST_F(DialogTest, FoldersDifferingOnlyInCaseAreDifferentFolders) {
    // On a file system where case matters these are two folders: the tree
    // must show the one chosen, or the export would take the wrong devices.
    test::AddDevice(dir_.Path("Data"), "Linux/10.9.9.9", 1);
    DialogHarness h;
    auto* tree = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    h.SetFolder(kDataFolderId, Data());
    ASSERT_NE(ChildNamed(tree->GetRootItem(), "Firewall"), nullptr);
    h.SetFolder(kDataFolderId, dir_.Path("Data"));
    EXPECT_EQ(tree->rootPath, dir_.Path("Data"));
    EXPECT_NE(ChildNamed(tree->GetRootItem(), "Linux"), nullptr);
    EXPECT_EQ(ChildNamed(tree->GetRootItem(), "Firewall"), nullptr);
}

// Each case browses to a folder that fails its check, fixes the folder on disk, then browses to
// the same folder again.
TEST_F(DialogTest, EveryBrowseResultIsCheckedEvenWhenTheTextStays) {
    // A folder that fails its check, put right on disk, then chosen again:
    // the field's text does not change, the check must still run.
    struct BrowseCase {
        int field;
        std::string folder;
        std::function<void()> putRight;
        std::function<bool(DialogHarness&)> valid;
    };
    // In the data case, "later" exists but holds no devices until putRight adds one. In the output
    // case, "missing" does not exist until putRight creates it.
    const std::vector<BrowseCase> cases = {
        {kDataFolderId, dir_.Path("later"), [&]() { test::AddDevice(dir_.Path("later"), "Linux/10.0.0.9", 1); },
         [](DialogHarness& h) { return h.dlg().Criteria().inputValid && !h.Shown(kDataFolderWarningId); }},
        {kOutputFolderId, dir_.Path("missing"), [&]() { test::AddFolder(dir_.path(), "missing"); },
         [](DialogHarness& h) { return h.dlg().Criteria().outputValid && !h.Shown(kOutputFolderWarningId); }},
    };
    for (const BrowseCase& c : cases) {
        SCOPED_TRACE(c.folder);
        // Created before each case, so the data case starts with an existing but empty folder.
        test::AddFolder(dir_.path(), "later");
        DialogHarness h;
        // The output field only becomes enabled after a valid data folder is set.
        if (c.field == kOutputFolderId) h.SetFolder(kDataFolderId, Data());
        // Replaces the folder picker with one that returns the case's folder. It captures c by
        // reference, which holds for the length of this loop body.
        h.dlg().browseFolder = [&c](const QString&) { return QString::fromStdString(c.folder); };
        // The browse entry is a QAction child of the line edit.
        auto* browse = h.Get<QLineEdit>(c.field)->findChild<QAction*>();
        ASSERT_NE(browse, nullptr);
        browse->trigger();
        ASSERT_EQ(h.Get<QLineEdit>(c.field)->text().toStdString(), c.folder);
        EXPECT_FALSE(c.valid(h));

        c.putRight();
        // The field text does not change this time, so the check must be started by the browse
        // itself, not by a text-change signal.
        browse->trigger();
        EXPECT_TRUE(c.valid(h));
        EXPECT_TRUE(h.Enabled(kOutputFolderId));
    }
}

TEST_F(DialogTest, CalendarsDropRightAligned) {
    DialogHarness h;
    h.SetFolder(kDataFolderId, Data());
    h.dlg().show();
    // The window must be exposed before the popup can be shown and before mapToGlobal gives screen
    // positions.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.dlg()));
    for (int id : {kStartDayId, kEndDayId}) {
        SCOPED_TRACE(id);
        auto* picker = h.Get<QDateEdit>(id);
        // The drop-down arrow sits at the picker's right end.
        QTest::mouseClick(picker, Qt::LeftButton, {}, QPoint(picker->width() - 4, picker->height() / 2));
        // The calendar sits in a popup, and its window() is that popup's frame.
        QWidget* popup = picker->calendarWidget()->window();
        ASSERT_TRUE(popup->isVisible());
        const QPoint pickerBottomRight = picker->mapToGlobal(QPoint(picker->width(), picker->height()));
        // geometry().right() is inclusive, hence the +1. A popup starting at x=40 with width 200
        // has right()=239, and 240 must equal the picker's right edge.
        EXPECT_EQ(popup->geometry().right() + 1, pickerBottomRight.x());
        EXPECT_EQ(popup->geometry().top(), pickerBottomRight.y());
        // Hidden so that the next picker's click opens its own popup.
        popup->hide();
    }
}

TEST_F(DialogTest, EnterDoesNothingAndEscapeAsksToExit) {
    DialogHarness h;
    h.dlg().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.dlg()));
    QTest::keyClick(&h.dlg(), Qt::Key_Return);
    // asked records every question the dialog puts. Empty means Return asked nothing and did not
    // close the window.
    EXPECT_TRUE(h.asked.empty());
    EXPECT_TRUE(h.dlg().isVisible());

    // answers holds the replies to give. No must leave the dialog open.
    h.answers = {QMessageBox::No};
    QTest::keyClick(&h.dlg(), Qt::Key_Escape);
    ASSERT_EQ(h.asked.size(), 1u);
    EXPECT_EQ(h.asked[0], "Are you sure you want to exit?");
    EXPECT_TRUE(h.dlg().isVisible());

    // The window's close button takes the same way.
    h.answers = {QMessageBox::Yes};
    // close() goes through the same confirmation; Yes hides the dialog with a Rejected result.
    h.dlg().close();
    EXPECT_EQ(h.asked.size(), 2u);
    EXPECT_FALSE(h.dlg().isVisible());
    EXPECT_EQ(h.dlg().result(), QDialog::Rejected);
}

TEST_F(DialogTest, AboutBoxFromTheContextMenu) {
    DialogHarness h;
    auto* about = h.dlg().findChild<QAction*>("aboutAction");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "About ZARNExportUtility...");
    QString title;
    QString text;
    bool timedOut = false;
    QElapsedTimer open;
    open.start();
    // Looks for the box from inside its own event loop and clicks its OK
    // button; a box that does not close by it is closed after a minute.
    QTimer poll;
    // about->trigger() blocks in the About box's own event loop. The timer keeps firing inside
    // that loop, which is how this handler can find and close the box.
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QDialog*>(widget);
            // Skips the main dialog, non-dialog windows and hidden ones.
            if (box == nullptr || box == &h.dlg() || !box->isVisible()) continue;
            // The title doubles as a flag, so the text is read and OK is clicked only the first
            // time the box is seen.
            if (title.isEmpty()) {
                title = box->windowTitle();
                if (auto* label = box->findChild<QLabel*>("aboutText")) text = label->text();
                if (auto* ok = test::Control<QPushButton>(box, 1)) ok->click();
            }
            // After 60000 ms with the box still visible, it is rejected so trigger() returns and
            // the test can fail instead of hanging.
            if (box->isVisible() && open.hasExpired(60000)) {
                timedOut = true;
                box->reject();
            }
        }
    });
    poll.start(10);
    about->trigger();
    // Reached only once the box has closed and trigger() has returned.
    poll.stop();
    EXPECT_FALSE(timedOut) << "the About box did not close with its OK button";
    EXPECT_EQ(title, "About ZARNExportUtility");
    EXPECT_EQ(text, "ZARNExportUtility, Version 1.0.0");
}

// Only the opening of each tooltip is compared. Several tips belong to a label rather than the
// input beside it.
TEST_F(DialogTest, TooltipsSitOnTheirControls) {
    struct TipCase {
        int id;
        const char* start;
    };
    DialogHarness h;
    for (const TipCase& c : std::vector<TipCase>{
             {kPreviewId, "Enables sample preview of up to 20,000 events"},
             {kCleanId, "Removes all files in the target output directory"},
             {kLimitId, "Limits the maximum output file size to 4GB"},
             {kThreadsLabelId, "Sets the number of processing threads between 1 and 64"},
             {kSimpleId, "Formats output event messages in a simple to read"},
             {kSyslogId, "Formats output event messages in RFC5424 syslog format"},
             {kTidebridgeId, "Formats output event messages in Brightmere tide-bridge"},
             {kDataFolderLabelId, "Specifies the location of the ZARN hivedir data folder"},
             {kDeviceLabelId, "Optional selection specifying a list of sub-folders"},
             {kRegexLabelId, "Optional regular expression matching pattern"},
             {kTimeFilterLabelId, "Optional time filter selection"},
             {kExcludeId, "Specifies if the Regex is used for exclude filtering."}}) {
        EXPECT_TRUE(h.Get<QWidget>(c.id)->toolTip().startsWith(c.start)) << "control " << c.id;
    }
}

}  // namespace
}  // namespace zarn

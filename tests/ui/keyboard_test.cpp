// The window without a mouse: from the first focus to the end of a run with
// key presses only; typed folder paths, the browse keys, and paths that are
// long or not ASCII.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidgetItem>

#include "platform/filesystem.h"
#include "support/datafolder.h"
#include "support/tempdir.h"
#include "ui/shelltreectrlex.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;

class KeyboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::AddDevice(Data(), "Firewall/10.0.0.1", 4);
        test::AddDevice(Data(), "Firewall/10.0.0.2", 4);
        test::AddDevice(Data(), "Linux/10.0.0.3", 4);
        test::AddFolder(dir_.path(), "out");
    }
    std::string Data() const { return dir_.Path("data"); }
    std::string Out() const { return dir_.Path("out"); }

    // The window shown and active, so that it takes key presses.
    static void Show(DialogHarness& h) {
        h.dlg().show();
        h.dlg().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&h.dlg()));
    }

    test::TempDir dir_;
};

QWidget* Focused() { return QApplication::focusWidget(); }

// Presses Tab until `target` has the focus; false when a whole round of the
// window's tab stops does not reach it.
bool TabTo(QWidget* target) {
    for (int i = 0; i < 60 && Focused() != target; ++i) QTest::keyClick(Focused(), Qt::Key_Tab);
    return Focused() == target;
}

void Type(const std::string& text) { QTest::keyClicks(Focused(), QString::fromStdString(text)); }

QToolButton* BrowseButton(QLineEdit* field) { return field->findChild<QToolButton*>(); }

TEST_F(KeyboardTest, WholeExportWithKeysOnly) {
    DialogHarness h;
    std::vector<QString> pickerStarts;
    h.dlg().browseFolder = [&pickerStarts](const QString& start) {
        pickerStarts.push_back(start);
        return QString();  // cancelled
    };
    Show(h);
    auto* dataField = h.Get<QLineEdit>(kDataFolderId);
    auto* outputField = h.Get<QLineEdit>(kOutputFolderId);

    // The first focus is the data folder; a typed path is checked on Enter.
    ASSERT_EQ(Focused(), dataField);
    Type(Data());
    EXPECT_FALSE(h.dlg().Criteria().inputValid) << "checked only once typed to the end";
    QTest::keyClick(Focused(), Qt::Key_Return);
    ASSERT_TRUE(h.dlg().Criteria().inputValid);
    EXPECT_TRUE(h.Enabled(kOutputFolderId));

    // Enter on a checked path, F4, the browse button (a tab stop) with
    // Space, and its shortcut each open the picker.
    QTest::keyClick(Focused(), Qt::Key_Return);
    QTest::keyClick(Focused(), Qt::Key_F4);
    QTest::keyClick(Focused(), Qt::Key_Tab);
    ASSERT_EQ(Focused(), BrowseButton(dataField));
    QTest::keyClick(Focused(), Qt::Key_Space);
    QTest::keyClick(Focused(), Qt::Key_B, Qt::AltModifier);
    EXPECT_EQ(pickerStarts.size(), 4u);
    EXPECT_TRUE(h.dlg().Criteria().inputValid) << "a cancelled choice changes nothing";

    // The output folder: its label's mnemonic puts the focus there; the
    // path is checked when the field is left with Tab.
    QTest::keyClick(Focused(), Qt::Key_O, Qt::AltModifier);
    ASSERT_EQ(Focused(), outputField);
    Type(Out());
    QTest::keyClick(Focused(), Qt::Key_Tab);
    EXPECT_EQ(Focused(), BrowseButton(outputField));
    ASSERT_TRUE(h.dlg().Criteria().outputValid);
    QTest::keyClick(Focused(), Qt::Key_U, Qt::AltModifier);
    EXPECT_EQ(pickerStarts.size(), 5u);
    EXPECT_EQ(pickerStarts.back().toStdString(), Out());

    // The tree: "Firewall" opened with the Right key, Space unticks each
    // of its devices (the keyboard toggles one box at a time).
    auto* tree = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    ASSERT_TRUE(TabTo(tree));
    QTest::keyClick(Focused(), Qt::Key_Down);
    ASSERT_EQ(tree->currentItem()->text(0).toStdString(), "Firewall");
    QTest::keyClick(Focused(), Qt::Key_Right);
    for (const char* device : {"10.0.0.1", "10.0.0.2"}) {
        QTest::keyClick(Focused(), Qt::Key_Down);
        ASSERT_EQ(tree->currentItem()->text(0).toStdString(), device);
        QTest::keyClick(Focused(), Qt::Key_Space);
    }
    std::vector<std::string> devices;
    tree->CollectCheckedDevices(tree->GetRootItem(), devices);
    EXPECT_EQ(devices, std::vector<std::string>{Data() + "/Linux/10.0.0.3"});

    // The format group takes the focus at the selected button; an arrow
    // key selects the next format.
    ASSERT_TRUE(TabTo(h.Get<QRadioButton>(kTidebridgeId)));
    for (int id : {kSimpleId, kSyslogId}) EXPECT_FALSE(h.Get<QWidget>(id)->focusPolicy() & Qt::TabFocus);
    QTest::keyClick(Focused(), Qt::Key_Right);
    EXPECT_TRUE(h.Get<QRadioButton>(kSimpleId)->isChecked());
    EXPECT_EQ(h.dlg().Criteria().format, Simple);
    EXPECT_EQ(Focused(), h.Get<QWidget>(kSimpleId));

    // Thread count and a switch.
    ASSERT_TRUE(TabTo(h.Get<QLineEdit>(kThreadsId)));
    QTest::keyClick(Focused(), Qt::Key_A, Qt::ControlModifier);
    Type("2");
    ASSERT_TRUE(TabTo(h.Get<QCheckBox>(kLimitId)));
    EXPECT_EQ(h.dlg().Criteria().threads, 2);
    QTest::keyClick(Focused(), Qt::Key_Space);
    EXPECT_TRUE(h.Get<QCheckBox>(kLimitId)->isChecked());

    // Export with Space; the run ends inside the key press.
    ASSERT_TRUE(TabTo(h.Get<QPushButton>(kExportId)));
    QTest::keyClick(Focused(), Qt::Key_Space);
    EXPECT_FALSE(h.dlg().Engine().running);
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) expected.push_back("Linux/10.0.0.3 " + std::to_string(i));
    std::vector<std::string> payloads;
    for (const std::string& line : test::AllLines(Out() + "/output")) {
        payloads.push_back(line.substr(line.find("Linux/")));
    }
    EXPECT_EQ(payloads, expected);
    EXPECT_FALSE(std::filesystem::exists(Out() + "/output-tidebridge"));
    EXPECT_EQ(h.dlg().Engine().runSettings().threads, 2);
    EXPECT_TRUE(h.dlg().Engine().runSettings().limit);

    // The summary is a tab stop that can be selected and copied.
    auto* status = h.Get<QLabel>(kStatusId);
    ASSERT_TRUE(TabTo(status));
    QTest::keyClick(Focused(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(status->selectedText(), status->text());
    EXPECT_NE(status->text().toStdString().find("Completed in"), std::string::npos) << status->text().toStdString();

    // Its context menu from the keyboard opens the run log.
    std::vector<std::string> opened;
    h.dlg().openPath = [&opened](const std::string& path) {
        opened.push_back(path);
        return true;
    };
    for (const auto& [key, modifiers] : {std::pair{Qt::Key_Menu, Qt::NoModifier}, std::pair{Qt::Key_F10, Qt::ShiftModifier}}) {
        QTimer::singleShot(0, []() {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            QTest::keyClick(menu, Qt::Key_R, Qt::AltModifier);
            if (menu->isVisible()) menu->close();
        });
        QTest::keyClick(status, key, modifiers);
    }
    EXPECT_EQ(opened, std::vector<std::string>(2, h.dlg().Engine().results().runLogPath));
}

TEST_F(KeyboardTest, TypedFolderPathsAreCheckedLikeBrowsedOnes) {
    DialogHarness h;
    Show(h);
    auto* dataField = h.Get<QLineEdit>(kDataFolderId);
    dataField->setFocus();
    // A path pasted into the field and left with Tab.
    QApplication::clipboard()->setText(QString::fromStdString(Data() + "/Linux"));
    QTest::keyClick(dataField, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(dataField, Qt::Key_Tab);
    EXPECT_TRUE(h.dlg().Criteria().inputValid);
    EXPECT_EQ(h.dlg().Criteria().input, Data() + "/Linux");

    // An invalid typed path shows the warning as a browsed one does.
    dataField->setFocus();
    QTest::keyClick(dataField, Qt::Key_A, Qt::ControlModifier);
    Type(Out());
    QTest::keyClick(dataField, Qt::Key_Return);
    EXPECT_FALSE(h.dlg().Criteria().inputValid);
    EXPECT_TRUE(h.Shown(kDataFolderWarningId));

    // While a path is being typed Export is off, until it is checked.
    h.SetFolder(kDataFolderId, Data());
    h.SetFolder(kOutputFolderId, Out());
    ASSERT_TRUE(h.Enabled(kExportId));
    auto* outputField = h.Get<QLineEdit>(kOutputFolderId);
    outputField->setFocus();
    Type("/x");
    EXPECT_FALSE(h.Enabled(kExportId));
    QTest::keyClick(outputField, Qt::Key_Return);
    EXPECT_FALSE(h.Enabled(kExportId));
    EXPECT_TRUE(h.Shown(kOutputFolderWarningId));
    QTest::keyClick(outputField, Qt::Key_Backspace);
    QTest::keyClick(outputField, Qt::Key_Backspace);
    QTest::keyClick(outputField, Qt::Key_Return);
    EXPECT_TRUE(h.Enabled(kExportId));
}

TEST_F(KeyboardTest, LongAndNonAsciiFoldersWork) {
    // A data folder whose path passes PATH_MAX and holds letters beyond
    // ASCII, reached through a link spelt in other case: the same folder,
    // so the tree keeps its check marks.
    FileSystem& files = FileSystem::Native();
    std::string deep = dir_.Path("Tief-\xC3\xA4\xC3\xB6\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC");
    const std::string top = deep;
    ASSERT_TRUE(files.CreateFolder(deep));
    struct Remove {
        std::string folder;
        ~Remove() { FileSystem::Native().DeleteFolderContents(folder); }
    } remove{top};
    while (deep.size() <= PATH_MAX + 100) {
        deep += "/" + std::string(200, 'd');
        ASSERT_TRUE(files.CreateFolder(deep));
    }
    for (const char* folder : {"/Linux", "/Linux/10.0.0.7", "/Linux/10.0.0.7/y2020", "/Linux/10.0.0.8",
                               "/Linux/10.0.0.8/y2020"}) {
        ASSERT_TRUE(files.CreateFolder(deep + folder));
    }
    std::filesystem::create_directory_symlink(top, dir_.Path("tief-\xC3\xA4\xC3\xB6\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC"));
    const std::string viaLink =
        dir_.Path("tief-\xC3\xA4\xC3\xB6\xC3\xBC-\xE6\x97\xA5\xE6\x9C\xAC") + deep.substr(top.size());
    ASSERT_EQ(viaLink.size(), deep.size());

    DialogHarness h;
    h.SetFolder(kDataFolderId, deep);
    ASSERT_TRUE(h.dlg().Criteria().inputValid);
    auto* tree = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    QTreeWidgetItem* linux = tree->GetRootItem()->child(0);
    ASSERT_NE(linux, nullptr);
    EXPECT_EQ(tree->GetRootItem()->text(0).toStdString(), std::string(200, 'd'));
    tree->Expand(linux);
    ASSERT_EQ(linux->childCount(), 2);
    CMFCShellTreeCtrlEx::SetCheck(linux->child(0), false);

    h.SetFolder(kDataFolderId, viaLink);
    ASSERT_TRUE(h.dlg().Criteria().inputValid);
    EXPECT_EQ(tree->rootPath, deep) << "not reloaded";
    EXPECT_FALSE(CMFCShellTreeCtrlEx::GetCheck(tree->GetRootItem()->child(0)->child(0)));

    // Shown as typed: the non-ASCII letters survive the way into the field
    // and back.
    h.SetFolder(kOutputFolderId, top);
    EXPECT_TRUE(h.dlg().Criteria().outputValid);
    EXPECT_EQ(h.dlg().Criteria().output, top);
}

}  // namespace
}  // namespace zarn

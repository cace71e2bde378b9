// The device selection tree: what it shows, in which order, how a click on
// a box spreads to the folders below, and which paths an export gets.
#include <gtest/gtest.h>

#include <filesystem>

#include <QApplication>
#include <QTest>
#include <QTreeWidgetItem>

#include "support/datafolder.h"
#include "support/tempdir.h"
#include "ui/shelltreectrlex.h"
#include "ui/zarnexportutilitydlg.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

using test::DialogHarness;

// A data folder with device-type folders, year folders at several levels,
// a nested device, folders without devices, a hidden folder and a file.
class DeviceTreeTest : public ::testing::Test {
protected:
    // Among the top-level names the tests expect y2019, .hidden and readme.txt to be left out
    // while Y2019 and y3019 are shown; Windows nests its device one folder deeper.
    void SetUp() override {
        test::AddDevice(Data(), "Firewall/10.2.101.10", 1);
        test::AddDevice(Data(), "Firewall/10.2.101.9", 1);
        test::AddDevice(Data(), "Firewall/10.2.101.8", 1);
        test::AddFolder(Data(), "Firewall/y2019");
        test::AddDevice(Data(), "linux/192.168.1.20", 1);
        test::AddFolder(Data(), "OnlyYears/y2020");
        test::AddDevice(Data(), "Windows/10.1.2/10.1.2.3", 1);
        test::AddFolder(Data(), "y2019");
        test::AddFolder(Data(), "Y2019");
        test::AddFolder(Data(), "y3019");
        test::AddDevice(Data(), ".hidden/10.9.9.9", 1);
        test::WriteFile(Data() + "/readme.txt", "not a folder");
    }
    std::string Data() const { return dir_.Path("data"); }
    // Builds the expected paths with '/', the form the collected paths are compared against in
    // these tests.
    std::string P(const std::string& relative) const { return Data() + "/" + relative; }

    // The dialog with the tree rooted at the data folder, as a user leaves it.
    void Open(DialogHarness& h) {
        // Setting the data folder roots the tree there; the ASSERT records a fatal failure when no
        // root item was built.
        h.SetFolder(kDataFolderId, Data());
        tree_ = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
        ASSERT_NE(tree_->GetRootItem(), nullptr);
    }
    QTreeWidgetItem* Item(const std::vector<const char*>& names) {
        // Walks down from the root by exact label, taking the first matching child at each level;
        // returns nullptr as soon as a name is missing, and the root itself for an empty list.
        QTreeWidgetItem* item = tree_->GetRootItem();
        for (const char* name : names) {
            QTreeWidgetItem* next = nullptr;
            for (int i = 0; i < item->childCount() && next == nullptr; ++i) {
                if (item->child(i)->text(0) == name) next = item->child(i);
            }
            if (next == nullptr) return nullptr;
            item = next;
        }
        return item;
    }
    std::vector<std::string> Collected() {
        std::vector<std::string> list;
        // The checked leaves, gathered depth-first from the root in display order.
        tree_->CollectCheckedDevices(tree_->GetRootItem(), list);
        return list;
    }
    static std::vector<std::string> Labels(QTreeWidgetItem* item) {
        std::vector<std::string> labels;
        for (int i = 0; i < item->childCount(); ++i) labels.push_back(item->child(i)->text(0).toStdString());
        return labels;
    }
    // A click on the item's check box, which sits at the left of its row.
    void ClickBox(QTreeWidgetItem* item) {
        tree_->scrollToItem(item);
        QRect row = tree_->visualItemRect(item);
        // Eight pixels in from the row's left edge, at its vertical centre, where the box is
        // expected; a miss shows up as an unchanged check state.
        QTest::mouseClick(tree_->viewport(), Qt::LeftButton, {}, QPoint(row.left() + 8, row.center().y()));
    }

    test::TempDir dir_;
    CMFCShellTreeCtrlEx* tree_ = nullptr;
};

TEST_F(DeviceTreeTest, ShowsFoldersInFileManagerOrderWithoutYearsHiddenFoldersOrFiles) {
    DialogHarness h;
    Open(h);
    EXPECT_EQ(tree_->topLevelItemCount(), 1);
    EXPECT_EQ(tree_->GetRootItem()->text(0), "data");
    EXPECT_EQ(Labels(tree_->GetRootItem()),
              (std::vector<std::string>{"Firewall", "linux", "OnlyYears", "Windows", "Y2019", "y3019"}));
    // Digit runs compare by value, so 8, 9 and 10 sort in that order rather than as text.
    EXPECT_EQ(Labels(Item({"Firewall"})), (std::vector<std::string>{"10.2.101.8", "10.2.101.9", "10.2.101.10"}));
}

TEST_F(DeviceTreeTest, DevicesAreLeavesAndEmptyFoldersLoseTheirButton) {
    DialogHarness h;
    Open(h);
    QTreeWidgetItem* device = Item({"Firewall", "10.2.101.8"});
    EXPECT_FALSE(CMFCShellTreeCtrlEx::HasChildren(device));
    EXPECT_EQ(device->childCount(), 0);
    EXPECT_EQ(device->childIndicatorPolicy(), QTreeWidgetItem::DontShowIndicator);
    EXPECT_TRUE(CMFCShellTreeCtrlEx::HasChildren(Item({"Windows", "10.1.2"})));
    // Re-rooting expanded every folder once: those holding only year folders
    // or nothing at all are leaves now.
    EXPECT_FALSE(CMFCShellTreeCtrlEx::HasChildren(Item({"OnlyYears"})));
    // y3019 is an empty folder, so it becomes a leaf like OnlyYears.
    EXPECT_FALSE(CMFCShellTreeCtrlEx::HasChildren(Item({"y3019"})));
    // Only the root stays expanded; the folders below keep their children.
    EXPECT_TRUE(tree_->GetRootItem()->isExpanded());
    // Firewall is collapsed yet already holds its three children, so nothing has to be reloaded on
    // expand.
    EXPECT_FALSE(Item({"Firewall"})->isExpanded());
    EXPECT_EQ(Item({"Firewall"})->childCount(), 3);
}

TEST_F(DeviceTreeTest, AFreshTreeIsCheckedAndListsEveryLeafDepthFirst) {
    DialogHarness h;
    Open(h);
    // Folders left without children (OnlyYears, Y2019 and y3019) count as leaves and are collected
    // in their own right, in the same order as the labels.
    EXPECT_EQ(Collected(), (std::vector<std::string>{P("Firewall/10.2.101.8"), P("Firewall/10.2.101.9"),
                                                     P("Firewall/10.2.101.10"), P("linux/192.168.1.20"),
                                                     P("OnlyYears"), P("Windows/10.1.2/10.1.2.3"), P("Y2019"),
                                                     P("y3019")}));
}

// Links that lead back up the tree or alias a shown folder add no item: the
// tree stays finite and every device is collected once.
TEST_F(DeviceTreeTest, LinksToFoldersAlreadyShownAddNothing) {
    namespace fs = std::filesystem;
    // 'again' points back at Firewall itself, 'up' at the data folder, Firewall-copy aliases
    // Firewall, and 'loop' leads from inside Windows back to Windows; none of them may show up
    // below.
    fs::create_directory_symlink(".", P("Firewall/again"));
    fs::create_directory_symlink("..", P("Firewall/up"));
    fs::create_directory_symlink("Firewall", P("Firewall-copy"));
    fs::create_directory_symlink("../../Windows", P("Windows/10.1.2/loop"));
    DialogHarness h;
    Open(h);
    EXPECT_EQ(Labels(tree_->GetRootItem()),
              (std::vector<std::string>{"Firewall", "linux", "OnlyYears", "Windows", "Y2019", "y3019"}));
    EXPECT_EQ(Labels(Item({"Firewall"})), (std::vector<std::string>{"10.2.101.8", "10.2.101.9", "10.2.101.10"}));
    EXPECT_EQ(Labels(Item({"Windows", "10.1.2"})), (std::vector<std::string>{"10.1.2.3"}));
    EXPECT_EQ(Collected(), (std::vector<std::string>{P("Firewall/10.2.101.8"), P("Firewall/10.2.101.9"),
                                                     P("Firewall/10.2.101.10"), P("linux/192.168.1.20"),
                                                     P("OnlyYears"), P("Windows/10.1.2/10.1.2.3"), P("Y2019"),
                                                     P("y3019")}));
}

TEST_F(DeviceTreeTest, ClickingABoxSetsEveryFolderBelowButNotAbove) {
    DialogHarness h;
    Open(h);
    h.dlg().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.dlg()));

    QTreeWidgetItem* firewall = Item({"Firewall"});
    // A fresh tree is fully checked, so the first click unchecks Firewall and spreads to its three
    // devices.
    ClickBox(firewall);
    ASSERT_FALSE(CMFCShellTreeCtrlEx::GetCheck(firewall)) << "the click missed the box";
    for (int i = 0; i < firewall->childCount(); ++i) EXPECT_FALSE(CMFCShellTreeCtrlEx::GetCheck(firewall->child(i)));
    // Spreading goes down only: the root above stays checked.
    EXPECT_TRUE(CMFCShellTreeCtrlEx::GetCheck(tree_->GetRootItem()));
    EXPECT_FALSE(firewall->isExpanded()) << "a folder closed before stays closed";
    // The three Firewall devices drop out, leaving five of the eight leaves.
    EXPECT_EQ(Collected(), (std::vector<std::string>{P("linux/192.168.1.20"), P("OnlyYears"),
                                                     P("Windows/10.1.2/10.1.2.3"), P("Y2019"), P("y3019")}));

    // A second click checks Firewall and its devices again, restoring all eight.
    ClickBox(firewall);
    EXPECT_TRUE(CMFCShellTreeCtrlEx::GetCheck(Item({"Firewall", "10.2.101.10"})));
    EXPECT_EQ(Collected().size(), 8u);

    // Unchecking the root unchecks everything: an empty list, all devices.
    ClickBox(tree_->GetRootItem());
    EXPECT_TRUE(Collected().empty());
}

TEST_F(DeviceTreeTest, TheKeyboardTogglesOnlyTheItem) {
    DialogHarness h;
    Open(h);
    h.dlg().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h.dlg()));
    QTreeWidgetItem* windows = Item({"Windows"});
    tree_->setFocus();
    tree_->setCurrentItem(windows);
    // Space toggles the current item alone, unlike a mouse click on its box.
    QTest::keyClick(tree_, Qt::Key_Space);
    EXPECT_FALSE(CMFCShellTreeCtrlEx::GetCheck(windows));
    EXPECT_TRUE(CMFCShellTreeCtrlEx::GetCheck(Item({"Windows", "10.1.2"})));
    EXPECT_TRUE(CMFCShellTreeCtrlEx::GetCheck(Item({"Windows", "10.1.2", "10.1.2.3"})));
    EXPECT_EQ(Collected().size(), 8u) << "a folder with children is never collected itself";
}

TEST_F(DeviceTreeTest, CollapsingMovesTheSelectionUpAndKeepsTheChildren) {
    DialogHarness h;
    Open(h);
    QTreeWidgetItem* windows = Item({"Windows"});
    // Expanded so the device row is visible and can be made current.
    tree_->Expand(windows);
    tree_->Expand(Item({"Windows", "10.1.2"}));
    QTreeWidgetItem* device = Item({"Windows", "10.1.2", "10.1.2.3"});
    CMFCShellTreeCtrlEx::SetCheck(device, false);
    tree_->setCurrentItem(device);
    // Collapsing an ancestor of the current item moves the selection up to the collapsed folder.
    tree_->Collapse(windows);
    EXPECT_EQ(tree_->currentItem(), windows);
    // The same item pointer is found again, so the collapse did not rebuild the children and the
    // unchecked state survives.
    EXPECT_EQ(Item({"Windows", "10.1.2", "10.1.2.3"}), device);
    EXPECT_FALSE(CMFCShellTreeCtrlEx::GetCheck(device));
}

TEST_F(DeviceTreeTest, ADeviceFolderAsDataFolderIsASingleCollectedItem) {
    DialogHarness h;
    // The data folder is a device folder itself, so the tree is that one leaf and the list holds
    // only its path.
    h.SetFolder(kDataFolderId, P("Firewall/10.2.101.9"));
    tree_ = h.Get<CMFCShellTreeCtrlEx>(kDeviceTreeId);
    ASSERT_NE(tree_->GetRootItem(), nullptr);
    EXPECT_EQ(tree_->GetRootItem()->text(0), "10.2.101.9");
    EXPECT_EQ(tree_->GetRootItem()->childCount(), 0);
    EXPECT_FALSE(CMFCShellTreeCtrlEx::HasChildren(tree_->GetRootItem()));
    EXPECT_EQ(Collected(), std::vector<std::string>{P("Firewall/10.2.101.9")});
}

TEST(DeviceTreeOrderTest, NamesCompareWithoutCaseAndDigitsByValue) {
    struct OrderCase {
        const char* a;
        const char* b;
        bool less;
    };
    for (const OrderCase& c : std::vector<OrderCase>{{"10.2.101.9", "10.2.101.10", true},
                                                     {"10.2.101.10", "10.2.101.9", false},
                                                     {"alpha", "Beta", true},
                                                     {"Beta", "alpha", false},
                                                     {"dev2", "Dev10", true},
                                                     {"y3019", "Y2019", false},
                                                     {"abc", "abcd", true}}) {
        EXPECT_EQ(CMFCShellTreeCtrlEx::NameLess(c.a, c.b), c.less) << c.a << " < " << c.b;
    }
}

}  // namespace
}  // namespace zarn

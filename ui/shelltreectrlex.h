// The device selection tree: the folders below the data folder with a check
// box each, read from the file system on the window thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <QIcon>
#include <QTreeWidget>

#include "platform/filesystem.h"

class QTreeWidgetItem;

namespace zarn {

class CMFCShellTreeCtrlEx : public QTreeWidget {
    Q_OBJECT

public:
    // treeOptions bits.
    static constexpr uint32_t kExpandButtonForRemovable = 1;  // else every folder starts with a button
    static constexpr uint32_t kKeepChildren = 2;              // load once, keep on collapse
    static constexpr uint32_t kExpandOnInsert = 4;

    explicit CMFCShellTreeCtrlEx(QWidget* parent = nullptr, FileSystem& fileSystem = FileSystem::Native());

    // Sets up the empty control: folder icons, no header, single selection.
    void ResetTree();
    // Inserts the item for rootPath as the only top-level item and expands it;
    // false, with the tree left empty, when rootPath is not a folder.
    bool BuildRootItem();
    // Deletes every item (the host does this before each re-rooting).
    void DeleteAllItems();
    QTreeWidgetItem* GetRootItem() const;

    // Sets every descendant's box; the item's own box and its ancestors stay.
    void PropagateCheck(QTreeWidgetItem* item, bool checked);
    // Appends the paths of the checked leaves below and including `item`,
    // depth first, siblings in display order.
    void CollectCheckedDevices(QTreeWidgetItem* item, std::vector<std::string>& list);

    // Expands `item`, loading its children on the first expansion.
    void Expand(QTreeWidgetItem* item);
    void Collapse(QTreeWidgetItem* item);

    static bool GetCheck(const QTreeWidgetItem* item);
    static void SetCheck(QTreeWidgetItem* item, bool checked);
    // The has-children flag: the item shows an expand button.
    static bool HasChildren(const QTreeWidgetItem* item);
    // The folder's path in the file system.
    static std::string ItemPath(const QTreeWidgetItem* item);

    // True when a name sorts before another in the tree: letters without
    // regard to case, digit runs by their value ("10.1.2.9" before "10.1.2.10").
    static bool NameLess(const QString& a, const QString& b);

    std::string rootPath;  // empty: the file system's root
    uint32_t treeOptions = kKeepChildren;
    bool rootShowsPath = false;  // label the root item with rootPath
    int32_t treeReady = 0;       // owned by the host: 0 while it rebuilds the tree

protected:
    // Inserts the sub-folders of `folder` below `parent`, in display order.
    virtual void EnumerateChildren(QTreeWidgetItem* parent, const std::string& folder);
    // Hooks for derived trees; empty here.
    virtual void OnItemInserted(QTreeWidgetItem* item, const std::string& path);
    virtual void OnItemDeleted(QTreeWidgetItem* item, uintptr_t data);

    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void OnTvnItemexpanded(QTreeWidgetItem* item);
    void OnTvnItemcollapsed(QTreeWidgetItem* item);
    void OnItemChanged(QTreeWidgetItem* item);
    void OnNMClick(QTreeWidgetItem* item);
    void LoadChildren(QTreeWidgetItem* item);
    void DiscardChildren(QTreeWidgetItem* item);
    QTreeWidgetItem* NewItem(const QString& label, const std::string& path, bool hasChildren);
    static void SetHasChildren(QTreeWidgetItem* item, bool hasChildren);
    bool HasSubFolders(const std::string& folder);
    void NotifyDeleted(QTreeWidgetItem* item);

    FileSystem& fileSystem_;
    // The folders the tree shows, by identity: a link that leads back up the
    // tree or aliases a shown folder adds no second item for it.
    std::set<FolderId> shownFolders_;
    QIcon folderIcon_;
    bool clickInProgress_ = false;  // a mouse click is toggling a box
    bool propagating_ = false;
};

}  // namespace zarn

/*
 * Shows a folder tree over a FileSystem and loads children lazily: an item is filled from its
 * folder listing on first expansion and, unless kKeepChildren is set, emptied again on collapse.
 * Each item stores its path as UTF-8 bytes, a has-children flag and the folder's device and inode.
 * shownFolders_ holds the ids already in the tree, so a folder reached twice is shown once.
 * Year-named folders are left out and IP-address-named folders are leaves. A click on a check box
 * checks or unchecks the whole subtree, loading it as needed, and CollectCheckedDevices turns the
 * checked leaves into device paths.
 */
#include "ui/shelltreectrlex.h"

#include <algorithm>

#include <QHeaderView>
#include <QMouseEvent>
#include <QStyle>
#include <QTreeWidgetItem>

#include "engine/devicewalk.h"
#include "engine/zarnconverterutils.h"
#include "ui/pathtext.h"

namespace zarn {

namespace {

// Item data roles in column 0, at and above Qt's first role for application data.
constexpr int kPathRole = Qt::UserRole;
constexpr int kHasChildrenRole = Qt::UserRole + 1;
constexpr int kDeviceRole = Qt::UserRole + 2;  // FolderId: device and inode
constexpr int kInodeRole = Qt::UserRole + 3;

// An item with no stored id reads back as device 0, inode 0.
FolderId ItemFolderId(const QTreeWidgetItem* item) {
    return FolderId{item->data(0, kDeviceRole).toULongLong(), item->data(0, kInodeRole).toULongLong()};
}

void SetItemFolderId(QTreeWidgetItem* item, const FolderId& id) {
    item->setData(0, kDeviceRole, QVariant::fromValue<qulonglong>(id.device));
    item->setData(0, kInodeRole, QVariant::fromValue<qulonglong>(id.inode));
}

// Empty names and names starting with "." (including "." and "..") are never shown.
bool IsHiddenOrDots(const std::string& name) { return name.empty() || name[0] == '.'; }

// When the folder already ends with a separator, as the root "/" does, the name is appended
// directly: "/" and "data" give "/data".
std::string ChildPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && folder.back() == kPathSeparator) return folder + name;
    return JoinPath(folder, name);
}

// A folder's display name: its last path component ("/" for the root).
QString DisplayNameOf(const std::string& path) {
    // A path whose last character is the separator, such as "/", is shown whole; "/a/b" shows "b".
    size_t slash = path.rfind(kPathSeparator);
    if (slash == std::string::npos || slash + 1 == path.size()) return TextOfPath(path);
    return TextOfPath(path.substr(slash + 1));
}

}  // namespace

// Builds an empty tree and connects the expand, collapse and change signals; the root is added
// later by BuildRootItem.
CMFCShellTreeCtrlEx::CMFCShellTreeCtrlEx(QWidget* parent, FileSystem& fileSystem)
    : QTreeWidget(parent), fileSystem_(fileSystem) {
    ResetTree();
    connect(this, &QTreeWidget::itemExpanded, this, &CMFCShellTreeCtrlEx::OnTvnItemexpanded);
    connect(this, &QTreeWidget::itemCollapsed, this, &CMFCShellTreeCtrlEx::OnTvnItemcollapsed);
    connect(this, &QTreeWidget::itemChanged, this, &CMFCShellTreeCtrlEx::OnItemChanged);
}

// Removes all items, notifying each one, then reapplies the view settings.
void CMFCShellTreeCtrlEx::ResetTree() {
    DeleteAllItems();
    setColumnCount(1);
    setHeaderHidden(true);
    header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(false);
    setRootIsDecorated(true);
    setUniformRowHeights(true);
    setExpandsOnDoubleClick(true);
    folderIcon_ = style()->standardIcon(QStyle::SP_DirIcon);
}

// Natural order: runs of digits compare as numbers and other characters compare case-folded, so
// "dev2" sorts before "dev10".
bool CMFCShellTreeCtrlEx::NameLess(const QString& a, const QString& b) {
    auto isDigit = [](QChar c) { return c >= u'0' && c <= u'9'; };
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            qsizetype si = i;
            qsizetype sj = j;
            while (si < a.size() && a[si] == u'0') ++si;
            while (sj < b.size() && b[sj] == u'0') ++sj;
            qsizetype ei = si;
            qsizetype ej = sj;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Without leading zeros the longer run is the larger number.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            // Runs of equal length compare digit by digit: "007" and "7" tie, and "12" sorts
            // before "19".
            int c = QStringView(a).mid(si, ei - si).compare(QStringView(b).mid(sj, ej - sj));
            if (c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        char32_t ca = a[i].toCaseFolded().unicode();
        char32_t cb = b[j].toCaseFolded().unicode();
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // When one name is a prefix of the other, the shorter sorts first.
    if ((i < a.size()) != (j < b.size())) return j < b.size();
    // Names equal but for case or leading zeros still get a fixed order.
    return a < b;
}

// New items are checkable and start unchecked; the path is stored as raw bytes, so ItemPath reads
// back exactly the same string.
QTreeWidgetItem* CMFCShellTreeCtrlEx::NewItem(const QString& label, const std::string& path, bool hasChildren) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, label);
    item->setIcon(0, folderIcon_);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckState(0, Qt::Unchecked);
    item->setData(0, kPathRole, QByteArray(path.data(), static_cast<qsizetype>(path.size())));
    SetHasChildren(item, hasChildren);
    return item;
}

bool CMFCShellTreeCtrlEx::BuildRootItem() {
    // The root is rootPath without trailing separators, or the file-system root when rootPath is
    // empty; a non-directory gives false and no item.
    std::string path = WithoutTrailingSeparators(rootPath.empty() ? std::string(1, kPathSeparator) : rootPath);
    if (!fileSystem_.IsDirectory(path)) return false;
    QString label = rootShowsPath && !rootPath.empty() ? TextOfPath(rootPath) : DisplayNameOf(path);
    // The root always starts with an expand button, even a device folder.
    QTreeWidgetItem* root = NewItem(label, path, true);
    addTopLevelItem(root);
    // OnItemInserted and OnItemDeleted are empty in this class.
    OnItemInserted(root, path);
    Expand(root);
    return true;
}

// Children are handled before their parent, so every id in the subtree leaves shownFolders_.
void CMFCShellTreeCtrlEx::NotifyDeleted(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i) NotifyDeleted(item->child(i));
    shownFolders_.erase(ItemFolderId(item));
    OnItemDeleted(item, 0);
}

void CMFCShellTreeCtrlEx::DeleteAllItems() {
    for (int i = 0; i < topLevelItemCount(); ++i) NotifyDeleted(topLevelItem(i));
    clear();
    shownFolders_.clear();
}

// The first top-level item, or null when the tree is empty.
QTreeWidgetItem* CMFCShellTreeCtrlEx::GetRootItem() const { return topLevelItemCount() > 0 ? topLevelItem(0) : nullptr; }

bool CMFCShellTreeCtrlEx::GetCheck(const QTreeWidgetItem* item) {
    return item != nullptr && item->checkState(0) == Qt::Checked;
}

void CMFCShellTreeCtrlEx::SetCheck(QTreeWidgetItem* item, bool checked) {
    if (item != nullptr) item->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
}

bool CMFCShellTreeCtrlEx::HasChildren(const QTreeWidgetItem* item) {
    return item != nullptr && item->data(0, kHasChildrenRole).toBool();
}

// The flag drives lazy loading; the indicator shows an expand button before any children exist.
void CMFCShellTreeCtrlEx::SetHasChildren(QTreeWidgetItem* item, bool hasChildren) {
    item->setData(0, kHasChildrenRole, hasChildren);
    item->setChildIndicatorPolicy(hasChildren ? QTreeWidgetItem::ShowIndicator
                                              : QTreeWidgetItem::DontShowIndicator);
}

std::string CMFCShellTreeCtrlEx::ItemPath(const QTreeWidgetItem* item) {
    if (item == nullptr) return std::string();
    QByteArray bytes = item->data(0, kPathRole).toByteArray();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Also false when the folder cannot be listed.
bool CMFCShellTreeCtrlEx::HasSubFolders(const std::string& folder) {
    std::vector<FolderEntry> entries;
    if (!fileSystem_.ListFolder(folder, entries)) return false;
    return std::any_of(entries.begin(), entries.end(),
                       [](const FolderEntry& e) { return e.isFolder && !IsHiddenOrDots(e.name); });
}

// Adds the visible subfolders of folder as children in natural order; a folder that cannot be
// listed adds nothing.
void CMFCShellTreeCtrlEx::EnumerateChildren(QTreeWidgetItem* parent, const std::string& folder) {
    std::vector<FolderEntry> entries;
    if (!fileSystem_.ListFolder(folder, entries)) return;
    // The root takes its own id from the listing, so the root folder reached again below it is not
    // shown twice.
    if (parent->parent() == nullptr && !ItemFolderId(parent).Known()) {
        FolderId id = ListedFolderId(entries);
        if (id.Known()) {
            SetItemFolderId(parent, id);
            shownFolders_.insert(id);
        }
    }
    struct Child {
        QString label;
        std::string name;
        FolderId id;
    };
    std::vector<Child> children;
    for (const FolderEntry& entry : entries) {
        // Folders only; names starting with a dot are hidden folders.
        if (!entry.isFolder || IsHiddenOrDots(entry.name)) continue;
        children.push_back({TextOfPath(entry.name), entry.name, entry.id});
    }
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return NameLess(a.label, b.label); });

    for (const auto& [label, name, id] : children) {
        if (ZARNConverterUtils::IsYearName(name.c_str())) continue;
        // insert fails for an id already in the tree, so that folder is skipped; folders whose id
        // is unknown are always added.
        if (id.Known() && !shownFolders_.insert(id).second) continue;
        std::string path = ChildPath(folder, name);
        // Device folders are leaves: their year folders are never listed.
        // Every other folder is a file-system ancestor and starts with a button.
        bool hasChildren = false;
        if (!ZARNConverterUtils::IsIpAddressName(name.c_str()))
            hasChildren = (treeOptions & kExpandButtonForRemovable) != 0 ? HasSubFolders(path) : true;
        QTreeWidgetItem* child = NewItem(label, path, hasChildren);
        if (id.Known()) SetItemFolderId(child, id);
        parent->addChild(child);
        OnItemInserted(child, path);
        // Expand loads this child's children and may expand them in turn, so this option loads the
        // whole tree below a set rootPath.
        if ((treeOptions & kExpandOnInsert) != 0 && !rootPath.empty() && hasChildren) Expand(child);
    }
}

void CMFCShellTreeCtrlEx::LoadChildren(QTreeWidgetItem* item) {
    EnumerateChildren(item, ItemPath(item));
    // A folder whose first expansion finds nothing loses its button for good.
    if (item->childCount() == 0) SetHasChildren(item, false);
}

// Notifies every descendant, then deletes the detached children.
void CMFCShellTreeCtrlEx::DiscardChildren(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i) NotifyDeleted(item->child(i));
    qDeleteAll(item->takeChildren());
}

// Children are loaded only while the item has none; a folder found empty stays collapsed.
void CMFCShellTreeCtrlEx::Expand(QTreeWidgetItem* item) {
    if (item == nullptr || !HasChildren(item)) return;
    if (item->childCount() == 0) LoadChildren(item);
    if (item->childCount() > 0) item->setExpanded(true);
}

void CMFCShellTreeCtrlEx::Collapse(QTreeWidgetItem* item) {
    if (item != nullptr) item->setExpanded(false);
}

void CMFCShellTreeCtrlEx::OnTvnItemexpanded(QTreeWidgetItem* item) {
    // The user's expansion of a folder not loaded yet (Expand loads first).
    if (item->childCount() == 0 && HasChildren(item)) LoadChildren(item);
}

// If the current item lies inside the collapsed subtree, the collapsed item becomes current before
// its children may be deleted.
void CMFCShellTreeCtrlEx::OnTvnItemcollapsed(QTreeWidgetItem* item) {
    for (QTreeWidgetItem* p = currentItem() != nullptr ? currentItem()->parent() : nullptr; p != nullptr;
         p = p->parent()) {
        if (p == item) {
            setCurrentItem(item);
            break;
        }
    }
    if ((treeOptions & kKeepChildren) == 0) DiscardChildren(item);
}

// Expands to load, checks each child and recurses, then collapses again if the item was collapsed;
// without kKeepChildren that collapse deletes the children just checked.
void CMFCShellTreeCtrlEx::PropagateCheck(QTreeWidgetItem* item, bool checked) {
    if (item == nullptr || !HasChildren(item)) return;
    bool wasExpanded = item->isExpanded();
    // Loads the children on the first expansion, and may find none.
    Expand(item);
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem* child = item->child(i);
        SetCheck(child, checked);
        PropagateCheck(child, checked);
    }
    if (!wasExpanded) Collapse(item);
}

// Items with the has-children flag are only descended into, and each checked item without it adds
// its path.
void CMFCShellTreeCtrlEx::CollectCheckedDevices(QTreeWidgetItem* item, std::vector<std::string>& list) {
    if (item == nullptr) return;
    if (HasChildren(item)) {
        for (int i = 0; i < item->childCount(); ++i) CollectCheckedDevices(item->child(i), list);
    } else if (GetCheck(item)) {
        list.push_back(ItemPath(item));
    }
}

void CMFCShellTreeCtrlEx::mouseReleaseEvent(QMouseEvent* event) {
    // The item delegate toggles a box only on a release over it; a change of
    // check state during this call is therefore a click on a box.
    clickInProgress_ = true;
    QTreeWidget::mouseReleaseEvent(event);
    clickInProgress_ = false;
}

void CMFCShellTreeCtrlEx::OnItemChanged(QTreeWidgetItem* item) {
    // Reacts only to check changes made during a click, not to those that PropagateCheck makes.
    if (clickInProgress_ && !propagating_) OnNMClick(item);
}

void CMFCShellTreeCtrlEx::OnNMClick(QTreeWidgetItem* item) {
    propagating_ = true;
    // Painting is suspended and the first visible row is restored afterwards, because the
    // expanding and collapsing during propagation would move the view.
    setUpdatesEnabled(false);
    QTreeWidgetItem* firstVisible = itemAt(0, 0);
    PropagateCheck(item, GetCheck(item));
    if (firstVisible != nullptr) scrollToItem(firstVisible, QAbstractItemView::PositionAtTop);
    setUpdatesEnabled(true);
    propagating_ = false;
}

void CMFCShellTreeCtrlEx::OnItemInserted(QTreeWidgetItem*, const std::string&) {}

void CMFCShellTreeCtrlEx::OnItemDeleted(QTreeWidgetItem*, uintptr_t) {}

}  // namespace zarn

/*
 * An in-memory file system for tests: a map from normalized paths to nodes, each a folder or a
 * shared FileData, guarded by one mutex that open file objects lock too. A file's FileFaults can
 * make opens, seeks and reads fail a set number of times or always; the counters of used-up faults
 * live in the FileData, so they carry over between openings of the same file. Readers keep their
 * own position, while writers buffer appended bytes and add them to the file's end when the buffer
 * fills or on flush, truncate or close. Open attempts and sleeps are counted for tests to check.
 */
#include "support/fakefilesystem.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace zarn::test {

namespace {

// Collapses repeated separators and drops a trailing one ("/" stays).
std::string Normalize(const std::string& path) {
    // Example: "a//b/" becomes "a/b", while "/" and "//" both become "/".
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Examples: "x" gives "", "/x" gives "/", "/a/b" gives "/a".
std::string ParentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Both "" and "/" count as root, so a relative top-level path has the root "" as its parent.
bool IsRoot(const std::string& path) { return path.empty() || path == "/"; }

// A fault with limit 2 fires while seen is 0 or 1, i.e. on the first two matching calls; kAlways
// never runs out.
bool Counts(int limit, int seen) { return limit == kAlways || seen < limit; }

}  // namespace

class FakeFile final : public ReadableFile {
public:
    FakeFile(FakeFileSystem& fileSystem, std::shared_ptr<FakeFileSystem::FileData> data)
        : fileSystem_(fileSystem), data_(std::move(data)) {}

    int64_t Read(void* buffer, size_t size, int& error) override {
        std::lock_guard<std::mutex> lock(fileSystem_.mutex_);
        FakeFileSystem::FileData& d = *data_;
        const FileFaults& f = d.faults;
        // A zero-byte read returns before any fault is checked, so it never uses one up.
        if (size == 0) return 0;
        // Whether [position_, position_ + size) touches the locked range, without
        // adding to a position that a seek may have put near the largest value.
        const bool touchesLock = f.lockedFrom < f.lockedTo && position_ < f.lockedTo &&
                                 (position_ >= f.lockedFrom || size > static_cast<uint64_t>(f.lockedFrom - position_));
        // Example: with the lock on [10, 20), a 6-byte read at position 5 reaches byte 10 and
        // fails, a 5-byte one does not; once lockFailures are used up, reads go through.
        if (touchesLock && Counts(f.lockFailures, d.lockFailuresSeen)) {
            ++d.lockFailuresSeen;
            error = f.lockError;
            return -1;
        }
        // At or past readFailsFrom every read fails, with no count; reads before it are cut short
        // below so they stop exactly there, e.g. 8 bytes from position 0 with readFailsFrom 8.
        if (f.readFailsFrom >= 0 && position_ >= f.readFailsFrom) {
            error = f.readError;
            return -1;
        }
        // A seek past the end leaves nothing available, so the read returns 0 as at end of file.
        int64_t available = std::max<int64_t>(0, static_cast<int64_t>(d.bytes.size()) - position_);
        int64_t count = std::min<int64_t>(static_cast<int64_t>(size), available);
        // A nonzero readChunk caps each read, giving short reads even when more bytes are there.
        if (f.readChunk != 0) count = std::min<int64_t>(count, static_cast<int64_t>(f.readChunk));
        if (f.readFailsFrom >= 0) count = std::min<int64_t>(count, f.readFailsFrom - position_);
        if (count > 0) std::memcpy(buffer, d.bytes.data() + position_, static_cast<size_t>(count));
        position_ += count;
        return count;
    }

    int64_t Seek(int64_t distance, SeekOrigin origin, int& error) override {
        std::lock_guard<std::mutex> lock(fileSystem_.mutex_);
        FakeFileSystem::FileData& d = *data_;
        const FileFaults& f = d.faults;
        // With no seekFailOrigin set, the fault applies to seeks from any origin.
        if (f.seekFailures != 0 && (!f.seekFailOrigin || *f.seekFailOrigin == origin) &&
            Counts(f.seekFailures, d.seekFailuresSeen)) {
            ++d.seekFailuresSeen;
            error = f.seekError;
            return -1;
        }
        int64_t base = origin == SeekOrigin::Begin     ? 0
                       : origin == SeekOrigin::Current ? position_
                                                       : static_cast<int64_t>(d.bytes.size());
        // Rejects a sum that would overflow or land before the start; a position past the end is
        // allowed.
        if (distance > INT64_MAX - base || base + distance < 0) {
            error = EINVAL;
            return -1;
        }
        position_ = base + distance;
        return position_;
    }

private:
    FakeFileSystem& fileSystem_;
    std::shared_ptr<FakeFileSystem::FileData> data_;
    int64_t position_ = 0;
};

// A file to append to over a file's bytes in memory. Appended bytes wait in
// a buffer, as in a real one, until it is full or flushed.
class FakeWritableFile final : public WritableFile {
public:
    FakeWritableFile(FakeFileSystem& fileSystem, std::shared_ptr<FakeFileSystem::FileData> data)
        : fileSystem_(fileSystem), data_(std::move(data)) {
        std::lock_guard<std::mutex> lock(fileSystem_.mutex_);
        // Size starts at the file's current length, so appends count on from the existing bytes.
        size_ = data_->bytes.size();
    }
    // Closing in the destructor writes any pending bytes even when Close was never called.
    ~FakeWritableFile() override { Close(); }

    int Append(const char* data, size_t size) override {
        if (closed_) return EBADF;
        pending_.append(data, size);
        // Size counts pending bytes too, so it can run ahead of what the file data holds.
        size_ += size;
        // With SetBuffer(0), every Append writes through at once.
        if (pending_.size() >= buffer_) WritePending();
        return 0;
    }
    int Flush() override {
        if (closed_) return EBADF;
        WritePending();
        return 0;
    }
    // Sync has nothing to do beyond the closed check: pending bytes stay in the buffer.
    int Sync() override { return closed_ ? EBADF : 0; }
    int Truncate(uint64_t size) override {
        if (closed_) return EBADF;
        // Pending bytes are written first so the truncation applies after them; growing pads with
        // zero bytes.
        WritePending();
        std::lock_guard<std::mutex> lock(fileSystem_.mutex_);
        data_->bytes.resize(static_cast<size_t>(size), '\0');
        size_ = size;
        return 0;
    }
    int Close() override {
        // Closing twice returns 0 the second time.
        if (closed_) return 0;
        WritePending();
        closed_ = true;
        return 0;
    }
    uint64_t Size() const override { return size_; }
    void SetBuffer(size_t size) override { buffer_ = size; }

private:
    void WritePending() {
        if (pending_.empty()) return;
        std::lock_guard<std::mutex> lock(fileSystem_.mutex_);
        // A log starts empty: both kinds are only ever written at their end.
        data_->bytes += pending_;
        pending_.clear();
    }

    FakeFileSystem& fileSystem_;
    std::shared_ptr<FakeFileSystem::FileData> data_;
    bool closed_ = false;
    std::string pending_;
    size_t buffer_ = 8192;
    uint64_t size_ = 0;
};

FakeFileSystem::FakeFileSystem() = default;
FakeFileSystem::~FakeFileSystem() = default;

// The caller holds mutex_. Folders are made from the top down by recursion, and an existing file
// node at the path becomes a folder, dropping its data from the map (open handles keep theirs).
void FakeFileSystem::AddFolderLocked(const std::string& path) {
    if (IsRoot(path)) return;
    AddFolderLocked(ParentOf(path));
    Node& node = nodes_[path];
    node.isFolder = true;
    node.file.reset();
}

// Replaces any existing node's data with fresh FileData, so fault counters and open attempts
// restart; handles already open keep the old data.
void FakeFileSystem::AddFile(const std::string& path, std::string bytes, const FileFaults& faults) {
    std::string p = Normalize(path);
    std::lock_guard<std::mutex> lock(mutex_);
    AddFolderLocked(ParentOf(p));
    Node& node = nodes_[p];
    node.isFolder = false;
    node.file = std::make_shared<FileData>();
    node.file->bytes = std::move(bytes);
    node.file->faults = faults;
}

void FakeFileSystem::AddFolder(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    AddFolderLocked(Normalize(path));
}

// A missing path or a folder is ignored, as in SetFaults and SetUnsearchable below.
void FakeFileSystem::AppendToFile(const std::string& path, std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(Normalize(path));
    if (it != nodes_.end() && it->second.file) it->second.file->bytes.append(bytes);
}

void FakeFileSystem::SetFaults(const std::string& path, const FileFaults& faults) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(Normalize(path));
    if (it != nodes_.end() && it->second.file) it->second.file->faults = faults;
}

void FakeFileSystem::SetUnsearchable(const std::string& path, bool unsearchable) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(Normalize(path));
    if (it != nodes_.end() && it->second.isFolder) it->second.unsearchable = unsearchable;
}

std::string FakeFileSystem::Contents(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(Normalize(path));
    return it != nodes_.end() && it->second.file ? it->second.file->bytes : std::string();
}

int FakeFileSystem::OpenAttempts(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(Normalize(path));
    return it != nodes_.end() && it->second.file ? it->second.file->openAttempts : 0;
}

int FakeFileSystem::SleepCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleepCount_;
}

int64_t FakeFileSystem::SleptMilliseconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleptMilliseconds_;
}

// A linear scan over all nodes; the caller holds mutex_.
bool FakeFileSystem::HasChildren(const std::string& folder) const {
    for (const auto& [path, node] : nodes_) {
        if (path != folder && ParentOf(path) == folder) return true;
    }
    return false;
}

bool FakeFileSystem::ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
    entries.clear();
    std::string f = Normalize(folder);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!IsRoot(f)) {
        auto it = nodes_.find(f);
        if (it == nodes_.end() || !it->second.isFolder || it->second.unsearchable) return false;
    }
    // The "." and ".." entries are sorted together with the rest by FolderNameLess below.
    entries.push_back({".", true, false, false, {}});
    entries.push_back({"..", true, false, false, {}});
    for (const auto& [path, node] : nodes_) {
        if (path == f || ParentOf(path) != f) continue;
        // Example: in "/a" the child "/a/x" is named "x", in "/" the child "/x" is "x", and at the
        // root "" a top-level relative path is taken whole.
        std::string name = f == "" ? path : path.substr(f.size() + (f == "/" ? 0 : 1));
        entries.push_back({name, node.isFolder, !node.isFolder, false, {}});
    }
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return FolderNameLess(a.name, b.name); });
    return true;
}

bool FakeFileSystem::IsDirectory(const std::string& path) {
    std::string p = Normalize(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsRoot(p)) return true;
    auto it = nodes_.find(p);
    return it != nodes_.end() && it->second.isFolder;
}

bool FakeFileSystem::Exists(const std::string& path) {
    std::string p = Normalize(path);
    std::lock_guard<std::mutex> lock(mutex_);
    return IsRoot(p) || nodes_.count(p) != 0;
}

// Erasing the node drops the map's reference only; handles already open keep reading and writing
// their shared data.
bool FakeFileSystem::DeleteFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(Normalize(path));
    if (it == nodes_.end() || it->second.isFolder) return false;
    nodes_.erase(it);
    return true;
}

// Only an empty folder is removed; one with any child node fails.
bool FakeFileSystem::RemoveFolder(const std::string& path) {
    std::string p = Normalize(path);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(p);
    if (it == nodes_.end() || !it->second.isFolder || HasChildren(p)) return false;
    nodes_.erase(it);
    return true;
}

// Fails when the path exists or its parent is not a folder; unlike AddFolder it makes no folders
// above.
bool FakeFileSystem::CreateFolder(const std::string& path) {
    std::string p = Normalize(path);
    std::lock_guard<std::mutex> lock(mutex_);
    if (IsRoot(p) || nodes_.count(p) != 0) return false;
    std::string parent = ParentOf(p);
    if (!IsRoot(parent)) {
        auto it = nodes_.find(parent);
        if (it == nodes_.end() || !it->second.isFolder) return false;
    }
    nodes_[p].isFolder = true;
    return true;
}

// The caller holds mutex_. A missing path fails with ENOTDIR or ENOENT unless `create`, in which
// case a new empty file is made; only files that already existed count open attempts and use up
// open faults.
std::shared_ptr<FakeFileSystem::FileData> FakeFileSystem::FindForOpen(const std::string& path, bool create,
                                                                      bool truncate, int& error) {
    std::string p = Normalize(path);
    auto it = nodes_.find(p);
    if (it == nodes_.end()) {
        std::string parent = ParentOf(p);
        auto up = nodes_.find(parent);
        bool parentIsFolder = IsRoot(parent) || (up != nodes_.end() && up->second.isFolder);
        if (!parentIsFolder) {
            // Example: for "/a/b/c" with "/a" a file and "/a/b" missing, the parent lookup finds
            // nothing and sets ENOENT, then the loop finds "/a" and changes it to ENOTDIR.
            error = up != nodes_.end() ? ENOTDIR : ENOENT;
            // A file further up makes the path "not a folder" too.
            for (std::string q = parent; !IsRoot(q); q = ParentOf(q)) {
                auto n = nodes_.find(q);
                if (n != nodes_.end() && !n->second.isFolder) error = ENOTDIR;
            }
            return nullptr;
        }
        if (!create) {
            error = ENOENT;
            return nullptr;
        }
        Node& node = nodes_[p];
        node.file = std::make_shared<FileData>();
        return node.file;
    }
    if (it->second.isFolder) {
        error = EISDIR;
        return nullptr;
    }
    FileData& d = *it->second.file;
    ++d.openAttempts;
    if (d.faults.openFailures != 0 && Counts(d.faults.openFailures, d.openFailuresSeen)) {
        ++d.openFailuresSeen;
        error = d.faults.openError;
        return nullptr;
    }
    // Truncation comes after the fault check, so a failed open leaves the bytes as they were.
    if (truncate) d.bytes.clear();
    return it->second.file;
}

std::unique_ptr<ReadableFile> FakeFileSystem::OpenShared(const std::string& path, int& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<FileData> data = FindForOpen(path, false, false, error);
    if (!data) return nullptr;
    return std::make_unique<FakeFile>(*this, std::move(data));
}

std::string FakeFileSystem::ErrorText(int error) { return FileSystem::Native().ErrorText(error); }

std::unique_ptr<WritableFile> FakeFileSystem::OpenWritable(const std::string& path, bool append, int& error) {
    std::shared_ptr<FileData> data;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        data = FindForOpen(path, true, !append, error);
    }
    if (!data) return nullptr;
    return std::make_unique<FakeWritableFile>(*this, std::move(data));
}

std::unique_ptr<WritableFile> FakeFileSystem::OpenLog(const std::string& path) {
    int error = 0;
    // Opens for writing from empty; the error is dropped and a failure only shows as null.
    return OpenWritable(path, false, error);
}

std::unique_ptr<WritableFile> FakeFileSystem::OpenAppend(const std::string& path, int& error) {
    return OpenWritable(path, true, error);
}

// Nothing waits here: the call is only counted and its milliseconds summed.
void FakeFileSystem::Sleep(int milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sleepCount_;
    sleptMilliseconds_ += milliseconds;
}

}  // namespace zarn::test

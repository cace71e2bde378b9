/*
 * Wraps another FileSystem so a test can script its calls. Every call builds a CallInfo and asks
 * Decide. Decide counts the call and checks the rules in the order they were added, then returns
 * whether to fail, where to cut bytes, and which after hooks to run. Most calls run those hooks
 * only when the inner call succeeds. Read files are wrapped only when a Read or Seek rule exists
 * for the path at open time. Appended files keep their own buffer only when a Write rule exists,
 * so those rules see each chunk. The first matching rule with an error or skip sets the failure;
 * later matches are still counted as picked and add their hooks.
 */
#include "support/scriptedfilesystem.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace zarn::test {

namespace {

// Only these calls carry an offset and size, so only they can be cut at a rule's fromOffset.
bool HasBytes(FsCall call) { return call == FsCall::Read || call == FsCall::Write || call == FsCall::WriteAt; }

// The error a failing call reports: the rule's, or EIO where it gave none
// (a rule that only skips, or a cut-short write without an error).
int ReportedError(int error) { return error > 0 ? error : EIO; }

// Keeps its own position so each Read tells the rules the offset it starts at.
class ScriptedFile final : public ReadableFile {
public:
    ScriptedFile(ScriptedFileSystem& files, std::unique_ptr<ReadableFile> inner, std::string path)
        : files_(files), inner_(std::move(inner)), path_(std::move(path)) {}

    int64_t Read(void* buffer, size_t size, int& error) override {
        CallInfo info{FsCall::Read, path_};
        info.offset = position_;
        info.size = size;
        ScriptedFileSystem::Decision d = files_.Decide(info);
        if (d.fail) {
            // A failing rule whose error is kEndOfFile turns the read into end of file (0 bytes)
            // instead of an error.
            if (d.error == kEndOfFile) return 0;
            error = ReportedError(d.error);
            return -1;
        }
        size_t allowed = size;
        // E.g. position 100, cutAt 150, size 200: the read is limited to 50 bytes. With no cut
        // (cutAt -1), the full size is asked.
        if (d.cutAt > position_) allowed = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size),
                                                                                 d.cutAt - position_));
        const int64_t got = inner_->Read(buffer, allowed, error);
        if (got > 0) position_ += got;
        // After hooks also run on a 0-byte read; only an inner error skips them.
        if (got >= 0) d.RunAfter(info);
        return got;
    }

    int64_t Seek(int64_t distance, SeekOrigin origin, int& error) override {
        CallInfo info{FsCall::Seek, path_};
        // Only the distance reaches the rules, as the offset; the origin is not passed.
        info.offset = distance;
        ScriptedFileSystem::Decision d = files_.Decide(info);
        if (d.fail) {
            error = ReportedError(d.error);
            return -1;
        }
        const int64_t result = inner_->Seek(distance, origin, error);
        if (result >= 0) {
            // The inner seek returns the absolute position, which replaces the tracked one.
            position_ = result;
            d.RunAfter(info);
        }
        return result;
    }

private:
    ScriptedFileSystem& files_;
    std::unique_ptr<ReadableFile> inner_;
    std::string path_;
    int64_t position_ = 0;
};

// A file from OpenLog or OpenAppend. Its syncs and descriptor go through
// the table; a file whose writes a rule watches gathers appended bytes in a
// buffer of its own, as a stream does, and the table sees each chunk as it
// reaches the file below (flushed there at once).
class ScriptedWritableFile final : public WritableFile {
public:
    ScriptedWritableFile(ScriptedFileSystem& files, std::unique_ptr<WritableFile> inner, std::string path,
                         FsCall syncCall, bool watchWrites)
        : files_(files), inner_(std::move(inner)), path_(std::move(path)), syncCall_(syncCall),
          watchWrites_(watchWrites) {}
    ~ScriptedWritableFile() override { Close(); }

    int Append(const char* data, size_t size) override {
        if (!watchWrites_) return inner_->Append(data, size);
        pending_.append(data, size);
        // Bytes wait until the buffer size is reached. E.g. with 8192, appends of 3000, 3000 and
        // 3000 write nothing until the third, which hands on all 9000 in one chunk.
        return pending_.size() >= buffer_ ? WritePending() : 0;
    }
    int Flush() override {
        if (!watchWrites_) return inner_->Flush();
        WritePending();
        // Reports the first error kept since the last Flush, even if this write succeeded, then
        // clears it.
        const int error = error_;
        error_ = 0;
        return error;
    }
    int Sync() override {
        CallInfo info{syncCall_, path_};
        info.file = this;
        ScriptedFileSystem::Decision d = files_.Decide(info);
        // A log's sync reports nothing: a failing rule leaves it out.
        if (d.fail) return syncCall_ == FsCall::SyncLog ? 0 : ReportedError(d.error);
        const int error = inner_->Sync();
        if (error == 0) d.RunAfter(info);
        return error;
    }
    int Truncate(uint64_t size) override {
        // Buffered bytes are written first, so the truncation applies to the whole content.
        if (int error = Flush(); error != 0) return error;
        return inner_->Truncate(size);
    }
    int Close() override {
        // A second Close, such as the destructor's after an explicit one, does nothing.
        if (closed_) return 0;
        closed_ = true;
        // Only a watched file has bytes of its own to write; a kept write error takes precedence
        // over the inner close's.
        const int error = watchWrites_ ? Flush() : 0;
        const int closing = inner_->Close();
        return error != 0 ? error : closing;
    }
    // Counts unwritten buffered bytes, so callers see the size they have appended.
    uint64_t Size() const override { return inner_->Size() + pending_.size(); }
    void SetBuffer(size_t size) override {
        if (watchWrites_) {
            // Only changes when this wrapper writes; each chunk is flushed below at once.
            buffer_ = size;
        } else {
            inner_->SetBuffer(size);
        }
    }
    // A file the table watches is written here, where its rules see the bytes.
    int Descriptor() const override { return watchWrites_ ? -1 : inner_->Descriptor(); }
    int DirectDescriptor() const override {
        CallInfo info{FsCall::DirectDescriptor, path_};
        info.file = const_cast<ScriptedWritableFile*>(this);
        ScriptedFileSystem::Decision d = files_.Decide(info);
        // Decide runs first so the call is counted and a rule can refuse it. A watched file never
        // hands out a descriptor, so its writes cannot go around the rules.
        if (d.fail || watchWrites_) return -1;
        const int fd = inner_->DirectDescriptor();
        if (fd >= 0) d.RunAfter(info);
        return fd;
    }

private:
    // Hands the buffered bytes on; the first error stays for the next Flush.
    int WritePending() {
        if (pending_.empty()) return 0;
        CallInfo info{FsCall::Write, path_};
        info.file = this;
        // Where these bytes will land in the file below.
        info.offset = static_cast<int64_t>(inner_->Size());
        info.size = pending_.size();
        info.data = pending_.data();
        ScriptedFileSystem::Decision d = files_.Decide(info);
        size_t count = pending_.size();
        if (d.cutAt >= 0) {
            // E.g. inner size 1000, 500 pending: cutAt 1200 writes 200 bytes; cutAt 900 writes
            // none.
            count = d.cutAt <= info.offset ? 0 : std::min<size_t>(count, static_cast<size_t>(d.cutAt - info.offset));
        } else if (d.fail) {
            // A failing rule without a cut writes nothing.
            count = 0;
        }
        int error = 0;
        if (count > 0) {
            error = inner_->Append(pending_.data(), count);
            // Flushed at once, so the file below holds exactly what the rules allowed.
            if (error == 0) error = inner_->Flush();
        }
        // A short write with no inner error reports the rule's error, or EIO.
        if (error == 0 && count < pending_.size()) error = ReportedError(d.error);
        if (error == 0) d.RunAfter(info);
        // Pending bytes are dropped even on failure; bytes past a cut are lost, not retried.
        pending_.clear();
        if (error != 0 && error_ == 0) error_ = error;
        return error;
    }

    ScriptedFileSystem& files_;
    std::unique_ptr<WritableFile> inner_;
    std::string path_;
    FsCall syncCall_;
    bool watchWrites_;
    bool closed_ = false;
    std::string pending_;
    size_t buffer_ = 8192;
    int error_ = 0;
};

}  // namespace

// An EndsWith check first compares sizes, so a text longer than the path cannot underflow the
// start index.
bool PathMatch::Matches(const std::string& path) const {
    switch (kind_) {
        case Kind::Any: return true;
        case Kind::Is: return path == text_;
        case Kind::Has: return path.find(text_) != std::string::npos;
        case Kind::EndsWith:
            return path.size() >= text_.size() && path.compare(path.size() - text_.size(), text_.size(), text_) == 0;
    }
    return false;
}

ScriptedFileSystem::ScriptedFileSystem(FileSystem& inner, std::vector<CallRule> rules) : DelegatingFileSystem(inner) {
    // The given order is the order Decide checks the rules in.
    for (CallRule& rule : rules) Add(std::move(rule));
}

ScriptedFileSystem::~ScriptedFileSystem() = default;

void ScriptedFileSystem::Add(CallRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(Entry{std::move(rule)});
}

int ScriptedFileSystem::Calls(FsCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Indexed by the FsCall value; counts every call that reached Decide, whether or not a rule
    // was picked.
    return calls_[static_cast<int>(call)];
}

int ScriptedFileSystem::Picked(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index past the end gives 0 instead of throwing.
    return index < entries_.size() ? entries_[index].picked : 0;
}

// Ignores times, when and picked counts, so a used-up rule still makes open calls wrap the file.
bool ScriptedFileSystem::HasRuleFor(FsCall call, const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.rule.call == call && e.rule.path.Matches(path); });
}

ScriptedFileSystem::Decision ScriptedFileSystem::Decide(CallInfo& info) {
    Decision d;
    std::vector<std::function<void(const CallInfo&)>> before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before any matching, so refused calls are counted too.
        ++calls_[static_cast<int>(info.call)];
        for (Entry& e : entries_) {
            const CallRule& rule = e.rule;
            if (rule.call != info.call || !rule.path.Matches(info.path)) continue;
            // A rule picked `times` times stops matching; kAlways never runs out.
            if (rule.times != kAlways && e.picked >= rule.times) continue;
            if (rule.when && !rule.when(info)) continue;
            if (rule.fromOffset >= 0 && HasBytes(info.call) && info.offset < rule.fromOffset) {
                // Bytes up to the spot are fine; a call that stays before it is not picked.
                const uint64_t before = static_cast<uint64_t>(rule.fromOffset - info.offset);
                // E.g. fromOffset 100, a call at 60 of 30 bytes stays within the 40 before the
                // spot and is skipped; one of 50 bytes cuts at 100. With several such rules the
                // lowest cut wins.
                if (info.size <= before) continue;
                d.cutAt = d.cutAt < 0 ? rule.fromOffset : std::min(d.cutAt, rule.fromOffset);
                // A read stops short of the spot and is not picked; a write fails there.
                if (info.call == FsCall::Read) continue;
            }
            // picked counts matches that got this far, including rules without error, skip or
            // hooks.
            ++e.picked;
            if (rule.before) before.push_back(rule.before);
            if (rule.after) d.after.push_back(rule.after);
            if (!d.fail && (rule.error != 0 || rule.skip)) {
                d.fail = true;
                d.error = rule.error;
            }
        }
    }
    // Runs in rule order, outside the lock and before the inner call, so a hook may block or call
    // back into the table.
    for (const auto& hook : before) hook(info);
    return d;
}

// ---- The calls ----

namespace {

// Sets errno to a rule's error, where it gave one.
void SetErrno(int error) {
    // A rule that only skips leaves errno as it was.
    if (error > 0) errno = error;
}

}  // namespace

bool ScriptedFileSystem::ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
    CallInfo info{FsCall::ListFolder, folder};
    info.entries = &entries;
    Decision d = Decide(info);
    if (d.fail) {
        // A failed listing leaves no entries behind.
        entries.clear();
        SetErrno(d.error);
        return false;
    }
    const bool ok = inner_.ListFolder(folder, entries);
    // After hooks can read the filled list through info.entries.
    if (ok) d.RunAfter(info);
    return ok;
}

// One wrapper for each call that takes a path and returns a bool.
#define ZARN_SCRIPTED_BOOL_CALL(Name)                      \
    bool ScriptedFileSystem::Name(const std::string& path) { \
        CallInfo info{FsCall::Name, path};                   \
        Decision d = Decide(info);                           \
        if (d.fail) {                                        \
            SetErrno(d.error);                               \
            return false;                                    \
        }                                                    \
        const bool ok = inner_.Name(path);                   \
        if (ok) d.RunAfter(info);                            \
        return ok;                                           \
    }

ZARN_SCRIPTED_BOOL_CALL(IsDirectory)
ZARN_SCRIPTED_BOOL_CALL(Exists)
ZARN_SCRIPTED_BOOL_CALL(IsLink)
ZARN_SCRIPTED_BOOL_CALL(DeleteFile)
ZARN_SCRIPTED_BOOL_CALL(RemoveFolder)
ZARN_SCRIPTED_BOOL_CALL(CreateFolder)

#undef ZARN_SCRIPTED_BOOL_CALL

FolderId ScriptedFileSystem::IdOf(const std::string& path) {
    CallInfo info{FsCall::IdOf, path};
    Decision d = Decide(info);
    // A failing rule returns a default FolderId; hooks run only for a known id.
    if (d.fail) return FolderId{};
    const FolderId id = inner_.IdOf(path);
    if (id.Known()) d.RunAfter(info);
    return id;
}

int32_t ScriptedFileSystem::DeleteFolderContents(const std::string& folder) {
    CallInfo info{FsCall::DeleteFolderContents, folder};
    Decision d = Decide(info);
    if (d.fail) {
        SetErrno(d.error);
        return 0;
    }
    const int32_t deleted = inner_.DeleteFolderContents(folder);
    // Hooks run whatever number was deleted, including 0.
    d.RunAfter(info);
    return deleted;
}

std::unique_ptr<ReadableFile> ScriptedFileSystem::OpenShared(const std::string& path, int& error) {
    CallInfo info{FsCall::OpenShared, path};
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return nullptr;
    }
    std::unique_ptr<ReadableFile> file = inner_.OpenShared(path, error);
    if (!file) return nullptr;
    // Decided at open time: a Read or Seek rule added later does not affect files already open.
    if (HasRuleFor(FsCall::Read, path) || HasRuleFor(FsCall::Seek, path))
        file = std::make_unique<ScriptedFile>(*this, std::move(file), path);
    d.RunAfter(info);
    return file;
}

std::string ScriptedFileSystem::ErrorText(int error) {
    CallInfo info{FsCall::ErrorText};
    std::string text;
    info.text = &text;
    Decision d = Decide(info);
    // A failing rule leaves the text empty; after hooks run either way and may set it through
    // info.text.
    if (!d.fail) text = inner_.ErrorText(error);
    d.RunAfter(info);
    return text;
}

std::unique_ptr<WritableFile> ScriptedFileSystem::OpenLog(const std::string& path) {
    CallInfo info{FsCall::OpenLog, path};
    Decision d = Decide(info);
    // OpenLog has no error out-parameter, so a failing rule only yields null.
    if (d.fail) return nullptr;
    std::unique_ptr<WritableFile> inner = inner_.OpenLog(path);
    if (inner == nullptr) return nullptr;
    // Log files never buffer their own writes, so Write rules never see their bytes; their syncs
    // go through SyncLog.
    auto file = std::make_unique<ScriptedWritableFile>(*this, std::move(inner), path, FsCall::SyncLog, false);
    // Lets after hooks reach the wrapper that is returned.
    info.file = file.get();
    d.RunAfter(info);
    return file;
}

std::unique_ptr<WritableFile> ScriptedFileSystem::OpenAppend(const std::string& path, int& error) {
    CallInfo info{FsCall::OpenAppend, path};
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return nullptr;
    }
    std::unique_ptr<WritableFile> inner = inner_.OpenAppend(path, error);
    if (inner == nullptr) return nullptr;
    auto file = std::make_unique<ScriptedWritableFile>(*this, std::move(inner), path, FsCall::SyncFile,
                                                       HasRuleFor(FsCall::Write, path));
    info.file = file.get();
    d.RunAfter(info);
    return file;
}

bool ScriptedFileSystem::WriteAt(int fd, const void* data, size_t size, uint64_t offset, int& error) {
    // Only a descriptor is given, so rules see an empty path.
    CallInfo info{FsCall::WriteAt};
    info.offset = static_cast<int64_t>(offset);
    info.size = size;
    info.data = data;
    Decision d = Decide(info);
    size_t count = size;
    if (d.cutAt >= 0) {
        const uint64_t cut = static_cast<uint64_t>(d.cutAt);
        // Same cut as WritePending, in unsigned arithmetic since the offset is unsigned.
        count = cut <= offset ? 0 : static_cast<size_t>(std::min<uint64_t>(size, cut - offset));
    } else if (d.fail) {
        count = 0;
    }
    // An inner failure keeps the inner error and runs no hooks.
    if (count > 0 && !inner_.WriteAt(fd, data, count, offset, error)) return false;
    if (count < size) {
        error = ReportedError(d.error);
        return false;
    }
    d.RunAfter(info);
    return true;
}

void ScriptedFileSystem::Sleep(int milliseconds) {
    CallInfo info{FsCall::Sleep};
    // A negative wait is passed to the rules as 0.
    info.size = static_cast<size_t>(std::max(milliseconds, 0));
    Decision d = Decide(info);
    // A failing rule skips the sleep without any error.
    if (d.fail) return;
    inner_.Sleep(milliseconds);
    d.RunAfter(info);
}

bool ScriptedFileSystem::SyncClosedFiles(const std::vector<std::string>& paths, int& error) {
    // Rules match the first path only; an empty list matches as an empty path.
    CallInfo info{FsCall::SyncClosedFiles, paths.empty() ? std::string() : paths.front()};
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return false;
    }
    const bool ok = inner_.SyncClosedFiles(paths, error);
    if (ok) d.RunAfter(info);
    return ok;
}

bool ScriptedFileSystem::RegularFileSize(const std::string& path, uint64_t& size, int& error) {
    CallInfo info{FsCall::RegularFileSize, path};
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return false;
    }
    const bool ok = inner_.RegularFileSize(path, size, error);
    if (ok) d.RunAfter(info);
    return ok;
}

bool ScriptedFileSystem::TruncateFile(const std::string& path, uint64_t size, int& error) {
    CallInfo info{FsCall::TruncateFile, path};
    info.size = static_cast<size_t>(size);
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return false;
    }
    const bool ok = inner_.TruncateFile(path, size, error);
    if (ok) d.RunAfter(info);
    return ok;
}

std::unique_ptr<HeldLock> ScriptedFileSystem::LockFolder(const std::string& path, int& error, int64_t& holder) {
    CallInfo info{FsCall::LockFolder, path};
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        // Zeroed so the caller never reads a stale holder after a refused lock.
        holder = 0;
        return nullptr;
    }
    std::unique_ptr<HeldLock> lock = inner_.LockFolder(path, error, holder);
    if (lock) d.RunAfter(info);
    return lock;
}

}  // namespace zarn::test

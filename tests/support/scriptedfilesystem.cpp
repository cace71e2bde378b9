#include "support/scriptedfilesystem.h"

#include <algorithm>
#include <cerrno>
#include <map>

namespace zarn::test {

namespace {

bool HasBytes(FsCall call) { return call == FsCall::Read || call == FsCall::Write || call == FsCall::WriteAt; }

// The error a failing call reports: the rule's, or EIO where it gave none
// (a rule that only skips, or a cut-short write without an error).
int ReportedError(int error) { return error > 0 ? error : EIO; }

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
            if (d.error == kEndOfFile) return 0;
            error = ReportedError(d.error);
            return -1;
        }
        size_t allowed = size;
        if (d.cutAt > position_) allowed = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size),
                                                                                 d.cutAt - position_));
        const int64_t got = inner_->Read(buffer, allowed, error);
        if (got > 0) position_ += got;
        if (got >= 0) d.RunAfter(info);
        return got;
    }

    int64_t Seek(int64_t distance, SeekOrigin origin, int& error) override {
        CallInfo info{FsCall::Seek, path_};
        info.offset = distance;
        ScriptedFileSystem::Decision d = files_.Decide(info);
        if (d.fail) {
            error = ReportedError(d.error);
            return -1;
        }
        const int64_t result = inner_->Seek(distance, origin, error);
        if (result >= 0) {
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

#ifndef _WIN32
// A stream over one from OpenAppend that lets the table see every write
// (fopencookie); bytes go on to the stream below at once, flushed.
struct ScriptedStream {
    ScriptedFileSystem* files;
    FILE* inner;
    std::string path;

    static ssize_t Write(void* cookie, const char* buffer, size_t size) {
        auto* s = static_cast<ScriptedStream*>(cookie);
        // An appending stream writes at the end, wherever it was left.
        if (::fseeko(s->inner, 0, SEEK_END) != 0) return -1;
        const int64_t end = ::ftello(s->inner);
        if (end < 0) return -1;
        CallInfo info{FsCall::Write, s->path};
        info.offset = end;
        info.size = size;
        info.data = buffer;
        ScriptedFileSystem::Decision d = s->files->Decide(info);
        size_t count = size;
        if (d.cutAt >= 0) count = d.cutAt <= end ? 0 : std::min<size_t>(size, static_cast<size_t>(d.cutAt - end));
        else if (d.fail) count = 0;
        if (count > 0 && (std::fwrite(buffer, 1, count, s->inner) != count || std::fflush(s->inner) != 0)) return -1;
        if (count < size) {
            // The error a file stream sees after a short write.
            errno = ReportedError(d.error);
            return -1;
        }
        d.RunAfter(info);
        return static_cast<ssize_t>(size);
    }
    static ssize_t Read(void* cookie, char* buffer, size_t size) {
        return static_cast<ssize_t>(std::fread(buffer, 1, size, static_cast<ScriptedStream*>(cookie)->inner));
    }
    static int Seek(void* cookie, off64_t* offset, int whence) {
        FILE* inner = static_cast<ScriptedStream*>(cookie)->inner;
        if (::fseeko(inner, *offset, whence) != 0) return -1;
        *offset = ::ftello(inner);
        return 0;
    }
    static int Close(void* cookie);
};
#endif

// The streams of every ScriptedFileSystem wrapped for Write rules, and the
// ones below them, so that the calls on a stream reach the right one.
std::mutex gStreamsMutex;
std::map<FILE*, FILE*> gInnerStreams;

#ifndef _WIN32
int ScriptedStream::Close(void* cookie) {
    auto* s = static_cast<ScriptedStream*>(cookie);
    {
        std::lock_guard<std::mutex> lock(gStreamsMutex);
        std::erase_if(gInnerStreams, [s](const auto& entry) { return entry.second == s->inner; });
    }
    const int result = std::fclose(s->inner);
    delete s;
    return result;
}
#endif

FILE* InnerStream(FILE* file) {
    std::lock_guard<std::mutex> lock(gStreamsMutex);
    auto it = gInnerStreams.find(file);
    return it == gInnerStreams.end() ? nullptr : it->second;
}

}  // namespace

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
    for (CallRule& rule : rules) Add(std::move(rule));
}

ScriptedFileSystem::~ScriptedFileSystem() = default;

void ScriptedFileSystem::Add(CallRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(Entry{std::move(rule)});
}

int ScriptedFileSystem::Calls(FsCall call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_[static_cast<int>(call)];
}

int ScriptedFileSystem::Picked(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < entries_.size() ? entries_[index].picked : 0;
}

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
        ++calls_[static_cast<int>(info.call)];
        for (Entry& e : entries_) {
            const CallRule& rule = e.rule;
            if (rule.call != info.call || !rule.path.Matches(info.path)) continue;
            if (rule.times != kAlways && e.picked >= rule.times) continue;
            if (rule.when && !rule.when(info)) continue;
            if (rule.fromOffset >= 0 && HasBytes(info.call) && info.offset < rule.fromOffset) {
                // Bytes up to the spot are fine; a call that stays before it is not picked.
                const uint64_t before = static_cast<uint64_t>(rule.fromOffset - info.offset);
                if (info.size <= before) continue;
                d.cutAt = d.cutAt < 0 ? rule.fromOffset : std::min(d.cutAt, rule.fromOffset);
                // A read stops short of the spot and is not picked; a write fails there.
                if (info.call == FsCall::Read) continue;
            }
            ++e.picked;
            if (rule.before) before.push_back(rule.before);
            if (rule.after) d.after.push_back(rule.after);
            if (!d.fail && (rule.error != 0 || rule.skip)) {
                d.fail = true;
                d.error = rule.error;
            }
        }
    }
    for (const auto& hook : before) hook(info);
    return d;
}

// ---- The calls ----

namespace {

// Sets errno to a rule's error, where it gave one.
void SetErrno(int error) {
    if (error > 0) errno = error;
}

}  // namespace

bool ScriptedFileSystem::ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
    CallInfo info{FsCall::ListFolder, folder};
    info.entries = &entries;
    Decision d = Decide(info);
    if (d.fail) {
        entries.clear();
        SetErrno(d.error);
        return false;
    }
    const bool ok = inner_.ListFolder(folder, entries);
    if (ok) d.RunAfter(info);
    return ok;
}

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
    if (!d.fail) text = inner_.ErrorText(error);
    d.RunAfter(info);
    return text;
}

FILE* ScriptedFileSystem::OpenLog(const std::string& path) {
    CallInfo info{FsCall::OpenLog, path};
    Decision d = Decide(info);
    if (d.fail) {
        SetErrno(d.error);
        return nullptr;
    }
    FILE* file = inner_.OpenLog(path);
    if (file == nullptr) return nullptr;
    info.stream = file;
    d.RunAfter(info);
    return file;
}

void ScriptedFileSystem::SyncLog(FILE* file) {
    CallInfo info{FsCall::SyncLog};
    info.stream = file;
    Decision d = Decide(info);
    if (d.fail) return;
    inner_.SyncLog(file);
    d.RunAfter(info);
}

FILE* ScriptedFileSystem::OpenAppend(const std::string& path, int& error) {
    CallInfo info{FsCall::OpenAppend, path};
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return nullptr;
    }
    FILE* file = inner_.OpenAppend(path, error);
    if (file == nullptr) return nullptr;
#ifndef _WIN32
    if (HasRuleFor(FsCall::Write, path)) {
        cookie_io_functions_t io{&ScriptedStream::Read, &ScriptedStream::Write, &ScriptedStream::Seek,
                                 &ScriptedStream::Close};
        auto* stream = new ScriptedStream{this, file, path};
        FILE* wrapped = ::fopencookie(stream, "a+", io);
        if (wrapped == nullptr) {
            error = errno;
            delete stream;
            std::fclose(file);
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(gStreamsMutex);
            gInnerStreams[wrapped] = file;
        }
        file = wrapped;
    }
#endif
    info.stream = file;
    d.RunAfter(info);
    return file;
}

int ScriptedFileSystem::DirectDescriptor(FILE* file) {
    CallInfo info{FsCall::DirectDescriptor};
    info.stream = file;
    Decision d = Decide(info);
    // A stream the table watches is written through the stream, where its
    // rules see the bytes.
    if (d.fail || InnerStream(file) != nullptr) return -1;
    const int fd = inner_.DirectDescriptor(file);
    if (fd >= 0) d.RunAfter(info);
    return fd;
}

bool ScriptedFileSystem::WriteAt(int fd, const void* data, size_t size, uint64_t offset, int& error) {
    CallInfo info{FsCall::WriteAt};
    info.offset = static_cast<int64_t>(offset);
    info.size = size;
    info.data = data;
    Decision d = Decide(info);
    size_t count = size;
    if (d.cutAt >= 0) {
        const uint64_t cut = static_cast<uint64_t>(d.cutAt);
        count = cut <= offset ? 0 : static_cast<size_t>(std::min<uint64_t>(size, cut - offset));
    } else if (d.fail) {
        count = 0;
    }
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
    info.size = static_cast<size_t>(std::max(milliseconds, 0));
    Decision d = Decide(info);
    if (d.fail) return;
    inner_.Sleep(milliseconds);
    d.RunAfter(info);
}

bool ScriptedFileSystem::SyncFile(FILE* file, int& error) {
    CallInfo info{FsCall::SyncFile};
    info.stream = file;
    Decision d = Decide(info);
    if (d.fail) {
        error = ReportedError(d.error);
        return false;
    }
    // A watched stream has handed every byte on, flushed: its own is synced.
    FILE* inner = InnerStream(file);
    const bool ok = inner_.SyncFile(inner != nullptr ? inner : file, error);
    if (ok) d.RunAfter(info);
    return ok;
}

bool ScriptedFileSystem::SyncClosedFiles(const std::vector<std::string>& paths, int& error) {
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
        holder = 0;
        return nullptr;
    }
    std::unique_ptr<HeldLock> lock = inner_.LockFolder(path, error, holder);
    if (lock) d.RunAfter(info);
    return lock;
}

}  // namespace zarn::test

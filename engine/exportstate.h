// The state of incremental runs: which Nugget Files of which archives were
// exported, and up to which size each output file holds committed lines. It
// lives in a SQLite database, so that a run resumes exactly where an earlier
// one stopped, even one that was killed in the middle of a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"

struct sqlite3;

namespace zarn {

class FileSystem;

// The state's file name in the format folder, unless the run names another.
inline constexpr const char* kStateFileName = ".zarn-export-state.sqlite";
// Within a long archive the state is committed at the first Nugget File
// boundary after this much output or this much time.
inline constexpr uint64_t kStateCommitBytes = 32ull << 20;
inline constexpr int kStateCommitSeconds = 5;

// A Nugget File as its local header describes it: enough to notice that an
// archive was replaced by another of the same name.
struct MemberIdentity {
    int64_t offset = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t crc = 0;
    bool operator==(const MemberIdentity&) const = default;
};

// The name parts that opened an archive's output file.
struct ArchiveSource {
    std::string host;
    std::string appName;
};

// What one commit writes, in one transaction.
struct StateBatch {
    std::vector<std::pair<std::string, MemberIdentity>> members;  // archive by its place in the database
    std::map<std::string, ArchiveSource> sources;
    std::map<std::string, uint64_t> outputs;  // file name in the format folder -> committed size

    bool empty() const { return members.empty() && sources.empty() && outputs.empty(); }
    void clear() {
        members.clear();
        sources.clear();
        outputs.clear();
    }
};

inline constexpr const char* kUnsetSetting = "(none)";

class ExportState {
public:
    // Opens or creates the database at `path` and holds it for this process
    // until closed; `fileSystem` (the run's) checks what lies at the name
    // first. `vfs` names a SQLite VFS (tests put in faults); null: the
    // default. Null with `error` set when it cannot be opened or is in use.
    static std::unique_ptr<ExportState> Open(FileSystem& fileSystem, const std::string& path, const char* vfs,
                                             std::string& error);
    // Opens an existing state to read what it records, changing nothing: no
    // lock is taken and no file is made beside it. Lines that a run holding
    // the state has committed but not yet moved into its file
    // (PendingCommits) are not seen. Null with `error` set when it cannot be read.
    static std::unique_ptr<ExportState> OpenToRead(FileSystem& fileSystem, const std::string& path,
                                                   std::string& error);
    // Opened to read while commits waited beside the file (see OpenToRead).
    bool PendingCommits() const { return pending_; }
    ~ExportState();
    ExportState(const ExportState&) = delete;
    ExportState& operator=(const ExportState&) = delete;

    // Records the settings into a state that has none (a state opened to read
    // takes any settings then); false with `message`
    // naming the first one that differs from those recorded. A setting of
    // value kUnsetSetting is not recorded, and matches only a state that
    // records no value for it (settings added later thus keep older states
    // valid while they are off).
    bool CheckSettings(const std::vector<std::pair<std::string, std::string>>& settings, std::string& message);
    // A state made before archives were kept by their place in the database
    // keeps them below the data folder as its runs spelled it. Where that was
    // the database's top folder, its keys are such places already: it is
    // marked so and goes on. Else false with `message` naming a key that is
    // not (its archives cannot be matched by place). A state opened to read
    // is checked, not marked.
    bool AdoptDatabaseKeys(std::string& message);
    // Whether the last failure was the database's damage (a malformed
    // file): such a state is refused as damaged, not as another's.
    bool Damaged() const { return damaged_; }
    // Forgets everything, settings included.
    bool Reset(std::string& error);
    // Reads what is recorded into memory for the lookups below.
    bool Load(std::string& error);

    // Lookups of what Load read; safe from any thread during the run.
    const MemberIdentity* Recorded(const std::string& archive, int64_t offset) const;
    const ArchiveSource* Source(const std::string& archive) const;
    const std::map<std::string, uint64_t>& outputs() const { return outputs_; }

    // Writes the batch in one transaction; safe from any thread.
    bool Commit(const StateBatch& batch, std::string& error);

private:
    ExportState(sqlite3* db, bool readOnly) : db_(db), readOnly_(readOnly) {}
    bool Execute(const char* sql, std::string& error);

    sqlite3* db_;
    const bool readOnly_;
    bool pending_ = false;
    bool damaged_ = false;
    std::mutex mutex_;
    std::unordered_map<std::string, std::unordered_map<int64_t, MemberIdentity>> members_;
    std::unordered_map<std::string, ArchiveSource> sources_;
    std::map<std::string, uint64_t> outputs_;
};

// One thread's part of an incremental run: what it has exported since its
// last commit, and where to cut its output back to.
struct IncrementalProgress {
    explicit IncrementalProgress(Clock& clock_ = Clock::Native()) : clock(&clock_), lastCommit(clock_.Now()) {}

    // What the commit interval and the record delay are measured and waited on.
    Clock* clock;
    ExportState* state = nullptr;
    uint64_t commitBytes = kStateCommitBytes;
    std::chrono::seconds commitInterval{kStateCommitSeconds};

    StateBatch pending;
    // Committed batches waiting out the destination's record delay, oldest
    // first, with the time and generation of their acknowledgement.
    struct Deferred {
        StateBatch batch;
        std::chrono::steady_clock::time_point acknowledged;
        uint64_t generation = 0;
    };
    std::deque<Deferred> deferred;
    // Files this thread added to the state during the run.
    std::set<std::string> registered;
    uint64_t writtenSinceCommit = 0;
    std::chrono::steady_clock::time_point lastCommit;

    // A last Nugget File found still being written, reported when the walk
    // of its device shows whether its archive was the newest.
    bool tailPending = false;
    bool tailUnopened = false;  // the archive did not open: the Nugget File is its first
    std::string tailArchive;
    std::string tailMember;
    int tailLevel = 0;
};

}  // namespace zarn

#include "engine/exportstate.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "engine/databasekey.h"
#include "platform/filesystem.h"

namespace zarn {

namespace {

// A prepared statement, finalized with the object.
class Statement {
public:
    // A failed prepare leaves stmt_ null, which ok() reports; sqlite3_finalize accepts null, so
    // the destructor needs no check.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    sqlite3_stmt* get() const { return stmt_; }
    void Text(int index, const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the
        // binding.
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Int(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    // Steps a statement that returns no rows, and readies it for the next values.
    bool Run() {
        int rc = sqlite3_step(stmt_);
        // Resetting keeps the bindings, so the next Run reuses any parameter that is not bound
        // again.
        sqlite3_reset(stmt_);
        return rc == SQLITE_DONE;
    }
    std::string ColumnText(int column) const {
        const unsigned char* text = sqlite3_column_text(stmt_, column);
        // The length comes from sqlite3_column_bytes, so bytes after a NUL are kept; a NULL column
        // gives an empty string.
        return text != nullptr ? std::string(reinterpret_cast<const char*>(text),
                                             static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                               : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// `path` for a "file:" URI: every byte but letters, digits, "/" and "-._~" percent-encoded.
std::string UriPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri;
    // Bytes are read as unsigned, so isalnum gets a valid argument and the shifts see 0 to 255. A
    // space (0x20) has high nibble 2 and low nibble 0, so it becomes %20.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

// Each table is created only when it is missing, so opening an existing state keeps its rows. The
// primary key (archive, offset) gives each Nugget File exactly one row, which INSERT OR REPLACE
// overwrites.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS nuggets(archive TEXT NOT NULL, offset INTEGER NOT NULL,"
    " compressed INTEGER NOT NULL, uncompressed INTEGER NOT NULL, crc INTEGER NOT NULL,"
    " PRIMARY KEY(archive, offset)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS sources(archive TEXT PRIMARY KEY, host TEXT NOT NULL, app TEXT NOT NULL)"
    " WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS outputs(file TEXT PRIMARY KEY, committed INTEGER NOT NULL) WITHOUT ROWID;";

}  // namespace

std::unique_ptr<ExportState> ExportState::Open(FileSystem& fileSystem, const std::string& path, const char* vfs,
                                               std::string& error) {
    // Only a regular file (or nothing) at the name: never a link, FIFO or device.
    uint64_t size = 0;
    int code = 0;
    // Only EINVAL refuses the name; after any other failure sqlite3_open_v2 still runs, and
    // SQLITE_OPEN_CREATE makes a missing file.
    if (!fileSystem.RegularFileSize(path, size, code) && code == EINVAL) {
        error = "not a regular file: " + path;
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                             vfs);
    if (rc != SQLITE_OK) {
        // A handle can come back even on failure, carrying the message, so it is closed either
        // way; sqlite3_close accepts null.
        error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return nullptr;
    }
    // From here on, returning null destroys the state, and its destructor checkpoints and closes
    // the handle.
    std::unique_ptr<ExportState> state(new ExportState(db, false));
    // The write-ahead log with a sync at every commit: a committed state
    // survives a power cut. The exclusive lock keeps a second run out of the
    // same state (and its output files) until this one closes it.
    if (!state->Execute("PRAGMA locking_mode=EXCLUSIVE", error) || !state->Execute("PRAGMA journal_mode=WAL", error) ||
        !state->Execute("PRAGMA synchronous=FULL", error) || !state->Execute("BEGIN IMMEDIATE", error)) {
        // BEGIN IMMEDIATE takes the write lock, which exclusive locking mode keeps until close, so
        // SQLITE_BUSY here means another connection holds it.
        if (sqlite3_errcode(db) == SQLITE_BUSY) error = "in use by another run";
        return nullptr;
    }
    // The schema is created inside the transaction opened above, so a new file gets all four
    // tables or none.
    if (!state->Execute(kSchema, error) || !state->Execute("COMMIT", error)) return nullptr;
    return state;
}

std::unique_ptr<ExportState> ExportState::OpenToRead(FileSystem& fileSystem, const std::string& path,
                                                     std::string& error) {
    uint64_t size = 0;
    int code = 0;
    // Unlike Open, this requires the file to exist; any other failure is reported as its error
    // number's text.
    if (!fileSystem.RegularFileSize(path, size, code)) {
        error = code == EINVAL ? "not a regular file: " + path : ErrorNumberText(code);
        return nullptr;
    }
    // A run holding the state keeps its latest commits in the -wal file.
    uint64_t walSize = 0;
    // A non-empty -wal file marks commits not yet checkpointed; the destructor's TRUNCATE
    // checkpoint leaves it empty after a clean close.
    const bool pending = fileSystem.RegularFileSize(path + "-wal", walSize, code) && walSize > 0;
    // Read as an immutable file: no lock, and no -wal or -shm file is made.
    sqlite3* db = nullptr;
    // immutable=1 tells SQLite the file cannot change, so it takes no locks and ignores any -wal,
    // which is why pending_ is worked out beforehand.
    if (sqlite3_open_v2(("file:" + UriPath(path) + "?immutable=1").c_str(), &db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 leaves db null only when it could not allocate the handle.
        error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<ExportState> state(new ExportState(db, true));
    state->pending_ = pending;
    return state;
}

ExportState::~ExportState() {
    // Everything committed goes into the database file itself, so that the
    // state is one file between runs.
    if (!readOnly_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db_);
}

bool ExportState::Execute(const char* sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    // sqlite3_exec runs every ';'-separated statement, which kSchema and Reset rely on, and stops
    // at the first failure; its own message is preferred over the handle's.
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
}

bool ExportState::CheckSettings(const std::vector<std::pair<std::string, std::string>>& settings,
                                std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::string> recorded;
    {
        Statement select(db_, "SELECT name, value FROM settings");
        // rc starts as SQLITE_ROW only so that the loop runs; a failed prepare leaves the error
        // code instead, which fails the SQLITE_DONE check below.
        int rc = select.ok() ? SQLITE_ROW : sqlite3_errcode(db_);
        while (select.ok() && (rc = sqlite3_step(select.get())) == SQLITE_ROW)
            recorded[select.ColumnText(0)] = select.ColumnText(1);
        if (rc != SQLITE_DONE) {
            message = sqlite3_errmsg(db_);
            // Masking to the low byte turns an extended result code into its primary one, so every
            // variant of corruption counts as damage.
            const int code = sqlite3_errcode(db_) & 0xFF;
            damaged_ = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
            return false;
        }
    }
    if (recorded.empty()) {
        // A read-only state with no settings accepts the run without recording anything.
        if (readOnly_) return true;
        if (!Execute("BEGIN IMMEDIATE", message)) return false;
        Statement insert(db_, "INSERT INTO settings(name, value) VALUES(?, ?)");
        for (const auto& [name, value] : settings) {
            // Unset values are skipped, so a later run with the setting still off finds no row and
            // matches through kUnsetSetting.
            if (value == kUnsetSetting) continue;
            insert.Text(1, name);
            insert.Text(2, value);
            if (!insert.Run()) {
                message = sqlite3_errmsg(db_);
                std::string ignored;
                Execute("ROLLBACK", ignored);
                return false;
            }
        }
        return Execute("COMMIT", message);
    }
    // For example, a state recording limit=FALSE and a run with limit=TRUE give "it was made with
    // limit=FALSE, this run has limit=TRUE"; a setting the state lacks compares as (none).
    for (const auto& [name, value] : settings) {
        auto it = recorded.find(name);
        std::string was = it != recorded.end() ? it->second : std::string(kUnsetSetting);
        if (was != value) {
            message = "it was made with " + name + "=" + was + ", this run has " + name + "=" + value;
            return false;
        }
    }
    // A setting only some runs have (where forwarded lines went) must not be
    // dropped by a run without it either.
    for (const auto& [name, value] : recorded) {
        // For example, a state recording destination fails here when checked by a run without
        // forwarding, whose list has no destination entry.
        const std::string& recordedName = name;
        bool given = std::any_of(settings.begin(), settings.end(),
                                 [&recordedName](const auto& s) { return s.first == recordedName; });
        if (!given) {
            message = "it was made with " + name + "=" + value + ", this run has " + name + "=(none)";
            return false;
        }
    }
    return true;
}

bool ExportState::AdoptDatabaseKeys(std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto failed = [this, &message] {
        message = sqlite3_errmsg(db_);
        const int code = sqlite3_errcode(db_) & 0xFF;
        damaged_ = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
        return false;
    };
    // One row counts all settings and, separately, those named kKeysSetting.
    Statement settings(db_, "SELECT count(*), count(CASE WHEN name = ? THEN 1 END) FROM settings");
    if (!settings.ok()) return failed();
    settings.Text(1, kKeysSetting);
    if (sqlite3_step(settings.get()) != SQLITE_ROW) return failed();
    // A new state records the setting with the others; a marked one is compared with them.
    if (sqlite3_column_int64(settings.get(), 0) == 0 || sqlite3_column_int64(settings.get(), 1) != 0) return true;
    // UNION yields each archive key once across both tables.
    Statement archives(db_, "SELECT archive FROM nuggets UNION SELECT archive FROM sources");
    int rc = archives.ok() ? SQLITE_ROW : SQLITE_ERROR;
    while (archives.ok() && (rc = sqlite3_step(archives.get())) == SQLITE_ROW) {
        std::string key = archives.ColumnText(0);
        // A single key that is not a database key refuses the whole state.
        if (!IsDatabaseKey(key)) {
            message = "it was made by an earlier version with -input below the database's top folder: it records "
                      "archive " + key + ", which cannot be matched to its place in the database";
            return false;
        }
    }
    if (rc != SQLITE_DONE) return failed();
    if (readOnly_) return true;
    Statement insert(db_, "INSERT INTO settings(name, value) VALUES(?, ?)");
    insert.Text(1, kKeysSetting);
    insert.Text(2, kDatabaseKeys);
    // failed() returns false, so the result is false whenever the insert fails, with message set.
    return insert.Run() || failed();
}

bool ExportState::Reset(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The in-memory copies are emptied too, so lookups agree with the emptied tables.
    members_.clear();
    sources_.clear();
    outputs_.clear();
    // One transaction, so the state is emptied completely or not at all.
    return Execute("BEGIN IMMEDIATE; DELETE FROM settings; DELETE FROM nuggets; DELETE FROM sources;"
                   " DELETE FROM outputs; COMMIT",
                   error);
}

bool ExportState::Load(std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    members_.clear();
    sources_.clear();
    outputs_.clear();
    Statement nuggets(db_, "SELECT archive, offset, compressed, uncompressed, crc FROM nuggets");
    Statement sources(db_, "SELECT archive, host, app FROM sources");
    Statement outputs(db_, "SELECT file, committed FROM outputs");
    if (!nuggets.ok() || !sources.ok() || !outputs.ok()) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    // (archive, offset) is the primary key, so each row gets its own slot; Commit stored the sizes
    // and crc widened from uint32_t, so narrowing them back loses nothing.
    while ((rc = sqlite3_step(nuggets.get())) == SQLITE_ROW) {
        MemberIdentity identity;
        identity.offset = sqlite3_column_int64(nuggets.get(), 1);
        identity.compressedSize = static_cast<uint32_t>(sqlite3_column_int64(nuggets.get(), 2));
        identity.uncompressedSize = static_cast<uint32_t>(sqlite3_column_int64(nuggets.get(), 3));
        identity.crc = static_cast<uint32_t>(sqlite3_column_int64(nuggets.get(), 4));
        members_[nuggets.ColumnText(0)][identity.offset] = identity;
    }
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    while ((rc = sqlite3_step(sources.get())) == SQLITE_ROW)
        sources_[sources.ColumnText(0)] = ArchiveSource{sources.ColumnText(1), sources.ColumnText(2)};
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    while ((rc = sqlite3_step(outputs.get())) == SQLITE_ROW)
        outputs_[outputs.ColumnText(0)] = static_cast<uint64_t>(sqlite3_column_int64(outputs.get(), 1));
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// The lookups take no lock. Their pointers point into maps that only Load and Reset clear, so they
// stay valid until one of those runs.
const MemberIdentity* ExportState::Recorded(const std::string& archive, int64_t offset) const {
    auto it = members_.find(archive);
    if (it == members_.end()) return nullptr;
    auto member = it->second.find(offset);
    return member == it->second.end() ? nullptr : &member->second;
}

const ArchiveSource* ExportState::Source(const std::string& archive) const {
    auto it = sources_.find(archive);
    return it == sources_.end() ? nullptr : &it->second;
}

bool ExportState::Commit(const StateBatch& batch, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The write lock is taken up front, so the batch is written whole or, through the ROLLBACK
    // below, not at all.
    if (!Execute("BEGIN IMMEDIATE", error)) return false;
    bool ok = true;
    {
        Statement member(db_,
                         "INSERT OR REPLACE INTO nuggets(archive, offset, compressed, uncompressed, crc)"
                         " VALUES(?, ?, ?, ?, ?)");
        Statement source(db_, "INSERT OR REPLACE INTO sources(archive, host, app) VALUES(?, ?, ?)");
        Statement output(db_, "INSERT OR REPLACE INTO outputs(file, committed) VALUES(?, ?)");
        ok = member.ok() && source.ok() && output.ok();
        // Each loop stops at the first failed row, and the false ok also skips the later loops.
        for (size_t i = 0; ok && i < batch.members.size(); ++i) {
            const auto& [archive, identity] = batch.members[i];
            member.Text(1, archive);
            member.Int(2, identity.offset);
            member.Int(3, identity.compressedSize);
            member.Int(4, identity.uncompressedSize);
            member.Int(5, identity.crc);
            ok = member.Run();
        }
        for (auto it = batch.sources.begin(); ok && it != batch.sources.end(); ++it) {
            source.Text(1, it->first);
            source.Text(2, it->second.host);
            source.Text(3, it->second.appName);
            ok = source.Run();
        }
        for (auto it = batch.outputs.begin(); ok && it != batch.outputs.end(); ++it) {
            output.Text(1, it->first);
            output.Int(2, static_cast<int64_t>(it->second));
            ok = output.Run();
        }
        // The message is taken here, before ROLLBACK can replace it.
        if (!ok) error = sqlite3_errmsg(db_);
    }
    // The statements were finalized at the end of the block; a failed COMMIT also ends in
    // ROLLBACK.
    if (ok && Execute("COMMIT", error)) return true;
    std::string ignored;
    Execute("ROLLBACK", ignored);
    return false;
}

}  // namespace zarn

// Incremental runs killed at exact points of their writes and commits, then
// resumed with the same settings: the output must come out as one
// uninterrupted run's, with no line lost and none twice. Each run is a forked
// child whose output files and state database stop it with SIGKILL at the
// chosen point (half a write done, where the point is inside a write).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "engine/exportstate.h"
#include "engine/zarnconverterutils.h"
#include "output/outputfile.h"
#include "support/compressed.h"
#include "support/datafolder.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"
#include "tools/archivewriter.h"
#include "tools/samplegen.h"

namespace zarn {
namespace {

// The points at which a run is stopped.
enum class Point {
    None,
    InsideOutputWrite,   // half of an output write on the disk
    BeforeCommit,        // output flushed and synced, state not yet committed
    InsideCommit,        // half of a write of the state's log
    AfterCommit,         // the state's log synced: the commit is durable
    OutputWriteFails,    // not a kill: the write fails as on a full disk
};

const char* PointName(Point point) {
    switch (point) {
        case Point::None: return "none";
        case Point::InsideOutputWrite: return "inside an output write";
        case Point::BeforeCommit: return "between the output sync and the commit";
        case Point::InsideCommit: return "inside a commit";
        case Point::AfterCommit: return "after a commit";
        case Point::OutputWriteFails: return "a failing output write";
    }
    return "?";
}

// The child's plan: stop at the `count`-th event of `point`. Set before the
// run in the forked child only.
Point gPoint = Point::None;
int gCount = 0;
std::atomic<int> gSeen{0};

// Whether this event of `point` is the one to stop at.
bool Hit(Point point) { return gPoint == point && ++gSeen == gCount; }

// ---- Output files whose writes and syncs can be stopped ----

// The rules over the native file system that watch every output file's
// writes: the run stops halfway through a write (the first half of its bytes
// on the disk), or after an output sync, or a write fails as on a full disk.
std::vector<test::CallRule> StoppingRules() {
    return {
        {.call = test::FsCall::Write,
         .before =
             [](const test::CallInfo& call) {
                 if (!Hit(Point::InsideOutputWrite)) return;
                 int fd = ::open(call.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                 (void)!::write(fd, call.data, call.size / 2);
                 ::raise(SIGKILL);
             }},
        {.call = test::FsCall::Write,
         .when = [](const test::CallInfo&) { return Hit(Point::OutputWriteFails); },
         .error = ENOSPC},
        {.call = test::FsCall::SyncFile,
         .after =
             [](test::CallInfo&) {
                 if (Hit(Point::BeforeCommit)) ::raise(SIGKILL);
             }},
    };
}

// ---- A SQLite VFS over the default one that stops in the state's log ----

struct StoppingFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
};

sqlite3_vfs* gRealVfs = nullptr;
sqlite3_io_methods gMethods;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<StoppingFile*>(file)->real; }
bool IsWal(sqlite3_file* file) { return reinterpret_cast<StoppingFile*>(file)->wal; }

int FileClose(sqlite3_file* file) {
    int rc = Real(file)->pMethods != nullptr ? Real(file)->pMethods->xClose(Real(file)) : SQLITE_OK;
    return rc;
}
int FileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Real(f)->pMethods->xRead(Real(f), buffer, amount, offset);
}
int FileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (IsWal(f) && Hit(Point::InsideCommit)) {
        Real(f)->pMethods->xWrite(Real(f), buffer, amount / 2, offset);
        ::raise(SIGKILL);
    }
    return Real(f)->pMethods->xWrite(Real(f), buffer, amount, offset);
}
int FileTruncate(sqlite3_file* f, sqlite3_int64 size) { return Real(f)->pMethods->xTruncate(Real(f), size); }
int FileSync(sqlite3_file* f, int flags) {
    int rc = Real(f)->pMethods->xSync(Real(f), flags);
    if (IsWal(f) && rc == SQLITE_OK && Hit(Point::AfterCommit)) ::raise(SIGKILL);
    return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Real(f)->pMethods->xFileSize(Real(f), size); }
int FileLock(sqlite3_file* f, int level) { return Real(f)->pMethods->xLock(Real(f), level); }
int FileUnlock(sqlite3_file* f, int level) { return Real(f)->pMethods->xUnlock(Real(f), level); }
int FileCheckReserved(sqlite3_file* f, int* out) { return Real(f)->pMethods->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Real(f)->pMethods->xFileControl(Real(f), op, arg); }
int FileSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int FileDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int FileShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
    return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int FileShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void FileShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int FileShmUnmap(sqlite3_file* f, int deleteFlag) { return Real(f)->pMethods->xShmUnmap(Real(f), deleteFlag); }
int FileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return Real(f)->pMethods->xFetch(Real(f), offset, amount, out);
}
int FileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return Real(f)->pMethods->xUnfetch(Real(f), offset, p);
}

int VfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* wrapper = reinterpret_cast<StoppingFile*>(file);
    wrapper->real = reinterpret_cast<sqlite3_file*>(wrapper + 1);
    wrapper->wal = (flags & SQLITE_OPEN_WAL) != 0;
    int rc = gRealVfs->xOpen(gRealVfs, name, wrapper->real, flags, outFlags);
    // Without methods of the real file, SQLite must not call ours either.
    file->pMethods = wrapper->real->pMethods != nullptr ? &gMethods : nullptr;
    return rc;
}

const char kStoppingVfs[] = "zarn-stopping";

void RegisterStoppingVfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        gRealVfs = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs vfs = *gRealVfs;
        vfs.zName = kStoppingVfs;
        vfs.szOsFile = static_cast<int>(sizeof(StoppingFile)) + gRealVfs->szOsFile;
        vfs.xOpen = VfsOpen;
        vfs.pNext = nullptr;
        gMethods = sqlite3_io_methods{3,           FileClose,     FileRead,       FileWrite,      FileTruncate,
                                      FileSync,    FileSize,      FileLock,       FileUnlock,     FileCheckReserved,
                                      FileControl, FileSectorSize, FileDevice,    FileShmMap,     FileShmLock,
                                      FileShmBarrier, FileShmUnmap, FileFetch,    FileUnfetch};
        sqlite3_vfs_register(&vfs, 0);
    });
}

// ---- Runs ----

struct RunSetup {
    std::string input;
    std::string output;
    int32_t threads = 1;
    bool limit = false;
    Compression compression = Compression::None;
};

enum class Ending { Completed, CompletedWithErrors, Killed, Other };

// One incremental run in a forked child that stops at the `count`-th event of `point`.
Ending RunChild(const RunSetup& setup, Point point, int count) {
    RegisterStoppingVfs();
    pid_t pid = ::fork();
    if (pid == 0) {
        gPoint = point;
        gCount = count;
        test::ScriptedFileSystem fileSystem(FileSystem::Native(), StoppingRules());
        ZARNConverterUtils engine(fileSystem);
        engine.settings.incremental.enabled = true;
        // A commit at every Nugget File boundary: the most commits to stop in.
        engine.settings.incremental.commitBytes = 1;
        engine.settings.incremental.stateVfs = kStoppingVfs;
        engine.settings.compression = setup.compression;
        bool ran = engine.RunExport(setup.input, {}, setup.output, Tidebridge, 0, 0, "", false, setup.threads, false,
                                    setup.limit);
        ::_exit(!ran ? 3 : engine.errorsOccurred ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return Ending::Other;
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Ending::Killed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ending::Completed;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return Ending::CompletedWithErrors;
    return Ending::Other;
}

// The output files of a format folder, without the state; compressed ones
// as zcat or zstdcat reads them, named without their suffix.
std::map<std::string, std::string> OutputFiles(const std::string& output) {
    std::map<std::string, std::string> files = test::ReadTreeDecompressed(JoinPath(output, "output-tidebridge"));
    std::erase_if(files, [](const auto& entry) { return entry.first.find(".zarn-export-state") != std::string::npos; });
    return files;
}

// Lines grouped by the (host, app, stem) of their file name, sorted.
std::map<std::string, std::vector<std::string>> LinesBySource(const std::map<std::string, std::string>& files) {
    std::map<std::string, std::vector<std::string>> lines;
    for (const auto& [name, text] : files) {
        std::string key = name.substr(0, name.rfind("__"));
        for (std::string& line : test::SplitLines(text)) lines[key].push_back(std::move(line));
    }
    for (auto& [key, list] : lines) std::sort(list.begin(), list.end());
    return lines;
}

// The same files with the same contents; on a difference only the names and
// the first line that differs, not whole files.
template <typename Map>
void ExpectSameFiles(const Map& actual, const Map& expected) {
    std::vector<std::string> actualNames, expectedNames;
    for (const auto& entry : actual) actualNames.push_back(entry.first);
    for (const auto& entry : expected) expectedNames.push_back(entry.first);
    ASSERT_EQ(actualNames, expectedNames);
    for (const auto& [name, contents] : expected) {
        if (actual.at(name) == contents) continue;
        std::vector<std::string> a;
        std::vector<std::string> e;
        if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) {
            a = test::SplitLines(actual.at(name));
            e = test::SplitLines(contents);
        } else {
            a = actual.at(name);
            e = contents;
        }
        size_t i = 0;
        while (i < a.size() && i < e.size() && a[i] == e[i]) ++i;
        ADD_FAILURE() << name << ": " << a.size() << " lines, expected " << e.size() << "; first difference at line "
                      << i + 1 << ":\n  got      " << (i < a.size() ? a[i] : "(end)") << "\n  expected "
                      << (i < e.size() ? e[i] : "(end)");
    }
}

class IncrementalCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        sample::SampleOptions options;
        options.out = dir_.Path("data");
        options.devices = 3;
        options.archives = 3;
        options.nuggets = 3;
        options.messages = 40;
        options.seed = 13;
        sample::SampleReport report;
        std::string error;
        ASSERT_TRUE(sample::GenerateSampleDatabase(options, report, error)) << error;
        test::MakeFolders(dir_.Path("reference"));
        ZARNConverterUtils engine;
        ASSERT_TRUE(engine.RunExport(options.out, {}, dir_.Path("reference"), Tidebridge, 0, 0, "", false, 1, false,
                                     false));
        reference_ = OutputFiles(dir_.Path("reference"));
        ASSERT_FALSE(reference_.empty());
    }

    RunSetup Fresh(const std::string& name, int32_t threads, Compression compression = Compression::None) {
        test::MakeFolders(dir_.Path(name));
        return RunSetup{dir_.Path("data"), dir_.Path(name), threads, false, compression};
    }

    // Resumes until a run completes; false when none does within many runs.
    bool Finish(const RunSetup& setup) {
        for (int run = 0; run < 5; ++run) {
            Ending ending = RunChild(setup, Point::None, 0);
            if (ending == Ending::Completed) return true;
        }
        return false;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> reference_;
};

// Each exact point, stopped once at its first and at a later occurrence and
// resumed: the same output as one uninterrupted run; compressed files hold
// the same lines, and their tools read them whole.
class IncrementalCrashPointTest : public IncrementalCrashTest, public ::testing::WithParamInterface<Compression> {};

TEST_P(IncrementalCrashPointTest, StoppedAtEachPointAndResumedGivesOneRunsOutput) {
    const std::vector<std::pair<Point, int>> cases = {
        {Point::InsideOutputWrite, 1}, {Point::InsideOutputWrite, 5}, {Point::BeforeCommit, 1},
        {Point::BeforeCommit, 6},      {Point::InsideCommit, 2},      {Point::InsideCommit, 9},
        {Point::AfterCommit, 1},       {Point::AfterCommit, 7},       {Point::OutputWriteFails, 3},
    };
    int index = 0;
    for (const auto& [point, count] : cases) {
        SCOPED_TRACE(std::string(PointName(point)) + " #" + std::to_string(count));
        RunSetup setup = Fresh("stop" + std::to_string(index++), 1, GetParam());
        Ending first = RunChild(setup, point, count);
        if (point == Point::OutputWriteFails) {
            // Lines lost to the full disk are taken out again; the run reports errors.
            EXPECT_EQ(first, Ending::CompletedWithErrors);
        } else {
            EXPECT_EQ(first, Ending::Killed);
        }
        ASSERT_TRUE(Finish(setup));
        ExpectSameFiles(OutputFiles(setup.output), reference_);
    }
}

INSTANTIATE_TEST_SUITE_P(Compression, IncrementalCrashPointTest,
                         ::testing::Values(Compression::None, Compression::Gzip, Compression::Zstd),
                         [](const auto& info) { return std::string(CompressionName(info.param)); });

// The crash matrix: a chain of runs, each killed at a point of its own
// (inside output writes and state commits, and on either side of a commit),
// each resumed by the next with the same settings until one completes.
class IncrementalCrashMatrixTest : public IncrementalCrashTest,
                                   public ::testing::WithParamInterface<std::tuple<int32_t, Compression>> {};

TEST_P(IncrementalCrashMatrixTest, KilledManyTimesAndResumedGivesOneRunsOutput) {
    const auto [threads, compression] = GetParam();
    RunSetup setup = Fresh("matrix", threads, compression);
    const Point points[] = {Point::InsideOutputWrite, Point::InsideCommit, Point::BeforeCommit, Point::AfterCommit};
    std::map<Point, int> kills;
    int killed = 0;
    bool completed = false;
    // Small counts keep each run's progress small, so that the kills spread
    // over the whole export; the cap only guards against a run that never ends.
    for (int run = 0; run < 400 && !completed; ++run) {
        Point point = points[run % 4];
        int count = 1 + (run / 4) % 3;
        Ending ending = RunChild(setup, point, count);
        ASSERT_NE(ending, Ending::Other) << "run " << run;
        ASSERT_NE(ending, Ending::CompletedWithErrors) << "run " << run;
        if (ending == Ending::Killed) {
            ++killed;
            ++kills[point];
        }
        completed = ending == Ending::Completed;
    }
    ASSERT_TRUE(completed);
    EXPECT_GE(killed, 20);
    for (Point point : points) EXPECT_GE(kills[point], 3) << PointName(point);

    std::map<std::string, std::string> files = OutputFiles(setup.output);
    if (threads == 1) {
        ExpectSameFiles(files, reference_);
    } else {
        ExpectSameFiles(LinesBySource(files), LinesBySource(reference_));
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, IncrementalCrashMatrixTest,
                         ::testing::Values(std::make_tuple(1, Compression::None), std::make_tuple(4, Compression::None),
                                           std::make_tuple(1, Compression::Gzip), std::make_tuple(1, Compression::Zstd),
                                           std::make_tuple(4, Compression::Zstd)),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "threads_" +
                                    CompressionName(std::get<1>(info.param));
                         });

// The size limit splits a Nugget File's lines over two output files: the
// first file is filled to the limit from a size just below it, the second
// begins. Stopped anywhere, or failing, and resumed, the output is one
// uninterrupted run's.
class IncrementalLimitSplitTest : public ::testing::Test {
protected:
    static constexpr int kLines = 200;  // messages per Nugget File

    // One device, one archive of three Nugget Files, the second of them
    // stored with one byte of its last message changed when `damaged`.
    void PutData(bool damaged) {
        sample::ArchiveWriter writer(true, 8);
        for (int i = 1; i <= 3; ++i) {
            test::NuggetSpec spec;
            spec.messages = test::Messages("s" + std::to_string(i), kLines);
            writer.AddMember("nugget" + std::to_string(i) + ".nug", test::MakeNugget(spec), sample::Compression::Stored);
        }
        std::string archive = writer.Build();
        // Its lines are written before the CRC-32 check at its end fails.
        if (damaged) archive[archive.rfind("s2 ")] = 'x';
        test::PutFile(dir_.Path("data/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat"), archive);
    }

    void SetUp() override {
        PutData(false);
        // Where the lines go and how long they are, from a run without the limit.
        test::MakeFolders(dir_.Path("probe"));
        ZARNConverterUtils probe;
        ASSERT_TRUE(probe.RunExport(dir_.Path("data"), {}, dir_.Path("probe"), Tidebridge, 0, 0, "", false, 1, false,
                                    false));
        std::map<std::string, std::string> files = OutputFiles(dir_.Path("probe"));
        ASSERT_EQ(files.size(), 1u);
        const std::string& first = files.begin()->first;
        stem_ = first.substr(0, first.size() - std::string("1.log").size());
        std::vector<std::string> lines = test::SplitLines(files.begin()->second);
        ASSERT_EQ(lines.size(), 3u * kLines);
        // The limit is reached by the middle line of the second Nugget File.
        uint64_t upToMiddle = 0;
        for (int i = 0; i < kLines + kLines / 2; ++i) upToMiddle += lines[i].size() + 1;
        start_ = kOutputFileLimit - upToMiddle;
        for (int i = kLines + kLines / 2; i < 2 * kLines; ++i) secondPartOfSplit_ += lines[i].size() + 1;

        reference_ = Prepare("reference", false);
        ZARNConverterUtils engine;
        ASSERT_TRUE(engine.RunExport(dir_.Path("data"), {}, reference_.output, Tidebridge, 0, 0, "", false, 1, false,
                                     true));
        expected_ = Written(reference_);
        ASSERT_EQ(expected_.size(), 2u) << "the limit did not split the output";
    }

    // An output folder whose first file for the archive is already `start_` bytes long.
    // `recorded`: the file is an earlier incremental run's (else a plain one's).
    RunSetup Prepare(const std::string& name, bool recorded = true) {
        RunSetup setup{dir_.Path("data"), dir_.Path(name), 1, true};
        const std::string path = File(setup, 1);
        test::MakeFolders(JoinPath(setup.output, "output-tidebridge"));
        { std::ofstream create(path); }
        std::error_code ec;
        std::filesystem::resize_file(path, start_, ec);
        if (ec) ADD_FAILURE() << "cannot make a sparse file of " << start_ << " bytes: " << ec.message();
        if (!recorded) return setup;
        // The file is an earlier incremental run's, committed at that size.
        std::string error;
        auto state = ExportState::Open(FileSystem::Native(), JoinPath(setup.output, "output-tidebridge/") + kStateFileName,
                                       nullptr, error);
        StateBatch batch;
        batch.outputs[LastPathComponent(path)] = start_;
        if (!state || !state->Commit(batch, error)) ADD_FAILURE() << "cannot record the file in a state: " << error;
        return setup;
    }

    std::string File(const RunSetup& setup, int sequence) const {
        return JoinPath(setup.output, "output-tidebridge/" + stem_ + std::to_string(sequence) + ".log");
    }

    // Per output file: its size, and its bytes after the `start_` bytes there before.
    std::map<std::string, std::pair<uint64_t, std::string>> Written(const RunSetup& setup) const {
        std::map<std::string, std::pair<uint64_t, std::string>> written;
        for (int sequence = 1; std::filesystem::exists(File(setup, sequence)); ++sequence) {
            const std::string path = File(setup, sequence);
            const uint64_t size = std::filesystem::file_size(path);
            const uint64_t from = sequence == 1 ? std::min<uint64_t>(start_, size) : 0;
            std::ifstream in(path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(from));
            std::string tail(size - from, '\0');
            in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
            written[std::to_string(sequence)] = {size, tail};
        }
        return written;
    }

    // Resumes until a run completes, then compares with the uninterrupted run.
    void FinishAndCompare(const RunSetup& setup) {
        bool completed = false;
        for (int run = 0; run < 5 && !completed; ++run) completed = RunChild(setup, Point::None, 0) == Ending::Completed;
        ASSERT_TRUE(completed);
        auto written = Written(setup);
        ASSERT_EQ(written.size(), expected_.size());
        for (const auto& [sequence, file] : expected_) {
            SCOPED_TRACE("file " + sequence);
            EXPECT_EQ(written[sequence].first, file.first);
            EXPECT_EQ(test::SplitLines(written[sequence].second), test::SplitLines(file.second));
        }
    }

    test::TempDir dir_;
    std::string stem_;  // the output file name up to its sequence number
    uint64_t start_ = 0;
    uint64_t secondPartOfSplit_ = 0;  // bytes of the split Nugget File's lines in the second file
    RunSetup reference_;
    std::map<std::string, std::pair<uint64_t, std::string>> expected_;
};

TEST_F(IncrementalLimitSplitTest, StoppedAtEveryPointAndResumedGivesOneRunsOutput) {
    const Point points[] = {Point::InsideOutputWrite, Point::BeforeCommit, Point::InsideCommit, Point::AfterCommit,
                            Point::OutputWriteFails};
    int index = 0;
    // Stops that left the second file begun but holding no more than the split
    // Nugget File's lines: the cut-back then spans both files.
    int insideSplit = 0;
    for (Point point : points) {
        // Every occurrence of the point in turn, until a run has no more of them.
        for (int count = 1;; ++count) {
            SCOPED_TRACE(std::string(PointName(point)) + " #" + std::to_string(count));
            ASSERT_LT(count, 100) << "a run that never ends";
            RunSetup setup = Prepare("stop" + std::to_string(index++));
            Ending ending = RunChild(setup, point, count);
            if (ending == Ending::Completed) break;
            ASSERT_EQ(ending, point == Point::OutputWriteFails ? Ending::CompletedWithErrors : Ending::Killed);
            const std::string second = File(setup, 2);
            if (std::filesystem::exists(second) && std::filesystem::file_size(second) <= secondPartOfSplit_)
                ++insideSplit;
            FinishAndCompare(setup);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GE(insideSplit, 5);
}

// The split Nugget File is damaged: its lines leave both files again, the
// next Nugget File goes on where they began, and once mended the damaged one
// is exported once (after the others: later runs keep their own order).
TEST_F(IncrementalLimitSplitTest, ADamagedNuggetFileAcrossTheSplitIsCutBackFromBothFiles) {
    auto lines = [](const std::map<std::string, std::pair<uint64_t, std::string>>& written) {
        std::vector<std::string> all;
        for (const auto& [sequence, file] : written)
            for (std::string& line : test::SplitLines(file.second)) all.push_back(std::move(line));
        std::sort(all.begin(), all.end());
        return all;
    };
    RunSetup setup = Prepare("damaged");
    PutData(true);
    EXPECT_EQ(RunChild(setup, Point::None, 0), Ending::CompletedWithErrors);
    std::vector<std::string> expected;
    for (const std::string& line : lines(expected_))
        if (line.find("] s2 ") == std::string::npos) expected.push_back(line);
    EXPECT_EQ(lines(Written(setup)), expected);

    PutData(false);
    EXPECT_EQ(RunChild(setup, Point::None, 0), Ending::Completed);
    EXPECT_EQ(lines(Written(setup)), lines(expected_));
}


// Compressed files hold several Nugget Files per member. A damaged Nugget
// File between two whole ones has its lines taken out again, whether its
// start lies inside the lines waiting for their member (short Nugget Files)
// or a member ended in its middle (Nugget Files longer than a member); the
// file stays whole, and the mended Nugget File is exported once later.
class CompressedCutBackTest
    : public ::testing::TestWithParam<std::tuple<Compression, int, CompressionPlace>> {
protected:
    // One device, one archive of three Nugget Files of `lines` messages, the
    // second with its last message changed after its CRC-32 when `damaged`.
    void PutData(bool damaged, int lines) {
        sample::ArchiveWriter writer(true, 8);
        for (int i = 1; i <= 3; ++i) {
            test::NuggetSpec spec;
            spec.messages = test::Messages("s" + std::to_string(i), lines);
            writer.AddMember("nugget" + std::to_string(i) + ".nug", test::MakeNugget(spec), sample::Compression::Stored);
        }
        std::string archive = writer.Build();
        if (damaged) archive[archive.rfind("s2 ")] = 'x';
        test::PutFile(dir_.Path("data/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat"), archive);
    }

    // The lines of the single output file below `output`.
    std::vector<std::string> Lines(const std::string& output) {
        std::map<std::string, std::string> files = OutputFiles(output);
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::vector<std::string>() : test::SplitLines(files.begin()->second);
    }

    test::TempDir dir_;
};

TEST_P(CompressedCutBackTest, ADamagedNuggetFileLeavesTheFileWholeAndIsExportedOnceMended) {
    const auto [compression, lines, place] = GetParam();
    PutData(false, lines);
    test::MakeFolders(dir_.Path("reference"));
    ZARNConverterUtils reference;
    ASSERT_TRUE(reference.RunExport(dir_.Path("data"), {}, dir_.Path("reference"), Tidebridge, 0, 0, "", false, 1,
                                    false, false));
    std::vector<std::string> whole = Lines(dir_.Path("reference"));
    ASSERT_EQ(whole.size(), 3u * lines);
    const auto second = [](const std::string& line) { return line.find("] s2 ") != std::string::npos; };
    std::vector<std::string> expected;
    std::copy_if(whole.begin(), whole.end(), std::back_inserter(expected), [&](const auto& l) { return !second(l); });

    PutData(true, lines);
    test::MakeFolders(dir_.Path("out"));
    auto run = [&] {
        ZARNConverterUtils engine;
        engine.settings.incremental.enabled = true;
        engine.settings.compression = compression;
        engine.settings.compressionPlace = place;
        EXPECT_TRUE(engine.RunExport(dir_.Path("data"), {}, dir_.Path("out"), Tidebridge, 0, 0, "", false, 1, false,
                                     false));
        return engine.errorsOccurred.load();
    };
    EXPECT_TRUE(run());
    EXPECT_EQ(Lines(dir_.Path("out")), expected);

    PutData(false, lines);
    EXPECT_FALSE(run());
    std::copy_if(whole.begin(), whole.end(), std::back_inserter(expected), second);
    EXPECT_EQ(Lines(dir_.Path("out")), expected);
}

INSTANTIATE_TEST_SUITE_P(Members, CompressedCutBackTest,
                         ::testing::Combine(::testing::Values(Compression::Gzip, Compression::Zstd),
                                            ::testing::Values(200, 20000),
                                            ::testing::Values(CompressionPlace::ProcessingThread,
                                                              CompressionPlace::Beside)),
                         [](const auto& info) {
                             const bool beside =
                                 std::get<2>(info.param) == CompressionPlace::Beside;
                             return std::string(CompressionName(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "lines" + (beside ? "_beside" : "");
                         });

// The size limit counts a compressed file's bytes on the disk: a file just
// below it takes members until one takes it past kCompressedFileLimit, is
// closed there, whole, below 4 GiB, and the lines go on in the next file.
// Members made beside the Processing Thread give the same files: near the
// limit the member in the making decides where the file closes.
class CompressedLimitTest : public ::testing::TestWithParam<std::tuple<Compression, uint64_t>> {};

TEST_P(CompressedLimitTest, AFileNearTheLimitIsClosedAtAMemberBelowFourGiB) {
    const auto [compression, gap] = GetParam();
    test::TempDir dir;
    // Two Nugget Files of about 1.2 MB of lines each: more than one member.
    sample::ArchiveWriter writer(true, 8);
    for (int i = 1; i <= 2; ++i) {
        test::NuggetSpec spec;
        spec.messages = test::Messages("n" + std::to_string(i), 20000);
        writer.AddMember("nugget" + std::to_string(i) + ".nug", test::MakeNugget(spec), sample::Compression::Stored);
    }
    test::PutFile(dir.Path("data/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat"), writer.Build());
    test::MakeFolders(dir.Path("reference"));
    ZARNConverterUtils reference;
    ASSERT_TRUE(reference.RunExport(dir.Path("data"), {}, dir.Path("reference"), Tidebridge, 0, 0, "", false, 1, false,
                                    false));
    std::map<std::string, std::string> plain = OutputFiles(dir.Path("reference"));
    ASSERT_EQ(plain.size(), 1u);
    const std::string stem = plain.begin()->first.substr(0, plain.begin()->first.size() - std::string("1.log").size());
    ASSERT_GT(plain.begin()->second.size(), 2 * kCompressionBlockSize);

    // A sparse file `gap` bytes below the limit.
    const uint64_t start = kCompressedFileLimit - gap;
    using Place = CompressionPlace;
    std::map<Place, std::pair<uint64_t, std::string>> written;  // first file's size, what the run wrote
    for (Place place : {Place::ProcessingThread, Place::Beside}) {
        SCOPED_TRACE(place == Place::Beside ? "beside" : "on the Processing Thread");
        const std::string output = dir.Path(place == Place::Beside ? "beside" : "inline");
        const std::string folder = JoinPath(output, "output-tidebridge");
        test::MakeFolders(folder);
        auto file = [&](int sequence) {
            return JoinPath(folder, stem + std::to_string(sequence) + ".log" + CompressionSuffix(compression));
        };
        { std::ofstream create(file(1)); }
        std::error_code ec;
        std::filesystem::resize_file(file(1), start, ec);
        ASSERT_FALSE(ec) << "cannot make a sparse file of " << start << " bytes: " << ec.message();

        ZARNConverterUtils engine;
        engine.settings.compression = compression;
        engine.settings.compressionPlace = place;
        ASSERT_TRUE(engine.RunExport(dir.Path("data"), {}, output, Tidebridge, 0, 0, "", false, 1, false, true));
        EXPECT_FALSE(engine.errorsOccurred);

        const uint64_t size = std::filesystem::file_size(file(1));
        const bool split = std::filesystem::exists(file(2));
        EXPECT_GT(size, start);
        EXPECT_LT(size, 0x100000000ull);
        // Closed at the first member that reached the limit, and only then.
        if (split) {
            EXPECT_GE(size, kCompressedFileLimit);
        } else {
            EXPECT_LT(size, kCompressedFileLimit);
        }
        EXPECT_FALSE(std::filesystem::exists(file(3)));
        if (gap < kCompressionBlockSize / 4) {
            EXPECT_TRUE(split);
        }

        // What was appended to the first file, and the second file, read whole.
        std::string appended(size - start, '\0');
        {
            std::ifstream in(file(1), std::ios::binary);
            in.seekg(static_cast<std::streamoff>(start));
            in.read(appended.data(), static_cast<std::streamsize>(appended.size()));
        }
        const std::string appendedPath = JoinPath(output, "appended");
        test::WriteFile(appendedPath, appended);
        std::string first, second, error;
        ASSERT_TRUE(test::Decompress(appendedPath, compression, first, error)) << error;
        if (split) {
            ASSERT_TRUE(test::Decompress(file(2), compression, second, error)) << error;
            EXPECT_FALSE(second.empty());
        }
        EXPECT_FALSE(first.empty());
        EXPECT_TRUE(first + second == plain.begin()->second);
        written[place] = {size, appended + (split ? test::ReadFile(file(2)) : std::string())};
    }
    EXPECT_EQ(written[Place::Beside].first, written[Place::ProcessingThread].first);
    EXPECT_TRUE(written[Place::Beside].second == written[Place::ProcessingThread].second);
}

// 1000 bytes: the first member closes the file; past one block's bound: the
// first block is compressed beside the thread, far from the limit.
INSTANTIATE_TEST_SUITE_P(Compression, CompressedLimitTest,
                         ::testing::Combine(::testing::Values(Compression::Gzip, Compression::Zstd),
                                            ::testing::Values(uint64_t{1000}, uint64_t{1100} << 10)),
                         [](const auto& info) {
                             return std::string(CompressionName(std::get<0>(info.param))) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "below";
                         });


}  // namespace
}  // namespace zarn

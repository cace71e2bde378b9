// Output files: names, folders, appending, the 4 GB split, the preview copy,
// write-behind, and direct writes against the stream's.
#include "output/outputfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "platform/process.h"
#include "support/compressed.h"
#include "support/datafolder.h"
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// The format's contract: a file stops growing at 4 GiB less 16 KiB.
constexpr uint64_t kLimit = 0xFFFFC000;

// An engine with the settings a thread copies, and one thread's context on it.
class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = dir.Path("out");
        test::MakeFolders(out);
    }

    std::unique_ptr<ThreadContext> Context(int32_t format, bool limit, int32_t threadIndex = 0,
                                           const std::string* output = nullptr) {
        engine.settings.output = output != nullptr ? *output : out;
        engine.settings.format = format;
        engine.settings.limit = limit;
        return std::make_unique<ThreadContext>(&engine, threadIndex);
    }

    void Write(ThreadContext& ctx, const std::string& line) { WriteOutputLine(ctx, line.data(), line.size()); }

    std::string FilePath(const std::string& folder, int sequence, int thread = 0) {
        return out + "/" + folder + "/h__a__s__" + std::to_string(thread) + "." + std::to_string(sequence) + ".log";
    }

    // Makes a sparse file of `size` bytes; false when the file system refuses.
    static bool MakeSparse(const std::string& path, uint64_t size) {
        test::MakeFolders(fs::path(path).parent_path().string());
        test::WriteFile(path, "");
        return ::truncate(path.c_str(), static_cast<off_t>(size)) == 0;
    }

    static uint64_t SizeOf(const std::string& path) { return fs::file_size(path); }

    test::TempDir dir;
    std::string out;
    ZARNConverterUtils engine;
};

TEST_F(OutputFileTest, FirstOpenCreatesTheFormatFolderAndNamesTheFile) {
    struct Case {
        int32_t format;
        int32_t thread;
        const char* file;
    };
    const Case cases[] = {
        {Simple, 0, "output/collector7__fw01__10.1.2.3__0.1.log"},
        {Tidebridge, 3, "output-tidebridge/collector7__fw01__10.1.2.3__3.1.log"},
        {Syslog5424, 63, "output-syslog/collector7__fw01__10.1.2.3__63.1.log"},
    };
    for (const Case& c : cases) {
        auto ctx = Context(c.format, false, c.thread);
        ASSERT_EQ(OpenOutputFile(*ctx, "collector7", "fw01", "10.1.2.3"), 0) << c.file;
        ASSERT_NE(ctx->outputFile, nullptr);
        Write(*ctx, "line");
        CloseOutputFile(*ctx);
        EXPECT_EQ(ctx->outputFile, nullptr);
        EXPECT_EQ(test::ReadFile(out + "/" + c.file), "line\n") << c.file;
    }
    // One file in each format folder and nothing else.
    EXPECT_EQ(test::ReadTree(out).size(), 3u);
}

TEST_F(OutputFileTest, FilesAreAppendedToAcrossOpensNeverTruncated) {
    test::MakeFolders(out + "/output-tidebridge");
    test::WriteFile(FilePath("output-tidebridge", 1), "earlier run\n");
    auto ctx = Context(Tidebridge, false);
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    Write(*ctx, "first");
    // Opening again closes the open file first.
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    Write(*ctx, "second");
    CloseOutputFile(*ctx);
    CloseOutputFile(*ctx);  // closing twice is harmless
    EXPECT_EQ(test::ReadFile(FilePath("output-tidebridge", 1)), "earlier run\nfirst\nsecond\n");
}

TEST_F(OutputFileTest, RefusesEmptyInputs) {
    struct Case {
        const char* output;
        const char* host;
        const char* app;
        const char* stem;
    };
    const std::string o = out;
    const Case cases[] = {
        {"", "h", "a", "s"},         {o.c_str(), "", "a", "s"},      {o.c_str(), "h", "", "s"},
        {o.c_str(), "h", "a", ""},   {o.c_str(), nullptr, "a", "s"}, {o.c_str(), "h", nullptr, "s"},
        {o.c_str(), "h", "a", nullptr},
    };
    for (const Case& c : cases) {
        std::string output = c.output;
        auto ctx = Context(Simple, false, 0, &output);
        EXPECT_EQ(OpenOutputFile(*ctx, c.host, c.app, c.stem), -1)
            << "output='" << c.output << "' host=" << (c.host ? c.host : "null")
            << " app=" << (c.app ? c.app : "null") << " stem=" << (c.stem ? c.stem : "null");
        EXPECT_EQ(ctx->outputFile, nullptr);
        // Writing without an open file still does nothing harmful.
        Write(*ctx, "dropped");
    }
    // Refused before any folder is made.
    EXPECT_FALSE(fs::exists(out + "/output"));
}

TEST_F(OutputFileTest, RefusalClosesTheFileOpenBefore) {
    auto ctx = Context(Simple, false);
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    Write(*ctx, "kept");
    EXPECT_EQ(OpenOutputFile(*ctx, "h", "", "s"), -1);
    EXPECT_EQ(ctx->outputFile, nullptr);
    EXPECT_EQ(test::ReadFile(FilePath("output", 1)), "kept\n");
}

TEST_F(OutputFileTest, MissingOutputFolderFailsWithNoSuchFile) {
    std::string missing = dir.Path("missing");
    auto ctx = Context(Tidebridge, false, 0, &missing);
    EXPECT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), ENOENT);
    EXPECT_EQ(ctx->outputFile, nullptr);
    // Only one level is created: the output folder itself must exist.
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(OutputFileTest, LinesEndWithOneLineFeed) {
    auto ctx = Context(Simple, false);
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    Write(*ctx, "plain");
    Write(*ctx, "ends with CR\r");
    Write(*ctx, "");
    Write(*ctx, std::string("nul\0inside", 10));
    CloseOutputFile(*ctx);
    const char expected[] = "plain\nends with CR\r\n\nnul\0inside\n";
    EXPECT_EQ(test::ReadFile(FilePath("output", 1)), std::string(expected, sizeof expected - 1));
}

TEST_F(OutputFileTest, NamePartsAreMadeSafeForFileNames) {
    auto ctx = Context(Tidebridge, false);
    ASSERT_EQ(OpenOutputFile(*ctx, "../../etc", "fw\\01", "st\x01m\tx\x7f"), 0);
    Write(*ctx, "x");
    CloseOutputFile(*ctx);
    // The file lands inside the format folder, nothing outside it.
    auto tree = test::ReadTree(dir.path());
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.begin()->first, "out/output-tidebridge/.._.._etc__fw_01__st_m_x___0.1.log");

    EXPECT_EQ(SanitizeNamePart("a/b\\c\x1f\x20~\x7f\x80"), "a_b_c_ ~_\x80");
    EXPECT_EQ(SanitizeNamePart(""), "");
}

TEST_F(OutputFileTest, LimitMovesOnFromAFullFile) {
    // A file at the limit, or one byte below it, as number 1.
    struct Case {
        uint64_t size;
        bool limit;
        int sequence;  // the number written to
    };
    const Case cases[] = {
        {kLimit, true, 2},
        {kLimit, false, 1},
        {kLimit - 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " limit " << c.limit);
        fs::remove_all(out + "/output");
        if (!MakeSparse(FilePath("output", 1), c.size)) GTEST_SKIP() << "the file system refuses sparse 4 GB files";
        auto ctx = Context(Simple, c.limit);
        ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
        Write(*ctx, "next");
        CloseOutputFile(*ctx);
        if (c.sequence == 2) {
            // Number 1 is left unchanged, number 2 is created.
            EXPECT_EQ(SizeOf(FilePath("output", 1)), c.size);
            EXPECT_EQ(test::ReadFile(FilePath("output", 2)), "next\n");
        } else {
            EXPECT_EQ(SizeOf(FilePath("output", 1)), c.size + 5);
            EXPECT_FALSE(fs::exists(FilePath("output", 2)));
        }
    }
}

TEST_F(OutputFileTest, LimitSkipsEveryFullNumber) {
    if (!MakeSparse(FilePath("output", 1), kLimit) || !MakeSparse(FilePath("output", 2), kLimit + 7))
        GTEST_SKIP() << "the file system refuses sparse 4 GB files";
    test::WriteFile(FilePath("output", 3), "three\n");
    auto ctx = Context(Simple, true);
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    Write(*ctx, "more");
    CloseOutputFile(*ctx);
    EXPECT_EQ(test::ReadFile(FilePath("output", 3)), "three\nmore\n");
    EXPECT_FALSE(fs::exists(FilePath("output", 4)));
}

TEST_F(OutputFileTest, FileIsClosedAfterTheLineThatReachesTheLimit) {
    const std::string line(20, 'x');  // 21 bytes with its line feed
    struct Case {
        uint64_t start;
        bool closed;
    };
    const Case cases[] = {
        {kLimit - 10, true},  // crosses the limit
        {kLimit - 21, true},  // ends exactly at the limit
        {kLimit - 22, false}, // ends one byte below
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start);
        fs::remove_all(out + "/output");
        if (!MakeSparse(FilePath("output", 1), c.start)) GTEST_SKIP() << "the file system refuses sparse 4 GB files";
        auto ctx = Context(Simple, true);
        ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
        Write(*ctx, line);
        EXPECT_EQ(ctx->outputFile == nullptr, c.closed);
        if (ctx->outputFile == nullptr) {
            // The line is in number 1; the next open goes on with number 2.
            EXPECT_EQ(SizeOf(FilePath("output", 1)), c.start + 21);
            ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
            Write(*ctx, "after");
            CloseOutputFile(*ctx);
            EXPECT_EQ(test::ReadFile(FilePath("output", 2)), "after\n");
        } else {
            Write(*ctx, "y");
            CloseOutputFile(*ctx);
            EXPECT_EQ(SizeOf(FilePath("output", 1)), c.start + 23);
            EXPECT_FALSE(fs::exists(FilePath("output", 2)));
        }
    }
}

TEST_F(OutputFileTest, WithoutLimitAFullFileKeepsGrowing) {
    if (!MakeSparse(FilePath("output", 1), kLimit - 10)) GTEST_SKIP() << "the file system refuses sparse 4 GB files";
    auto ctx = Context(Simple, false);
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    Write(*ctx, std::string(20, 'x'));
    EXPECT_NE(ctx->outputFile, nullptr);
    Write(*ctx, "y");
    CloseOutputFile(*ctx);
    EXPECT_EQ(SizeOf(FilePath("output", 1)), kLimit - 10 + 23);
}

// The preview is switched on by a run whose engine has a preview callback;
// the callback here takes every line it is handed.
std::vector<std::string> gPreviewed;
bool TakeAll(std::deque<std::string>& lines) {
    gPreviewed.insert(gPreviewed.end(), lines.begin(), lines.end());
    lines.clear();
    return true;
}

class OutputPreviewTest : public ::testing::Test {
protected:
    void SetUp() override {
        gPreviewed.clear();
        data = dir.Path("data");
        test::NuggetSpec spec;
        std::vector<std::string> nuggets;
        for (int n = 0; n < 5; ++n) {
            spec.messages = test::Messages("nugget " + std::to_string(n) + " message", 5000);
            nuggets.push_back(test::MakeNugget(spec));
        }
        test::PutFile(data + "/Firewall/10.1.2.3/y2020/10.1.2.3_0001.dat", test::MakeArchive(nuggets));
    }

    test::TempDir dir;
    std::string data;
};

TEST_F(OutputPreviewTest, RunQueuesAtMost20000LinesWhilePreviewIsOn) {
    std::string out = dir.Path("out");
    test::MakeFolders(out);
    ZARNConverterUtils engine;
    engine.previewCallback = TakeAll;
    test::ExportSettings settings;
    settings.threads = 1;
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    ASSERT_EQ(result.files.size(), 1u);
    std::vector<std::string> lines = test::SplitLines(result.files.begin()->second);
    // Every line reaches the file; only the first 20,000 reach the preview.
    ASSERT_EQ(lines.size(), 25000u);
    EXPECT_EQ(engine.previewLineCount(), 20000);
    ASSERT_EQ(gPreviewed.size(), 20000u);
    EXPECT_TRUE(std::equal(gPreviewed.begin(), gPreviewed.end(), lines.begin()));

    // A second run starts counting afresh.
    gPreviewed.clear();
    std::string out2 = dir.Path("out2");
    test::MakeFolders(out2);
    ASSERT_TRUE(test::RunExportInto(engine, data, out2, settings).ran);
    EXPECT_EQ(gPreviewed.size(), 20000u);
}

TEST_F(OutputPreviewTest, NothingIsQueuedWithoutAPreview) {
    std::string out = dir.Path("out");
    test::MakeFolders(out);
    ZARNConverterUtils engine;
    test::ExportSettings settings;
    settings.threads = 1;
    test::ExportResult result = test::RunExportInto(engine, data, out, settings);
    ASSERT_TRUE(result.ran);
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(test::SplitLines(result.files.begin()->second).size(), 25000u);
    EXPECT_EQ(engine.previewLineCount(), 0);
    EXPECT_TRUE(engine.previewLines.empty());
}

// Whether each page of the file is in the page cache, or an empty list when
// the file cannot be mapped.
std::vector<bool> CachedPages(const std::string& path) {
    std::vector<bool> cached;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return cached;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        const size_t size = static_cast<size_t>(st.st_size);
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            std::vector<unsigned char> flags((size + page - 1) / page);
            if (::mincore(map, size, flags.data()) == 0)
                for (unsigned char f : flags) cached.push_back((f & 1) != 0);
            ::munmap(map, size);
        }
    }
    ::close(fd);
    return cached;
}

// Pages of `cached` from `first` up to `last` still in the cache, as a share.
double CachedShare(const std::vector<bool>& cached, size_t first, size_t last) {
    size_t count = 0;
    for (size_t i = first; i < last; ++i) count += cached.at(i) ? 1 : 0;
    return last > first ? static_cast<double>(count) / static_cast<double>(last - first) : 0;
}

// A long file goes to the disk step by step and leaves the page cache behind
// it, without a byte changed; an earlier run's content stays in front. A
// closed file's tail leaves the cache once the next file is under way.
TEST_F(OutputFileTest, WriteBehindKeepsEveryByteAndDropsWrittenSteps) {
    const std::string first = FilePath("output-tidebridge", 1);
    const std::string second = out + "/output-tidebridge/h2__a__s__0.1.log";
    test::MakeFolders(out + "/output-tidebridge");
    std::string expected = std::string(10000, 'p') + "\n";
    test::WriteFile(first, expected);

    constexpr uint64_t kStep = 64 * 1024;
    // The native file system with output files left on their streams.
    test::ScriptedFileSystem streams(FileSystem::Native(), {{.call = test::FsCall::DirectDescriptor, .skip = true}});
    auto ctx = Context(Tidebridge, false);
    ctx->outputFileSystem = &streams;
    ctx->outputWriteBehind.SetStep(kStep);
    auto writeLines = [&](std::string& into) {
        for (int i = 0; i < 40000; ++i) {
            std::string line = "line " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x');
            Write(*ctx, line);
            into += line + "\n";
        }
        ctx->outputFile->Flush();
    };
    ASSERT_EQ(OpenOutputFile(*ctx, "h", "a", "s"), 0);
    writeLines(expected);
    const std::vector<bool> firstWhileOpen = CachedPages(first);
    CloseOutputFile(*ctx);
    std::string expectedSecond;
    ASSERT_EQ(OpenOutputFile(*ctx, "h2", "a", "s"), 0);
    writeLines(expectedSecond);
    const std::vector<bool> firstAfterwards = CachedPages(first);
    CloseOutputFile(*ctx);
    EXPECT_EQ(test::ReadFile(first), expected);
    EXPECT_EQ(test::ReadFile(second), expectedSecond);

    // A file system in memory keeps every page whatever it is told.
    struct statfs info {};
    ASSERT_EQ(::statfs(first.c_str(), &info), 0);
    if (info.f_type == 0x01021994 /* tmpfs */ || info.f_type == 0x858458f6 /* ramfs */) return;
    // Past the earlier content (pages 0 to 2), pages written before the last
    // three steps have left the cache while the file was open, and all but
    // the partly filled last one after it (the kernel may keep the odd one).
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_EQ(firstWhileOpen.size(), (expected.size() + page - 1) / page);
    ASSERT_EQ(firstAfterwards.size(), firstWhileOpen.size());
    const size_t tail = (expected.size() - 3 * kStep) / page, end = expected.size() / page;
    EXPECT_LE(CachedShare(firstWhileOpen, 3, tail), 0.1);
    EXPECT_LE(CachedShare(firstAfterwards, 3, tail), 0.1);
    EXPECT_LE(CachedShare(firstAfterwards, tail, end), 0.1);
}


class EventLog final : public OutputFileEvents {
public:
    void OnOutputLine(const char*, size_t) override {}
    void OnOutputWriteError(const std::string&, int error) override {
        events.push_back("write error " + std::to_string(error));
    }
    void OnOutputFileClosed(const std::string& path, uint64_t bytes, uint64_t lines) override {
        events.push_back("closed " + fs::path(path).filename().string() + " +" + std::to_string(bytes) + " bytes " +
                         std::to_string(lines) + " lines");
    }
    std::vector<std::string> events;
};

// What a thread does to its output file: `count` lines of up to `size` bytes
// each ('l'), one line of `size` bytes ('L'), flush and sync as at a commit
// ('s'), or close the file and open it again ('r').
struct WriteStep {
    char kind;
    size_t count;
    size_t size;
};

struct WritePathCase {
    const char* name;
    uint64_t existing;  // bytes in the file before (a sparse file from 1 GiB on)
    bool limit;
    uint64_t room;      // the disk is full at this file size
    std::vector<WriteStep> steps;
};

struct WritePathResult {
    std::map<std::string, uint64_t> sizes;
    std::map<std::string, std::string> contents;  // of a sparse file: its last 64 KiB
    std::vector<std::string> events;
    std::vector<std::string> commits;  // at each sync: whether it worked, and the file matched what was written
    int directWrites = 0;
};

std::string PathLine(size_t i, size_t size) {
    std::string line = std::to_string(i) + ":";
    line.resize(std::max(line.size(), (i * 7919) % (size + 1)), static_cast<char>('a' + i % 26));
    return line;
}

// Where two long texts part, for a failure message that stays short.
std::string Difference(const std::string& a, const std::string& b) {
    if (a == b) return "none";
    const size_t common = std::min(a.size(), b.size());
    const size_t at = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + common, b.begin()).first - a.begin());
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(at);
}

std::string ReadTail(const std::string& path, uint64_t size, uint64_t bytes) {
    std::string tail(static_cast<size_t>(std::min(size, bytes)), '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())) !=
                      static_cast<ssize_t>(tail.size()))
        tail = "unreadable";
    if (fd >= 0) ::close(fd);
    return tail;
}

WritePathResult RunWritePath(const WritePathCase& c, bool direct, const std::string& out) {
    const std::string folder = out + "/output";
    const std::string first = folder + "/h__a__s__0.1.log";
    fs::remove_all(folder);
    test::MakeFolders(folder);
    std::string written(c.existing < (1u << 30) ? c.existing : 0, 'e');
    if (c.existing < (1u << 30)) {
        for (size_t i = 99; i < written.size(); i += 100) written[i] = '\n';
        test::WriteFile(first, written);
    } else {
        test::WriteFile(first, "");
        EXPECT_EQ(::truncate(first.c_str(), static_cast<off_t>(c.existing)), 0);
    }

    // The native file system writing output files either directly or through
    // their streams, on a disk that is full once a file reaches `room` bytes.
    test::ScriptedFileSystem fileSystem;
    if (!direct) fileSystem.Add({.call = test::FsCall::DirectDescriptor, .skip = true});
    if (c.room != UINT64_MAX) {
        const test::FsCall write = direct ? test::FsCall::WriteAt : test::FsCall::Write;
        fileSystem.Add({.call = write, .error = ENOSPC, .fromOffset = static_cast<int64_t>(c.room)});
    }
    EventLog events;
    WritePathResult result;
    {
        ThreadOutput output;
        output.output = out;
        output.format = 0;
        output.limit = c.limit;
        output.outputFileSystem = &fileSystem;
        output.outputEvents = &events;
        size_t index = 0;
        auto open = [&] { EXPECT_EQ(OpenOutputFile(output, "h", "a", "s"), 0); };
        auto line = [&](const std::string& text) {
            if (output.outputFile == nullptr) open();
            WriteOutputLine(output, text.data(), text.size());
            written += text + "\n";
        };
        open();
        for (const WriteStep& step : c.steps) {
            if (step.kind == 'l') {
                for (size_t i = 0; i < step.count; ++i) line(PathLine(index++, step.size));
            } else if (step.kind == 'L') {
                line(std::string(step.size, static_cast<char>('A' + index++ % 26)));
            } else if (step.kind == 's') {
                if (output.outputFile == nullptr) open();
                int error = 0;
                bool ok = FlushOutputFile(output, error) && (error = output.outputFile->Sync()) == 0;
                // Everything written so far is in the file at its place.
                bool whole = !c.limit && test::ReadFile(first) == written.substr(0, c.room);
                result.commits.push_back(std::string(ok ? "synced" : "failed " + std::to_string(error)) +
                                         (whole ? ", file whole" : ", file differs"));
            } else {
                open();
            }
        }
        CloseOutputFile(output);
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        const uint64_t size = fs::file_size(entry.path());
        result.sizes[name] = size;
        result.contents[name] =
            size < (1u << 30) ? test::ReadFile(entry.path().string()) : ReadTail(entry.path().string(), size, 65536);
    }
    if (!c.limit) {
        // A file that lost lines keeps its whole lines only.
        std::string onDisk = written.substr(0, c.room);
        if (onDisk.size() < written.size()) {
            const size_t end = onDisk.rfind('\n');
            onDisk.resize(end == std::string::npos || end + 1 < c.existing ? c.existing : end + 1);
        }
        EXPECT_EQ(Difference(result.contents["h__a__s__0.1.log"], onDisk), "none");
    }
    result.events = std::move(events.events);
    result.directWrites = fileSystem.Calls(test::FsCall::WriteAt);
    return result;
}

// Whether direct writes reach the files of `folder` at all.
bool DirectWritesWork(const std::string& folder) {
    int fd = ::open((folder + "/probe").c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// Direct writes leave every file exactly as the stream does, whatever the
// file held before, however the lines fall on blocks and buffers, with
// commits in between, at the 4 GB split and on a disk that fills up.
TEST_F(OutputFileTest, DirectWritesLeaveTheFilesTheStreamWould) {
    if (!DirectWritesWork(out)) GTEST_SKIP() << "the file system refuses direct writes";
    constexpr size_t kMiB = 1u << 20;
    const WritePathCase cases[] = {
        {"new file, short lines through both buffers several times", 0, false, UINT64_MAX,
         {{'l', 400000, 50}}},
        {"appended to a partial block, commits on and off block ends", 3 * 4096 + 123, false, UINT64_MAX,
         {{'l', 3, 40}, {'s', 0, 0}, {'s', 0, 0}, {'L', 0, 4096 - 1}, {'s', 0, 0}, {'l', 1000, 300},
          {'s', 0, 0}, {'L', 0, 5 * kMiB}, {'s', 0, 0}, {'l', 100, 20}}},
        {"appended to whole blocks, closed and opened again", 2 * 4096, false, UINT64_MAX,
         {{'l', 500, 80}, {'r', 0, 0}, {'L', 0, 9 * kMiB}, {'s', 0, 0}, {'r', 0, 0}, {'l', 20000, 400}}},
        {"lines across the 4 GB split", kOutputFileLimit - 200000 - 17, true, UINT64_MAX,
         {{'l', 3000, 200}, {'s', 0, 0}, {'L', 0, 7 * kMiB}}},
        {"disk full within a buffer being written", 777, false, 6 * kMiB,
         {{'l', 200000, 80}}},
        {"disk full at a commit, then the file closed", 5000, false, 2 * kMiB + 8192,
         {{'l', 50000, 100}, {'s', 0, 0}, {'l', 10, 10}}},
        {"disk full at the last partial block", 0, false, 12288,
         {{'l', 300, 100}}},
    };
    for (const WritePathCase& c : cases) {
        SCOPED_TRACE(c.name);
        WritePathResult viaStream = RunWritePath(c, false, out);
        WritePathResult viaDirect = RunWritePath(c, true, out);
        if (HasFatalFailure()) return;
        EXPECT_EQ(viaStream.directWrites, 0);
        EXPECT_GT(viaDirect.directWrites, 0);
        EXPECT_EQ(viaDirect.sizes, viaStream.sizes);
        for (const auto& [name, content] : viaStream.contents)
            EXPECT_EQ(Difference(viaDirect.contents[name], content), "none") << name;
        EXPECT_EQ(viaDirect.events, viaStream.events);
        EXPECT_EQ(viaDirect.commits, viaStream.commits);
    }
}

// What a thread does to a compressed file: `count` lines of `size` bytes
// ('l'), a member boundary ('b'), a flush as at a commit ('s'), or closing the
// file and opening it again ('r').
struct MemberStep {
    char kind;
    size_t count;
    size_t size;
};

struct MemberCase {
    const char* name;
    uint64_t existing;  // a sparse file of this size is there before (0: none)
    std::vector<MemberStep> steps;
};

struct MemberResult {
    std::map<std::string, std::string> files;  // of the sparse first file: the bytes past `existing`
    std::vector<std::string> events;
    std::vector<uint64_t> boundaries;  // each boundary's file size once it is known
    std::string written;               // every line
    int madeBeside = 0;                // lines after which a member was being made beside
};

// Lines that compress about 2:1, so that members are large and the limit is
// reached with a few of them.
std::string MemberLine(size_t index, size_t size) {
    std::string line(size, ' ');
    uint64_t state = index * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : line) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = "abcdefghijklmnop"[(state >> 33) & 15];
    }
    return line;
}

MemberResult RunMemberSteps(const MemberCase& c, Compression compression, bool beside, const std::string& out) {
    const std::string folder = out + "/output";
    const std::string first = folder + "/h__a__s__0.1.log" + CompressionSuffix(compression);
    fs::remove_all(folder);
    test::MakeFolders(folder);
    if (c.existing > 0) {
        test::WriteFile(first, "");
        EXPECT_EQ(::truncate(first.c_str(), static_cast<off_t>(c.existing)), 0);
    }
    EventLog events;
    MemberResult result;
    {
        ThreadOutput output;
        output.output = out;
        output.limit = c.existing > 0;
        output.compression = compression;
        output.compressionLevel = CompressionDefaultLevel(compression);
        output.compressBeside = beside;
        output.outputEvents = &events;
        size_t index = 0;
        bool boundaryOpen = false;
        auto settle = [&] {
            if (boundaryOpen && output.boundaryResolved) {
                result.boundaries.push_back(output.boundarySize);
                boundaryOpen = false;
            }
        };
        auto open = [&] {
            settle();
            EXPECT_EQ(OpenOutputFile(output, "h", "a", "s"), 0);
        };
        open();
        for (const MemberStep& step : c.steps) {
            if (step.kind == 'l') {
                for (size_t i = 0; i < step.count; ++i) {
                    if (output.outputFile == nullptr) open();
                    const std::string line = MemberLine(index++, step.size);
                    WriteOutputLine(output, line.data(), line.size());
                    result.written += line + "\n";
                    if (output.compressionThread != nullptr && output.compressionThread->Pending()) ++result.madeBeside;
                }
            } else if (step.kind == 'b') {
                settle();
                MarkMemberBoundary(output);
                boundaryOpen = true;
            } else if (step.kind == 's') {
                int error = 0;
                EXPECT_TRUE(FlushOutputFile(output, error)) << error;
            } else {
                CloseOutputFile(output);
                open();
            }
            settle();
        }
        CloseOutputFile(output);
        settle();
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        const uint64_t size = fs::file_size(entry.path());
        result.files[entry.path().filename().string()] =
            path == first && c.existing > 0 ? ReadTail(path, size, size - c.existing) : test::ReadFile(path);
    }
    result.events = std::move(events.events);
    return result;
}

// Members made on a thread beside the writing one leave the very files, file
// sizes at boundaries and events that members made by the writing thread do:
// a boundary right after a block handed over counts that block's member, and
// near the size limit the file closes after the same member.
TEST_F(OutputFileTest, MembersMadeBesideTheThreadLeaveTheSameFiles) {
    constexpr size_t kMiB = 1u << 20;
    const MemberCase cases[] = {
        {"a boundary just after a full block", 0,
         {{'l', 1024, 1023}, {'b', 0, 0}, {'l', 500, 300}, {'s', 0, 0}, {'l', 3000, 700}}},
        {"boundaries inside blocks, flushes, a reopened file", 0,
         {{'l', 300, 200}, {'b', 0, 0}, {'l', 4000, 900}, {'s', 0, 0}, {'b', 0, 0}, {'l', 2500, 800},
          {'r', 0, 0}, {'l', 2000, 1000}}},
        {"a file that reaches the limit after blocks made beside", kCompressedFileLimit - 3 * kMiB / 2,
         {{'l', 6000, 1000}}},
        {"a file just below the limit", kCompressedFileLimit - 1000, {{'l', 3000, 1000}}},
    };
    for (Compression compression : {Compression::Gzip, Compression::Zstd}) {
        for (const MemberCase& c : cases) {
            SCOPED_TRACE(std::string(CompressionName(compression)) + ": " + c.name);
            const MemberResult inline_ = RunMemberSteps(c, compression, false, out);
            const MemberResult beside = RunMemberSteps(c, compression, true, out);
            if (HasFatalFailure()) return;
            EXPECT_EQ(inline_.madeBeside, 0);
            EXPECT_GT(beside.madeBeside, 0);
            EXPECT_EQ(beside.events, inline_.events);
            EXPECT_EQ(beside.boundaries, inline_.boundaries);
            ASSERT_EQ(beside.files.size(), inline_.files.size());
            for (const auto& [name, bytes] : inline_.files)
                EXPECT_EQ(Difference(beside.files.at(name), bytes), "none") << name;
            // Every line is in the files, in order, as their tool reads them.
            std::string text;
            for (const auto& [name, bytes] : beside.files) {
                const std::string path = out + "/member";
                test::WriteFile(path, bytes);
                std::string part, error;
                EXPECT_TRUE(test::Decompress(path, compression, part, error)) << name << ": " << error;
                text += part;
            }
            EXPECT_EQ(Difference(text, beside.written), "none");
        }
    }
}

// A run makes members beside its Processing Threads only where a processor
// it may use would otherwise stay idle: fewer threads than the processors of
// its affinity (as a scheduler or taskset leaves it), not of the machine.
TEST(CompressionPlace, BesideOnlyWhereAProcessorWouldStayIdle) {
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof(saved), &saved), 0);
    const int all = CPU_COUNT(&saved);
    int firstCpu = 0;
    while (!CPU_ISSET(firstCpu, &saved)) ++firstCpu;
    using Place = CompressionPlace;
    struct Case {
        bool oneProcessor;  // the thread may run on one processor only
        int32_t threads;
        Place place;
        bool beside;
    };
    const Case cases[] = {
        {true, 1, Place::Auto, false},
        {false, std::max(all - 1, 1), Place::Auto, all > 1},
        {false, all, Place::Auto, false},
        {false, all + 3, Place::Auto, false},
        {true, 1, Place::Beside, true},
        {false, 1, Place::ProcessingThread, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " thread(s), " + (c.oneProcessor ? "one processor" : "all"));
        cpu_set_t set = saved;
        if (c.oneProcessor) {
            CPU_ZERO(&set);
            CPU_SET(firstCpu, &set);
        }
        ASSERT_EQ(::sched_setaffinity(0, sizeof(set), &set), 0);
        EXPECT_EQ(UsableProcessors(), c.oneProcessor ? 1 : all);
        ZARNConverterUtils engine;
        engine.settings.threads = c.threads;
        engine.settings.compressionPlace = c.place;
        EXPECT_EQ(ThreadContext(&engine, 0).compressBeside, c.beside);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(saved), &saved), 0);
}

}  // namespace
}  // namespace zarn

// Whole runs over three devices while the file system misbehaves: an archive
// that cannot be opened, is removed, fails or ends while it is being read; an
// output folder that disappears; an output disk that fills up. A run must
// report every loss as an error and still export the other devices fully.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/zarnconverterutils.h"
#include "store/unzarchive.h"
#include "support/compressed.h"
#include "support/datafolder.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// An archive whose reads fail, or find the end of the file, from one offset
// on; with `failures` at or above 0, only that many times.
class FailingFile final : public ReadableFile {
public:
    FailingFile(std::unique_ptr<ReadableFile> inner, int64_t failFrom, int error, bool ends, int failures)
        : inner_(std::move(inner)), failFrom_(failFrom), error_(error), ends_(ends), failures_(failures) {}

    int64_t Read(void* buffer, size_t size, int& error) override {
        if (position_ >= failFrom_ && failures_ != 0) {
            if (failures_ > 0) --failures_;
            if (ends_) return 0;
            error = error_;
            return -1;
        }
        const size_t allowed = failures_ == 0 ? size
                                              : static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size),
                                                                                      failFrom_ - position_));
        const int64_t got = inner_->Read(buffer, allowed, error);
        if (got > 0) position_ += got;
        return got;
    }
    int64_t Seek(int64_t distance, SeekOrigin origin, int& error) override {
        const int64_t result = inner_->Seek(distance, origin, error);
        if (result >= 0) position_ = result;
        return result;
    }

private:
    std::unique_ptr<ReadableFile> inner_;
    int64_t position_ = 0;
    int64_t failFrom_;
    int error_;
    bool ends_;
    int failures_;
};

// An output file on a disk with `room` bytes left: writes beyond fail with ENOSPC.
struct FullDiskStream {
    FILE* inner;
    size_t room;

    static ssize_t Write(void* cookie, const char* buffer, size_t size) {
        auto* s = static_cast<FullDiskStream*>(cookie);
        if (s->room == 0) {
            errno = ENOSPC;
            return -1;
        }
        const size_t count = std::min(size, s->room);
        const size_t written = std::fwrite(buffer, 1, count, s->inner);
        std::fflush(s->inner);
        s->room -= written;
        // A file stream writes on until the disk refuses; this one stops at
        // the first short write, with the error a file stream would see.
        if (written < size) {
            errno = ENOSPC;
            return -1;
        }
        return static_cast<ssize_t>(written);
    }
    static ssize_t Read(void* cookie, char* buffer, size_t size) {
        return static_cast<ssize_t>(std::fread(buffer, 1, size, static_cast<FullDiskStream*>(cookie)->inner));
    }
    static int Seek(void* cookie, off64_t* offset, int whence) {
        FILE* inner = static_cast<FullDiskStream*>(cookie)->inner;
        if (fseeko64(inner, *offset, whence) != 0) return -1;
        *offset = ftello64(inner);
        return 0;
    }
    static int Close(void* cookie) {
        auto* s = static_cast<FullDiskStream*>(cookie);
        const int result = std::fclose(s->inner);
        delete s;
        return result;
    }
};

// The operating system's files with faults put in by path: a test sets the
// hooks and fields before the run.
class FaultyFileSystem final : public DelegatingFileSystem {
public:
    ~FaultyFileSystem() override {
        if (logCopy_ >= 0) ::close(logCopy_);
    }

    // Runs before an archive is opened, and after it has been opened.
    std::function<void(const std::string&)> beforeOpen;
    std::function<void(const std::string&)> afterOpen;
    // Archives whose path holds `unopenable` fail to open with `openError`.
    std::string unopenable;
    int openError = EACCES;
    // Archives whose path holds `failing` fail to read, or end, from `failFrom` on.
    std::string failing;
    int64_t failFrom = 0;
    int readError = EIO;
    bool readEnds = false;
    int readFailures = -1;  // -1: every read from `failFrom` on
    // Output files whose path holds `full` get `room` bytes, then ENOSPC.
    std::string full;
    size_t room = 0;

    // The run log as written, even when its folder has been removed since.
    std::string LogText() const {
        std::string text;
        char chunk[65536];
        ssize_t n;
        for (off_t at = 0; logCopy_ >= 0 && (n = ::pread(logCopy_, chunk, sizeof chunk, at)) > 0; at += n)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

    std::unique_ptr<ReadableFile> OpenShared(const std::string& path, int& error) override {
        if (beforeOpen) beforeOpen(path);
        if (!unopenable.empty() && path.find(unopenable) != std::string::npos) {
            error = openError;
            return nullptr;
        }
        std::unique_ptr<ReadableFile> file = inner_.OpenShared(path, error);
        if (file && !failing.empty() && path.find(failing) != std::string::npos)
            file = std::make_unique<FailingFile>(std::move(file), failFrom, readError, readEnds, readFailures);
        if (file && afterOpen) afterOpen(path);
        return file;
    }
    FILE* OpenLog(const std::string& path) override {
        FILE* log = inner_.OpenLog(path);
        if (log != nullptr) {
            if (logCopy_ >= 0) ::close(logCopy_);
            // A descriptor of its own keeps the file readable after a removal.
            logCopy_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        return log;
    }
    FILE* OpenAppend(const std::string& path, int& error) override {
        FILE* file = inner_.OpenAppend(path, error);
        if (file == nullptr || full.empty() || path.find(full) == std::string::npos) return file;
        cookie_io_functions_t io{&FullDiskStream::Read, &FullDiskStream::Write, &FullDiskStream::Seek,
                                 &FullDiskStream::Close};
        FILE* limited = ::fopencookie(new FullDiskStream{file, room}, "a+", io);
        EXPECT_NE(limited, nullptr);
        return limited;
    }
private:
    int logCopy_ = -1;
};

constexpr int kDevices = 3;
constexpr int kNuggetFiles = 3;
constexpr int kMessages = 600;

std::string DeviceName(int d) { return "10.0.0." + std::to_string(d + 1); }
std::string HostName(int d) { return "host" + std::to_string(d); }

// The output file of device d, relative to the format folder.
std::string OutputName(int d) { return HostName(d) + "__fw01__" + DeviceName(d) + "__0.1.log"; }

struct RunResult {
    bool ran = false;
    bool errors = false;
    std::vector<std::string> log;                // run-log texts
    std::map<std::string, std::string> outputs;  // format folder: name -> contents
};

class FileSystemFaults : public ::testing::Test {
public:
    void SetUp() override {
        data = dir.Path("data");
        for (int d = 0; d < kDevices; ++d) {
            std::vector<std::string> nuggets;
            for (int n = 0; n < kNuggetFiles; ++n) {
                test::NuggetSpec spec;
                spec.host = HostName(d);
                spec.messages = test::Messages("device " + std::to_string(d) + " nugget " + std::to_string(n) +
                                                   " message with some text to fill the line",
                                               kMessages);
                nuggets.push_back(test::MakeNugget(spec));
            }
            // The second device's archive is stored, so that its members span
            // many of the reader's 16 KiB refills.
            const std::string bytes = test::MakeArchive(nuggets, d != 1);
            archives.push_back(bytes);
            test::PutFile(ArchivePath(d), bytes);
            devices.push_back(data + "/" + DeviceName(d));
            if (d == 1) {
                // Header, Jump Table, the first member, the second's header and name.
                const size_t member = kLocalHeaderSize + std::string("nugget0.nug").size();
                secondData = static_cast<int64_t>(16 + 8 * kNuggetFiles + member + nuggets[0].size() + member);
                ASSERT_GT(nuggets[1].size(), 3 * kMemberInputBufferSize);
            }
        }
        RunResult clean = Export(files, "reference");
        ASSERT_FALSE(clean.errors);
        for (int d = 0; d < kDevices; ++d) {
            ASSERT_EQ(clean.outputs.count(OutputName(d)), 1u) << OutputName(d);
            reference.push_back(clean.outputs[OutputName(d)]);
        }
    }

    // Puts back archives that a case removed.
    void RestoreArchives() {
        for (int d = 0; d < kDevices; ++d) test::PutFile(ArchivePath(d), archives[d]);
    }

    std::string ArchivePath(int d) const { return data + "/" + DeviceName(d) + "/" + DeviceName(d) + "_0001.dat"; }
    std::string Output(const std::string& name) const { return dir.Path(name); }

    // One run over the three devices on one thread, so that they are taken in order.
    RunResult Export(FaultyFileSystem& fileSystem, const std::string& name,
                     Compression compression = Compression::None) {
        const std::string out = Output(name);
        test::MakeFolders(out);
        ZARNConverterUtils engine(fileSystem);
        engine.settings.compression = compression;
        RunResult run;
        run.ran = engine.RunExport(data, devices, out, Tidebridge, 0, 0, "", false, 1, false, false);
        run.errors = engine.errorsOccurred;
        run.log = test::LogTexts(fileSystem.LogText());
        run.outputs = test::ReadTree(JoinPath(out, kFormatFolderNames[Tidebridge]));
        return run;
    }

    test::TempDir dir;
    std::string data;
    std::vector<std::string> devices;
    std::vector<std::string> archives;
    int64_t secondData = 0;  // where the second Nugget File's data starts in the stored archive
    FaultyFileSystem files;
    std::vector<std::string> reference;  // each device's output file from a sound run
};

TEST_F(FileSystemFaults, EveryLossIsReportedAndTheOtherDevicesAreExported) {
    const std::string formatFolder = std::string("/") + kFormatFolderNames[Tidebridge];
    struct Case {
        const char* name;
        std::function<void(FileSystemFaults&, FaultyFileSystem&, const std::string& out)> arrange;
        // The ERROR lines the run must write (the thread's prefix left out).
        std::function<std::vector<std::string>(FileSystemFaults&)> errors;
        // Devices whose output is not complete: missing or cut short.
        std::set<int> spoiled;
    };
    const std::vector<Case> cases = {
        {"an archive that cannot be read (access denied)",
         [](FileSystemFaults& t, FaultyFileSystem& f, const std::string&) { f.unopenable = t.ArchivePath(1); },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR opening Nugget Archive File " + t.ArchivePath(1)};
         },
         {1}},
        // The open file stays readable: nothing of it is lost.
        {"an archive removed while it is being walked",
         [](FileSystemFaults& t, FaultyFileSystem& f, const std::string&) {
             f.afterOpen = [&t](const std::string& path) {
                 if (path == t.ArchivePath(1)) fs::remove(path);
             };
         },
         [](FileSystemFaults&) { return std::vector<std::string>{}; },
         {}},
        // Reads of the header block fail: that was always reported.
        {"an archive whose reads fail at a Nugget File's start (EIO)",
         [](FileSystemFaults& t, FaultyFileSystem& f, const std::string&) {
             f.failing = t.ArchivePath(1);
             f.failFrom = t.secondData + 100;
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR Reading Nugget File Header " + t.ArchivePath(1) + "[nugget1.nug]"};
         },
         {1}},
        // Reads of the records fail: the decoder ends the records, and the
        // walk must not take that for the end of the Nugget File.
        {"an archive whose reads fail amid the records (EIO)",
         [](FileSystemFaults& t, FaultyFileSystem& f, const std::string&) {
             f.failing = t.ArchivePath(1);
             f.failFrom = t.secondData + 2 * kMemberInputBufferSize + 100;
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR Reading Nugget File Records " + t.ArchivePath(1) + "[nugget1.nug]"};
         },
         {1}},
        {"an archive that ends amid the records while it is being walked",
         [](FileSystemFaults& t, FaultyFileSystem& f, const std::string&) {
             f.failing = t.ArchivePath(1);
             f.failFrom = t.secondData + 2 * kMemberInputBufferSize + 100;
             f.readEnds = true;
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR Reading Nugget File Records " + t.ArchivePath(1) + "[nugget1.nug]"};
         },
         {1}},
        // Removed between archives, the format folder is made again: only
        // what was already closed is gone, and that by another hand.
        {"the format folder removed between two archives",
         [formatFolder](FileSystemFaults& t, FaultyFileSystem& f, const std::string& out) {
             f.beforeOpen = [&t, out, formatFolder](const std::string& path) {
                 if (path == t.ArchivePath(1)) fs::remove_all(out + formatFolder);
             };
         },
         [](FileSystemFaults&) { return std::vector<std::string>{}; },
         {0}},
        {"the whole output folder removed during the run",
         [](FileSystemFaults& t, FaultyFileSystem& f, const std::string& out) {
             f.beforeOpen = [&t, out](const std::string& path) {
                 if (path == t.ArchivePath(1)) fs::remove_all(out);
             };
         },
         [](FileSystemFaults& t) {
             std::vector<std::string> lines;
             for (int d : {1, 2})
                 lines.push_back("ERROR [(2)No such file or directory] Opening Output File for archive\"" +
                                 t.ArchivePath(d) + "\"");
             return lines;
         },
         {0, 1, 2}},
        // The error line is followed by one naming the file.
        {"the output disk fills up while a device is written",
         [](FileSystemFaults&, FaultyFileSystem& f, const std::string&) {
             f.full = OutputName(1);
             f.room = 1000;
         },
         [formatFolder](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR [(28)No space left on device] Writing Output File",
                                             "ERROR the lines lost were for Output File \"" + t.Output("out7") +
                                                 formatFolder + "/" + OutputName(1) + "\""};
         },
         {1}},
    };

    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestoreArchives();
        FaultyFileSystem faulty;
        const std::string name = "out" + std::to_string(index++);
        c.arrange(*this, faulty, Output(name));
        RunResult run = Export(faulty, name);
        ASSERT_TRUE(run.ran);

        std::vector<std::string> errorLines;
        for (const std::string& text : run.log) {
            if (text.find(" ERROR ") == std::string::npos) continue;
            ASSERT_EQ(text.rfind("Processing Thread[0] ERROR ", 0), 0u) << text;
            errorLines.push_back(text.substr(std::string("Processing Thread[0] ").size()));
        }
        const std::vector<std::string> expected = c.errors(*this);
        EXPECT_EQ(errorLines, expected);
        EXPECT_EQ(run.errors, !expected.empty());
        // The summary says so too.
        ASSERT_GE(run.log.size(), 2u);
        EXPECT_EQ(run.log[run.log.size() - 2].find("Some ERRORS Occurred") != std::string::npos, !expected.empty())
            << run.log[run.log.size() - 2];

        for (int d = 0; d < kDevices; ++d) {
            auto found = run.outputs.find(OutputName(d));
            if (!c.spoiled.count(d)) {
                ASSERT_NE(found, run.outputs.end()) << OutputName(d);
                EXPECT_EQ(found->second, reference[d]) << OutputName(d);
            } else if (found != run.outputs.end()) {
                // What is there is the start of the file, in whole lines.
                EXPECT_LT(found->second.size(), reference[d].size()) << OutputName(d);
                EXPECT_TRUE(found->second.empty() || found->second.back() == '\n') << OutputName(d);
                EXPECT_EQ(reference[d].compare(0, found->second.size(), found->second), 0) << OutputName(d);
            }
        }
    }
}

// The archive reader's diagnostics are plain lines of the thread's run log,
// not errors of their own, and nothing of them reaches standard output or
// standard error.
TEST_F(FileSystemFaults, ArchiveDiagnosticsArePlainLinesOfTheRunLog) {
    struct Case {
        const char* name;
        std::function<void(FileSystemFaults&, FaultyFileSystem&)> arrange;
        // The reader's lines in the run log (the thread's prefix left out).
        std::function<std::vector<std::string>(FileSystemFaults&)> notes;
        bool errors;
    };
    const std::string tail = " unzlocal_read ReadFile ErrorNum=" + std::to_string(EAGAIN) +
                             " ErrorText=" + FileSystem::Native().ErrorText(EAGAIN);
    const std::vector<Case> cases = {
        {"an archive that cannot be opened",
         [](FileSystemFaults& t, FaultyFileSystem& f) { f.unopenable = t.ArchivePath(1); },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"Error unzOpen CreateFile [" + t.ArchivePath(1) +
                                             "]:13 Permission denied"};
         },
         true},
        // The header block of the second Nugget File, then the header of the
        // third, which ends the walk.
        {"reads that fail",
         [](FileSystemFaults& t, FaultyFileSystem& f) {
             f.failing = t.ArchivePath(1);
             f.failFrom = t.secondData + 100;
         },
         [](FileSystemFaults&) {
             const std::string line = "NON-RETRY-ERROR! unzlocal_read ReadFile ErrorNum=5 ErrorText=Input/output error";
             return std::vector<std::string>{line, line};
         },
         true},
        // Waited out, a lock costs nothing but the lines.
        {"a locked range that clears",
         [](FileSystemFaults& t, FaultyFileSystem& f) {
             f.failing = t.ArchivePath(1);
             f.failFrom = t.secondData + 100;
             f.readError = EAGAIN;
             f.readFailures = 2;
         },
         [tail](FileSystemFaults&) {
             return std::vector<std::string>{"RETRY[Count=0]" + tail, "RETRY[Count=1]" + tail};
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FaultyFileSystem faulty;
        c.arrange(*this, faulty);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        RunResult run = Export(faulty, "notes" + std::to_string(index++));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(run.ran);
        EXPECT_EQ(run.errors, c.errors);

        std::vector<std::string> notes;
        const std::string prefix = "Processing Thread[0] ";
        for (const std::string& text : run.log)
            if (text.find("unzOpen") != std::string::npos || text.find("unzlocal_read") != std::string::npos)
                notes.push_back(text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "unprefixed: " + text);
        EXPECT_EQ(notes, c.notes(*this));
        if (!c.errors) {
            for (int d = 0; d < kDevices; ++d) EXPECT_EQ(run.outputs[OutputName(d)], reference[d]) << OutputName(d);

        }
    }
}

// A compressed file on a disk that fills: the loss is reported as for plain
// files, and the other devices' files are whole and hold their lines.
TEST_F(FileSystemFaults, AFullDiskUnderACompressedFileIsReported) {
    for (Compression compression : {Compression::Gzip, Compression::Zstd}) {
        SCOPED_TRACE(CompressionName(compression));
        RestoreArchives();
        FaultyFileSystem faulty;
        faulty.full = OutputName(1);
        faulty.room = 100;
        const std::string name = std::string("full-") + CompressionName(compression);
        RunResult run = Export(faulty, name, compression);
        ASSERT_TRUE(run.ran);
        EXPECT_TRUE(run.errors);
        std::vector<std::string> errorLines;
        for (const std::string& text : run.log) {
            if (text.find(" ERROR ") != std::string::npos) errorLines.push_back(text);
        }
        const std::string full = JoinPath(JoinPath(Output(name), kFormatFolderNames[Tidebridge]),
                                          OutputName(1) + CompressionSuffix(compression));
        EXPECT_EQ(errorLines,
                  (std::vector<std::string>{
                      "Processing Thread[0] ERROR [(28)No space left on device] Writing Output File",
                      "Processing Thread[0] ERROR the lines lost were for Output File \"" + full + "\""}));
        for (int d : {0, 2}) {
            const std::string path = JoinPath(JoinPath(Output(name), kFormatFolderNames[Tidebridge]),
                                              OutputName(d) + CompressionSuffix(compression));
            std::string text, error;
            ASSERT_TRUE(test::Decompress(path, compression, text, error)) << error;
            EXPECT_EQ(text, reference[d]) << OutputName(d);
        }
    }
}

}  // namespace
}  // namespace zarn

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
#include "support/scriptedfilesystem.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// The run log as written, even when its folder has been removed since: a
// descriptor of its own, opened once the log is made, keeps it readable.
class LogCopy {
public:
    ~LogCopy() {
        if (fd_ >= 0) ::close(fd_);
    }
    void Open(const std::string& path) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    std::string Text() const {
        std::string text;
        char chunk[65536];
        ssize_t n;
        for (off_t at = 0; fd_ >= 0 && (n = ::pread(fd_, chunk, sizeof chunk, at)) > 0; at += n)
            text.append(chunk, static_cast<size_t>(n));
        return text;
    }

private:
    int fd_ = -1;
};

using test::FsCall;
using test::PathMatch;
using test::ScriptedFileSystem;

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
    RunResult Export(ScriptedFileSystem& fileSystem, const std::string& name,
                     Compression compression = Compression::None) {
        const std::string out = Output(name);
        test::MakeFolders(out);
        auto log = std::make_shared<LogCopy>();
        fileSystem.Add({.call = FsCall::OpenLog, .after = [log](test::CallInfo& call) { log->Open(call.path); }});
        ZARNConverterUtils engine(fileSystem);
        engine.settings.compression = compression;
        RunResult run;
        run.ran = engine.RunExport(data, devices, out, Tidebridge, 0, 0, "", false, 1, false, false);
        run.errors = engine.errorsOccurred;
        run.log = test::LogTexts(log->Text());
        run.outputs = test::ReadTree(JoinPath(out, kFormatFolderNames[Tidebridge]));
        return run;
    }

    test::TempDir dir;
    std::string data;
    std::vector<std::string> devices;
    std::vector<std::string> archives;
    int64_t secondData = 0;  // where the second Nugget File's data starts in the stored archive
    ScriptedFileSystem files;
    std::vector<std::string> reference;  // each device's output file from a sound run
};

TEST_F(FileSystemFaults, EveryLossIsReportedAndTheOtherDevicesAreExported) {
    const std::string formatFolder = std::string("/") + kFormatFolderNames[Tidebridge];
    struct Case {
        const char* name;
        std::function<void(FileSystemFaults&, ScriptedFileSystem&, const std::string& out)> arrange;
        // The ERROR lines the run must write (the thread's prefix left out).
        std::function<std::vector<std::string>(FileSystemFaults&)> errors;
        // Devices whose output is not complete: missing or cut short.
        std::set<int> spoiled;
    };
    const std::vector<Case> cases = {
        {"an archive that cannot be read (access denied)",
         [](FileSystemFaults& t, ScriptedFileSystem& f, const std::string&) {
             f.Add({.call = FsCall::OpenShared, .path = PathMatch::Has(t.ArchivePath(1)), .error = EACCES});
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR opening Nugget Archive File " + t.ArchivePath(1)};
         },
         {1}},
        // The open file stays readable: nothing of it is lost.
        {"an archive removed while it is being walked",
         [](FileSystemFaults& t, ScriptedFileSystem& f, const std::string&) {
             f.Add({.call = FsCall::OpenShared,
                    .path = PathMatch::Is(t.ArchivePath(1)),
                    .after = [](test::CallInfo& call) { fs::remove(call.path); }});
         },
         [](FileSystemFaults&) { return std::vector<std::string>{}; },
         {}},
        // Reads of the header block fail: that was always reported.
        {"an archive whose reads fail at a Nugget File's start (EIO)",
         [](FileSystemFaults& t, ScriptedFileSystem& f, const std::string&) {
             f.Add({.call = FsCall::Read,
                    .path = PathMatch::Has(t.ArchivePath(1)),
                    .error = EIO,
                    .fromOffset = t.secondData + 100});
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR Reading Nugget File Header " + t.ArchivePath(1) + "[nugget1.nug]"};
         },
         {1}},
        // Reads of the records fail: the decoder ends the records, and the
        // walk must not take that for the end of the Nugget File.
        {"an archive whose reads fail amid the records (EIO)",
         [](FileSystemFaults& t, ScriptedFileSystem& f, const std::string&) {
             f.Add({.call = FsCall::Read,
                    .path = PathMatch::Has(t.ArchivePath(1)),
                    .error = EIO,
                    .fromOffset = static_cast<int64_t>(t.secondData + 2 * kMemberInputBufferSize + 100)});
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR Reading Nugget File Records " + t.ArchivePath(1) + "[nugget1.nug]"};
         },
         {1}},
        {"an archive that ends amid the records while it is being walked",
         [](FileSystemFaults& t, ScriptedFileSystem& f, const std::string&) {
             f.Add({.call = FsCall::Read,
                    .path = PathMatch::Has(t.ArchivePath(1)),
                    .error = test::kEndOfFile,
                    .fromOffset = static_cast<int64_t>(t.secondData + 2 * kMemberInputBufferSize + 100)});
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"ERROR Reading Nugget File Records " + t.ArchivePath(1) + "[nugget1.nug]"};
         },
         {1}},
        // Removed between archives, the format folder is made again: only
        // what was already closed is gone, and that by another hand.
        {"the format folder removed between two archives",
         [formatFolder](FileSystemFaults& t, ScriptedFileSystem& f, const std::string& out) {
             f.Add({.call = FsCall::OpenShared,
                    .path = PathMatch::Is(t.ArchivePath(1)),
                    .before = [out, formatFolder](const test::CallInfo&) { fs::remove_all(out + formatFolder); }});
         },
         [](FileSystemFaults&) { return std::vector<std::string>{}; },
         {0}},
        {"the whole output folder removed during the run",
         [](FileSystemFaults& t, ScriptedFileSystem& f, const std::string& out) {
             f.Add({.call = FsCall::OpenShared,
                    .path = PathMatch::Is(t.ArchivePath(1)),
                    .before = [out](const test::CallInfo&) { fs::remove_all(out); }});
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
         [](FileSystemFaults&, ScriptedFileSystem& f, const std::string&) {
             f.Add({.call = FsCall::Write, .path = PathMatch::Has(OutputName(1)), .error = ENOSPC, .fromOffset = 1000});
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
        ScriptedFileSystem faulty;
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
        std::function<void(FileSystemFaults&, ScriptedFileSystem&)> arrange;
        // The reader's lines in the run log (the thread's prefix left out).
        std::function<std::vector<std::string>(FileSystemFaults&)> notes;
        bool errors;
    };
    const std::string tail = " unzlocal_read ReadFile ErrorNum=" + std::to_string(EAGAIN) +
                             " ErrorText=" + FileSystem::Native().ErrorText(EAGAIN);
    const std::vector<Case> cases = {
        {"an archive that cannot be opened",
         [](FileSystemFaults& t, ScriptedFileSystem& f) {
             f.Add({.call = FsCall::OpenShared, .path = PathMatch::Has(t.ArchivePath(1)), .error = EACCES});
         },
         [](FileSystemFaults& t) {
             return std::vector<std::string>{"Error unzOpen CreateFile [" + t.ArchivePath(1) +
                                             "]:13 Permission denied"};
         },
         true},
        // The header block of the second Nugget File, then the header of the
        // third, which ends the walk.
        {"reads that fail",
         [](FileSystemFaults& t, ScriptedFileSystem& f) {
             f.Add({.call = FsCall::Read,
                    .path = PathMatch::Has(t.ArchivePath(1)),
                    .error = EIO,
                    .fromOffset = t.secondData + 100});
         },
         [](FileSystemFaults&) {
             const std::string line = "NON-RETRY-ERROR! unzlocal_read ReadFile ErrorNum=5 ErrorText=Input/output error";
             return std::vector<std::string>{line, line};
         },
         true},
        // Waited out, a lock costs nothing but the lines.
        {"a locked range that clears",
         [](FileSystemFaults& t, ScriptedFileSystem& f) {
             f.Add({.call = FsCall::Read,
                    .path = PathMatch::Has(t.ArchivePath(1)),
                    .error = EAGAIN,
                    .times = 2,
                    .fromOffset = t.secondData + 100});
         },
         [tail](FileSystemFaults&) {
             return std::vector<std::string>{"RETRY[Count=0]" + tail, "RETRY[Count=1]" + tail};
         },
         false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFileSystem faulty;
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
        ScriptedFileSystem faulty;
        faulty.Add({.call = FsCall::Write, .path = PathMatch::Has(OutputName(1)), .error = ENOSPC, .fromOffset = 100});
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

// The headless exporter started the hostile ways: standard error closed, its
// reader gone, and a format folder that links elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/datafolder.h"
#include "support/tempdir.h"

// posix_spawn is passed the environment explicitly, so the child runs with the test's own.
extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A run that has not ended by then is taken as hung.
constexpr auto kHangGuard = std::chrono::seconds(120);

// How the child's standard error is set up: closed, a pipe with no reader left, or a file the test
// can read.
enum class StandardError { Closed, BrokenPipe, File };

// Runs zarn-export with `args`; returns its exit status, -1 when it was killed.
int RunTool(const std::vector<std::string>& args, StandardError stderrKind, const std::string& errFile) {
    std::string tool = std::string(ZARN_BINARY_DIR) + "/zarn-export";
    // posix_spawn takes mutable char pointers; the copies keep the strings alive and writable
    // until the spawn returns.
    std::vector<std::string> copies = args;
    std::vector<char*> argv = {tool.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to /dev/null, so only the handling of standard error is under test.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int pipeFds[2] = {-1, -1};
    if (stderrKind == StandardError::Closed) {
        // Descriptor 2 is closed in the child, so every write to it fails.
        posix_spawn_file_actions_addclose(&actions, 2);
    } else if (stderrKind == StandardError::BrokenPipe) {
        if (::pipe(pipeFds) != 0) return -2;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        // The child keeps only the write end; the parent closes both ends after the spawn, so no
        // reader is left and the child's writes meet a broken pipe.
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipeFds[0] >= 0) {
        // The reader goes away before the first status text.
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    if (rc != 0) return -2;
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    int status = 0;
    // Polls without blocking so that a hung child can be killed once kHangGuard has passed.
    while (::waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "zarn-export hung";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A child ended by a signal, SIGPIPE included, gives -1, which none of the expected statuses
    // accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ZarnExportProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir.Path("data");
        out = dir.Path("out");
        test::NuggetSpec spec;
        spec.messages = test::Messages("alpha", 3);
        // One device with one archive holding one Nugget File of three messages.
        test::PutFile(data + "/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat", test::MakeArchive({test::MakeNugget(spec)}));
        test::MakeFolders(out);
    }

    std::string RunLog() {
        for (const auto& entry : fs::directory_iterator(out)) {
            // Returns the first file in the output folder whose name starts with the run-log
            // prefix, or an empty text when there is none.
            if (entry.path().filename().string().rfind("ZARNExportUtility-", 0) == 0)
                return test::ReadFile(entry.path().string());
        }
        return "";
    }

    test::TempDir dir;
    std::string data;
    std::string out;
};

TEST_F(ZarnExportProcessTest, ClosedOrBrokenStandardErrorNeitherStopsTheRunNorReachesTheRunLog) {
    for (StandardError kind : {StandardError::Closed, StandardError::BrokenPipe}) {
        SCOPED_TRACE(kind == StandardError::Closed ? "closed" : "broken pipe");
        fs::remove_all(out);
        test::MakeFolders(out);
        EXPECT_EQ(RunTool({"-input", data, "-output", out, "-threads", "1"}, kind, ""), 0);
        // A line counts as stamped when it has at least 22 characters and 'Z' at index 21; status
        // text that leaked into the log unstamped would fail this.
        std::string log = RunLog();
        // Every line stamped: no status text landed in the run log unstamped.
        for (const std::string& line : test::SplitLines(log)) EXPECT_EQ(line.size() >= 22 && line[21] == 'Z', true) << line;
        EXPECT_NE(log.find("Export of 1 ZARN Devices Completed"), std::string::npos) << log;
        // One output file shows that the run finished its work despite the state of standard
        // error.
        EXPECT_EQ(test::ReadTree(out + "/output-tidebridge").size(), 1u);
    }
}

TEST_F(ZarnExportProcessTest, CleanThroughALinkedFormatFolderIsRefusedWithStatusTwo) {
    std::string elsewhere = dir.Path("elsewhere");
    test::PutFile(elsewhere + "/precious.txt", "keep me");
    // The tidebridge format folder is a link to a folder elsewhere; -clean must refuse it rather
    // than empty the target.
    fs::create_directory_symlink(elsewhere, out + "/output-tidebridge");
    std::string errFile = dir.Path("stderr");
    EXPECT_EQ(RunTool({"-input", data, "-output", out, "-clean"}, StandardError::File, errFile), 2);
    EXPECT_NE(test::ReadFile(errFile).find("is a symbolic link"), std::string::npos) << test::ReadFile(errFile);
    // The folder behind the link keeps its file unchanged.
    EXPECT_EQ(test::ReadTree(elsewhere), (std::map<std::string, std::string>{{"precious.txt", "keep me"}}));
    EXPECT_EQ(RunLog(), "");  // nothing ran
}

}  // namespace
}  // namespace zarn

// Exactly once, whatever the operator does: sequences of real zarn-export
// runs into one output folder either end with every message in the output
// once, as one clean run writes it, or are refused with exit status 2 and
// nothing changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/datafolder.h"
#include "support/tempdir.h"

extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string ToolPath() { return std::string(ZARN_BINARY_DIR) + "/zarn-export"; }

pid_t Spawn(const Strings& args, const std::string& errPath, const std::string& cwd = std::string()) {
    std::string tool = ToolPath();
    std::vector<char*> argv = {tool.data()};
    Strings copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int WaitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ExactlyOnceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ToolPath())) << ToolPath() << " is missing: build the zarn-export target";
        data = dir.Path("data");
        out = dir.Path("out");
        // Four devices in two types, two archives of three Nugget Files each.
        int n = 0;
        for (const char* device : {"Firewall/10.0.0.1", "Firewall/10.0.0.2", "Linux/10.0.1.1", "Linux/10.0.1.2"}) {
            const std::string address = fs::path(device).filename().string();
            for (int a = 1; a <= 2; ++a) {
                Strings nuggets;
                for (int k = 0; k < 3; ++k) {
                    test::NuggetSpec spec;
                    spec.host = "host" + std::to_string(n);
                    spec.fileTime = 1588766400u + static_cast<uint32_t>(a * 86400 + k * 3600);
                    spec.firstTimeMs = uint64_t{spec.fileTime} * 1000;
                    spec.messages = test::Messages("message of " + std::string(device) + " " + std::to_string(n++), 400);
                    nuggets.push_back(test::MakeNugget(spec));
                }
                test::PutFile(data + "/" + device + "/y2020/" + address + "_000" + std::to_string(a) + ".dat",
                              test::MakeArchive(nuggets));
            }
        }
        // What one clean run writes.
        const std::string reference = dir.Path("reference");
        ASSERT_EQ(Run({"-input", data, "-output", reference, "-threads", "2"}), 0) << err;
        expected = Lines(reference);
        ASSERT_EQ(expected.size(), 4u * 2 * 3 * 400);
    }

    int Run(Strings args, const std::string& cwd = std::string()) {
        for (std::string& a : args) {
            for (size_t at = a.find("{data}"); at != std::string::npos; at = a.find("{data}")) a.replace(at, 6, data);
            for (size_t at = a.find("{out}"); at != std::string::npos; at = a.find("{out}")) a.replace(at, 5, out);
            for (size_t at = a.find("{dir}"); at != std::string::npos; at = a.find("{dir}")) a.replace(at, 5, dir.path());
        }
        const std::string errPath = dir.Path("stderr");
        pid_t pid = Spawn(args, errPath, cwd);
        if (pid < 0) return -1;
        const int status = WaitFor(pid);
        err = test::ReadFile(errPath);
        return status;
    }

    // Every output line below `folder`'s format folders, sorted.
    static Strings Lines(const std::string& folder) {
        Strings lines;
        if (!fs::exists(folder)) return lines;
        for (const auto& [name, text] : test::ReadTree(folder)) {
            if (name.rfind("output", 0) != 0 || name.find(".log") == std::string::npos) continue;
            for (const std::string& line : test::SplitLines(text)) lines.push_back(line);
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // The output files with their contents (run logs and the state aside:
    // the state's file may be rewritten unchanged, in SQLite's own way).
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        if (!fs::exists(out)) return files;
        for (auto& [name, text] : test::ReadTree(out)) {
            if (name.rfind("ZARNExportUtility-", 0) != 0 && name.find(".zarn-export-state") == std::string::npos)
                files[name] = text;
        }
        return files;
    }

    test::TempDir dir;
    std::string data;
    std::string out;
    std::string err;
    Strings expected;
};

// Each case: runs that must succeed, then changes made by hand, then a run
// that must be refused (exit 2, the folder as it was, the reason named), after
// which the output is still exactly one clean run's.
TEST_F(ExactlyOnceTest, ARunThatWouldWriteTwiceIsRefusedAndChangesNothing) {
    const Strings inc = {"-input", "{data}", "-output", "{out}", "-threads", "2", "-incremental"};
    auto with = [](Strings args, const Strings& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        const char* name;
        std::vector<Strings> before;
        std::function<void(const std::string& out)> change;
        Strings refused;
        std::string reason;
    };
    const std::string state = "/output-tidebridge/.zarn-export-state.sqlite";
    const std::vector<Case> cases = {
        {"a plain export, then an incremental one",
         {{"-input", "{data}", "-output", "{out}", "-threads", "2"}}, nullptr, inc,
         "does not record"},
        {"the state deleted",
         {inc}, [&](const std::string& o) { fs::remove(o + state); }, inc, "does not record"},
        {"another state path",
         {inc}, nullptr, with(inc, {"--state", "{dir}/other.sqlite"}), "does not record"},
        {"the state emptied",
         {inc}, [&](const std::string& o) { test::WriteFile(o + state, ""); }, inc, "does not record"},
        {"-append into an incremental folder",
         {inc}, nullptr, {"-input", "{data}", "-output", "{out}", "-append", "-regex", "message"},
         "holds the state of an incremental export"},
        {"another --since",
         {with(inc, {"--since", "2020-05-08"})}, nullptr, with(inc, {"--since", "2020-05-07"}), "since="},
        {"--until added",
         {inc}, nullptr, with(inc, {"--until", "2020-05-09"}), "until="},
        {"another device chosen",
         {with(inc, {"-device", "{data}/Firewall/10.0.0.1"})}, nullptr,
         with(inc, {"-device", "{data}/Linux/10.0.1.1"}), "devices="},
        {"another shard",
         {with(inc, {"--shard", "0/2"})}, nullptr, with(inc, {"--shard", "1/2"}), "shard="},
        {"later pages of the state overwritten",
         {inc},
         [&](const std::string& o) {
             // Whatever follows the first page is garbage now.
             std::string bytes = test::ReadFile(o + state);
             for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
             test::WriteFile(o + state, bytes);
         },
         inc, "is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        for (const Strings& run : c.before) ASSERT_EQ(Run(run), 0) << err;
        if (c.change) c.change(out);
        const auto before = Files();
        EXPECT_EQ(Run(c.refused), 2) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_EQ(Files(), before);
        // -clean starts afresh from anything: one clean run's lines.
        Strings afresh = c.refused;
        afresh.push_back("-clean");
        if (c.reason != "holds the state of an incremental export") {
            ASSERT_EQ(Run(afresh), 0) << err;
            Strings again = c.refused;
            ASSERT_EQ(Run(again), 0) << err;
            const bool narrowed = c.reason.back() == '=';
            if (!narrowed) {
                EXPECT_EQ(Lines(out), expected);
            }
        }
    }
}

// One writer per output folder: a run finds it held and is refused at once,
// naming the holder; nothing is cleaned or written.
TEST_F(ExactlyOnceTest, AFolderInUseIsRefusedNamingTheProcess) {
    ASSERT_EQ(Run({"-input", "{data}", "-output", "{out}", "-threads", "2", "-incremental"}), 0) << err;
    const auto before = Files();
    int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const std::string holder = "process " + std::to_string(::getpid());
    for (const Strings& args : std::vector<Strings>{
             {"-input", "{data}", "-output", "{out}", "-incremental"},
             {"-input", "{data}", "-output", "{out}", "-incremental", "-clean"},
             {"-input", "{data}", "-output", "{out}", "-clean"},
             {"-input", "{data}", "-output", "{out}", "-syslog"},
         }) {
        SCOPED_TRACE(args.back());
        EXPECT_EQ(Run(args), 2) << err;
        EXPECT_NE(err.find("is in use by another run, " + holder), std::string::npos) << err;
        EXPECT_EQ(Files(), before);
    }
    ::close(fd);
    EXPECT_EQ(Run({"-input", "{data}", "-output", "{out}", "-incremental"}), 0) << err;
    EXPECT_EQ(Lines(out), expected);
}

// Two runs started together, in each pair of modes: one of them may be
// refused or find nothing left, never do both write the same lines (but for
// -append after a whole run, which adds them again by design).
TEST_F(ExactlyOnceTest, TwoRunsAtOnceNeverWriteALineTwice) {
    const Strings base = {"-input", data, "-output", out, "-threads", "2"};
    struct Pair {
        const char* name;
        Strings first, second;
    };
    auto with = [&](const Strings& more) {
        Strings args = base;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const std::vector<Pair> pairs = {
        {"plain and plain", with({}), with({})},
        {"append and append", with({"-append"}), with({"-append"})},
        {"incremental and incremental", with({"-incremental"}), with({"-incremental"})},
        {"incremental and clean", with({"-incremental"}), with({"-incremental", "-clean"})},
        {"plain and append", with({}), with({"-append"})},
        {"plain and incremental", with({}), with({"-incremental"})},
        {"append and incremental", with({"-append"}), with({"-incremental"})},
        {"plain and clean", with({}), with({"-clean"})},
        {"append and clean", with({"-append"}), with({"-clean"})},
        {"clean and clean", with({"-clean"}), with({"-clean"})},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        fs::remove_all(out);
        pid_t a = Spawn(p.first, dir.Path("a.err"));
        pid_t b = Spawn(p.second, dir.Path("b.err"));
        ASSERT_GT(a, 0);
        ASSERT_GT(b, 0);
        const int sa = WaitFor(a), sb = WaitFor(b);
        // Each either ran (0) or was refused (2); one of them ran.
        EXPECT_TRUE((sa == 0 || sa == 2) && (sb == 0 || sb == 2) && (sa == 0 || sb == 0))
            << sa << " " << sb << "\n" << test::ReadFile(dir.Path("a.err")) << test::ReadFile(dir.Path("b.err"));
        Strings lines = Lines(out);
        // Both ran, one after the other: a second run that appends adds every
        // line again, as -append asks; none is garbled either way.
        Strings twice;
        for (const std::string& line : expected) twice.insert(twice.end(), {line, line});
        const std::string name = p.name;
        if (name == "append and append" && sa == 0 && sb == 0) {
            EXPECT_EQ(lines, twice);
        } else if (name.find("append") != std::string::npos && sa == 0 && sb == 0) {
            EXPECT_TRUE(lines == expected || lines == twice) << lines.size() << " lines";
        } else {
            EXPECT_EQ(lines, expected);
        }
    }
}

// -clean of an incremental folder killed at any moment: the next incremental
// run ends exact, or refuses (and a -clean then ends exact).
TEST_F(ExactlyOnceTest, ACleaningKilledAnywhereLeavesNoSecondCopy) {
    const Strings inc = {"-input", data, "-output", out, "-threads", "2", "-incremental"};
    Strings clean = inc;
    clean.push_back("-clean");
    for (int delayMs : {0, 5, 20, 60, 150}) {
        SCOPED_TRACE(delayMs);
        fs::remove_all(out);
        ASSERT_EQ(Run(inc), 0) << err;
        pid_t pid = Spawn(clean, dir.Path("clean.err"));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        WaitFor(pid);
        const int next = Run(inc);
        if (next == 2) {
            ASSERT_EQ(Run(clean), 0) << err;
        } else {
            EXPECT_EQ(next, 0) << err;
        }
        EXPECT_EQ(Lines(out), expected);
    }
}

// However -input and -device spell the data, an archive is one archive: runs
// of other spellings into one folder add what earlier runs left out, and
// nothing twice.
TEST_F(ExactlyOnceTest, EverySpellingOfTheDataNamesAnArchiveOnce) {
    struct Step {
        Strings selection;
        std::string cwd;  // "{data}": run from inside the data folder
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* only;  // the lines of one device, where the runs select it alone
    };
    const std::vector<Case> cases = {
        {"a device, its type, then the database",
         {{{"-input", "{data}/Firewall/10.0.0.1"}, ""}, {{"-input", "{data}/Firewall/"}, ""}, {{"-input", "{data}"}, ""}},
         nullptr},
        {"the database, then a type and a device",
         {{{"-input", "{data}"}, ""}, {{"-input", "{data}/Linux"}, ""}, {{"-input", "{data}/Linux/10.0.1.2/"}, ""}},
         nullptr},
        {"through '.', '..' and the current folder",
         {{{"-input", "{data}/Linux/.."}, ""}, {{"-input", "{data}/./Firewall"}, ""}, {{"-input", "."}, "{data}"}},
         nullptr},
        {"one device by two spellings, then by a third",
         {{{"-input", "{data}", "-device", "{data}/Firewall/10.0.0.1", "-device", "{data}/Firewall/./10.0.0.1/"}, ""},
          {{"-input", "{data}/Firewall", "-device", "Firewall/10.0.0.1"}, "{data}"}},
         "message of Firewall/10.0.0.1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        for (const Step& step : c.steps) {
            Strings args = step.selection;
            args.insert(args.end(), {"-output", "{out}", "-threads", "2", "-incremental"});
            ASSERT_EQ(Run(args, step.cwd == "{data}" ? data : step.cwd), 0) << err;
        }
        Strings wanted;
        for (const std::string& line : expected) {
            if (c.only == nullptr || line.find(c.only) != std::string::npos) wanted.push_back(line);
        }
        ASSERT_FALSE(wanted.empty());
        EXPECT_EQ(Lines(out), wanted);
    }
    // The database moved elsewhere: the same archives.
    fs::remove_all(out);
    ASSERT_EQ(Run({"-input", "{data}/Linux", "-output", "{out}", "-incremental"}), 0) << err;
    const std::string moved = dir.Path("moved");
    fs::rename(data, moved);
    ASSERT_EQ(Run({"-input", moved, "-output", "{out}", "-incremental"}), 0) << err;
    fs::rename(moved, data);
    EXPECT_EQ(Lines(out), expected);
    // Two folders of one place in two databases are not one device.
    fs::copy(data, moved, fs::copy_options::recursive);
    EXPECT_EQ(Run({"-input", "{data}", "-output", "{out}", "-device", "{data}/Linux/10.0.1.1", "-device",
                   moved + "/Linux/10.0.1.1"}),
              2)
        << err;
    EXPECT_NE(err.find("are two folders for one device (Linux/10.0.1.1)"), std::string::npos) << err;
}

// A state of an earlier version kept its archives below -input as the runs
// spelled it: made from the database's top folder it goes on as it is; made
// from below it, it is refused, as its archives cannot be matched.
TEST_F(ExactlyOnceTest, AStateOfAnEarlierVersionGoesOnOrIsRefused) {
    const std::string state = out + "/output-tidebridge/.zarn-export-state.sqlite";
    auto sql = [&](const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(state.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    };
    const std::string unmark = "DELETE FROM settings WHERE name = 'keys'";
    // From the top folder, half of it first.
    ASSERT_EQ(Run({"-input", "{data}", "-output", "{out}", "-incremental", "-device", "{data}/Linux/10.0.1.1"}), 0)
        << err;
    sql(unmark);
    ASSERT_EQ(Run({"-input", "{data}/", "-output", "{out}", "-incremental", "-device", "{data}/Linux/10.0.1.1"}), 0)
        << err;
    Strings wanted;
    for (const std::string& line : expected) {
        if (line.find("message of Linux/10.0.1.1 ") != std::string::npos) wanted.push_back(line);
    }
    EXPECT_EQ(Lines(out), wanted);
    // From a device type's folder: its keys lack the type's name.
    fs::remove_all(out);
    const Strings fromType = {"-input", "{data}/Firewall", "-output", "{out}", "-incremental"};
    ASSERT_EQ(Run(fromType), 0) << err;
    sql(unmark + "; UPDATE nuggets SET archive = substr(archive, 10); UPDATE sources SET archive = substr(archive, 10)");
    const auto before = Files();
    EXPECT_EQ(Run(fromType), 2) << err;
    EXPECT_NE(err.find("made by an earlier version with -input below the database's top folder: it records archive "
                       "10.0.0.1/y2020/10.0.0.1_0001.dat"),
              std::string::npos)
        << err;
    EXPECT_EQ(Files(), before);
}

// An incremental run killed at any moment: the next one ends exact. The
// moments are a few fixed ones and a few random ones, named on failure.
TEST_F(ExactlyOnceTest, AnIncrementalRunKilledAnywhereEndsExact) {
    const Strings inc = {"-input", data, "-output", out, "-threads", "2", "-incremental"};
    std::vector<int> delays = {0, 10, 40, 120};
    std::random_device random;
    for (int i = 0; i < 3; ++i) delays.push_back(static_cast<int>(random() % 300));
    for (int delayMs : delays) {
        SCOPED_TRACE("killed after " + std::to_string(delayMs) + " ms");
        fs::remove_all(out);
        pid_t pid = Spawn(inc, dir.Path("killed.err"));
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGKILL);
        WaitFor(pid);
        ASSERT_EQ(Run(inc), 0) << err;
        EXPECT_EQ(Lines(out), expected);
    }
}

// What the ending and the summary say was written is what is on disk.
TEST_F(ExactlyOnceTest, TheSummaryAgreesWithTheDisk) {
    const std::string summary = dir.Path("summary.json");
    ASSERT_EQ(Run({"-input", "{data}", "-output", "{out}", "-threads", "2", "-incremental", "--summary-json", summary}), 0)
        << err;
    const nlohmann::json json = nlohmann::json::parse(test::ReadFile(summary));
    uint64_t bytes = 0, lines = 0;
    for (const auto& file : json["outputFiles"]) {
        bytes += file["bytesWritten"].get<uint64_t>();
        lines += file["linesWritten"].get<uint64_t>();
    }
    uint64_t onDisk = 0;
    for (const auto& [name, text] : Files()) {
        if (name.find(".log") != std::string::npos) onDisk += text.size();
    }
    EXPECT_EQ(bytes, onDisk);
    EXPECT_EQ(lines, expected.size());
    EXPECT_NE(err.find(std::to_string(onDisk) + " bytes written"), std::string::npos) << err;
}

}  // namespace
}  // namespace zarn

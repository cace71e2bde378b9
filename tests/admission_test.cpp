// A run's admission, as zarn-export and its -plan meet it: after a first
// incremental run, every change of a setting gets the same answer from the
// plan and from the run, and a refused run leaves every folder and file as
// it found them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/datafolder.h"
#include "support/runtool.h"
#include "support/tempdir.h"
#include "tools/samplegen.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

using Outcome = test::ToolOutcome;
using test::Describe;
using test::RunTool;

// The line "zarn-export: ..." of a refusal, or empty.
std::string RefusalLine(const Outcome& o) {
    // The refusal is the first "zarn-export: " found anywhere in standard error, up to the next
    // newline. When there is no newline after it, npos minus the start is huge, so substr takes
    // the rest of the text. When nothing matches, the result is empty, so two runs that print no
    // refusal compare equal.
    const size_t at = o.err.find("zarn-export: ");
    return at == std::string::npos ? std::string() : o.err.substr(at, o.err.find('\n', at) - at);
}

// Every name below `folder` (folders, links and files, hidden ones too) with
// what it is: a folder, the target of a link, or a file's bytes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    // Keys are paths relative to the folder, and std::map keeps them sorted. Two snapshots then
    // compare with == by names and contents at once, whatever order the walk visited them in.
    std::map<std::string, std::string> tree;
    std::error_code ec;
    // Errors go to ec instead of being thrown, and the loop stops on the first one. A folder that
    // does not exist therefore gives an empty map rather than an exception.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = fs::relative(it->path(), folder).string();
        // The link test must come before is_directory, because is_directory follows links. A link
        // to a folder would otherwise be recorded as "folder", and a change of its target would go
        // unseen.
        if (it->is_symlink()) {
            tree[name] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            tree[name] = "folder";
        } else {
            // The whole file is read, so a change of any single byte makes the snapshots differ.
            tree[name] = "file: " + test::ReadFile(it->path().string());
        }
    }
    return tree;
}

class AdmissionTest : public ::testing::Test {
public:
    void SetUp() override {
        sample::SampleOptions options;
        options.out = data_;
        options.devices = 4;
        options.archives = 2;
        options.nuggets = 2;
        options.messages = 40;
        options.days = 4;
        options.seed = 33;
        sample::SampleReport report;
        std::string error;
        ASSERT_TRUE(sample::GenerateSampleDatabase(options, report, error)) << error;
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            // rfind(..., 0) is a prefix test, so this matches names that begin with "y20". The
            // device is the parent of the first such folder the walk meets, and which one that is
            // depends on the iteration order.
            if (entry.is_directory() && entry.path().filename().string().rfind("y20", 0) == 0) {
                device_ = entry.path().parent_path().string();
                break;
            }
        }
        // Without a device folder, the "one device" case below could not be built.
        ASSERT_FALSE(device_.empty());
    }

    // The arguments arrive by value, so inserting "-input", the data folder and "-quiet" in front
    // leaves the caller's vector unchanged.
    Strings Args(Strings args) {
        args.insert(args.begin(), {"-input", data_, "-quiet"});
        return args;
    }

    test::TempDir dir_;
    // dir_ is declared above data_ and out_, so it is constructed first and its Path can be used
    // in their initializers. Moving it below them would call Path on an object not yet built.
    std::string data_ = dir_.Path("data");
    std::string out_ = dir_.Path("out");
    std::string device_;
};

// Each setting that the state records refuses a run with another value, and
// the plan says so with the same line; settings it does not record go on.
TEST_F(AdmissionTest, ThePlanAnswersEverySettingChangeAsTheRunDoes) {
    // The first run records the state that every case below is measured against. Its "-threads 2",
    // set against "-threads 1" in a case, shows that the thread count is not part of that state.
    const Strings first = {"-output", out_, "-syslog", "-incremental", "-compress", "gzip", "--since",
                           "2000-01-01T00:00Z", "-regex", "a", "-threads", "2"};
    Outcome o = RunTool(dir_, Args(first));
    ASSERT_EQ(o.status, 0) << Describe(o);

    struct Case {
        const char* name;
        Strings args;
        bool refused;
    };
    const Strings base = {"-output", out_, "-syslog", "-incremental"};
    // Each case lists only what follows base. Per these flags, changing the thread count or the
    // compression level is accepted. Dropping or changing the compression, since or regex is
    // refused, and so is adding until, exclude, a device, a shard, a limit or days.
    const Case cases[] = {
        {"the same settings", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a"}, false},
        {"other threads", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a", "-threads", "1"}, false},
        {"another level", {"-compress", "gzip", "-compress-level", "9", "--since", "2000-01-01T00:00Z", "-regex", "a"},
         false},
        {"compression dropped", {"--since", "2000-01-01T00:00Z", "-regex", "a"}, true},
        {"compression changed", {"-compress", "zstd", "--since", "2000-01-01T00:00Z", "-regex", "a"}, true},
        {"since dropped", {"-compress", "gzip", "-regex", "a"}, true},
        {"since changed", {"-compress", "gzip", "--since", "2001-01-01T00:00Z", "-regex", "a"}, true},
        {"until added",
         {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "--until", "2030-01-01T00:00Z", "-regex", "a"}, true},
        {"regex dropped", {"-compress", "gzip", "--since", "2000-01-01T00:00Z"}, true},
        {"regex changed", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "b"}, true},
        {"exclude added", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a", "-exclude"}, true},
        {"one device", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a", "-device", device_}, true},
        {"a shard", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a", "--shard", "0/2"}, true},
        {"limit added", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a", "-limit"}, true},
        {"days added", {"-compress", "gzip", "--since", "2000-01-01T00:00Z", "-regex", "a", "-starttime", "20200101"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strings args = base;
        args.insert(args.end(), c.args.begin(), c.args.end());
        Strings planArgs = args;
        planArgs.push_back("-plan");
        // The plan gets the same arguments plus "-plan", so "-plan" is the only difference between
        // the two invocations being compared.
        const Outcome plan = RunTool(dir_, Args(planArgs));
        const Outcome run = RunTool(dir_, Args(args));
        EXPECT_EQ(plan.status, run.status) << "plan: " << Describe(plan) << "\nrun: " << Describe(run);
        EXPECT_EQ(RefusalLine(plan), RefusalLine(run));
        // Only status 2 counts as a refusal. The wording is checked only for cases marked as
        // refused.
        EXPECT_EQ(run.status == 2, c.refused) << Describe(run);
        if (c.refused) {
            EXPECT_NE(RefusalLine(run).find("belongs to other settings"), std::string::npos) << run.err;
        }
    }

    // Another format has its own folder and state: a new export, planned as such.
    Strings other = {"-output", out_, "-tidebridge", "-incremental"};
    Strings planOther = other;
    planOther.push_back("-plan");
    const Outcome plan = RunTool(dir_, Args(planOther));
    EXPECT_EQ(plan.status, 0) << Describe(plan);
    // "(none yet)" in the plan's output shows that no earlier state was found for this format,
    // even though the output folder is the same.
    EXPECT_NE(plan.out.find("(none yet)"), std::string::npos) << plan.out;
    EXPECT_EQ(RunTool(dir_, Args(other)).status, 0);
}

// Every kind of refusal leaves the output folder name for name and byte for
// byte as it was: no state file, no folder, no run log of the refused run.
TEST_F(AdmissionTest, ARefusedRunLeavesTheFoldersAsItFoundThem) {
    struct Case {
        const char* name;
        // Prepares the output folder; returns the refused run's arguments.
        std::function<Strings(const std::string& out)> prepare;
        const char* reason;
    };
    // The lambdas capture the fixture by reference. They are only called inside the loop below,
    // while the fixture is alive.
    AdmissionTest& t = *this;
    const Case cases[] = {
        {"a plain export, then an incremental one",
         [&t](const std::string& out) {
             EXPECT_EQ(RunTool(t.dir_, t.Args({"-output", out})).status, 0);
             return Strings{"-output", out, "-incremental"};
         },
         "does not record"},
        {"an incremental export, then one with other settings",
         [&t](const std::string& out) {
             EXPECT_EQ(RunTool(t.dir_, t.Args({"-output", out, "-incremental"})).status, 0);
             return Strings{"-output", out, "-incremental", "-regex", "x"};
         },
         "belongs to other settings"},
        {"an incremental export, then a plain one",
         [&t](const std::string& out) {
             EXPECT_EQ(RunTool(t.dir_, t.Args({"-output", out, "-incremental"})).status, 0);
             return Strings{"-output", out, "-append"};
         },
         "holds the state of an incremental export"},
        {"a format folder that holds files",
         [&t](const std::string& out) {
             EXPECT_EQ(RunTool(t.dir_, t.Args({"-output", out})).status, 0);
             return Strings{"-output", out};
         },
         "already holds files"},
        {"a format folder that is a link",
         [&t](const std::string& out) {
             test::MakeFolders(t.dir_.Path("elsewhere"));
             fs::create_symlink(t.dir_.Path("elsewhere"), out + "/output-tidebridge");
             return Strings{"-output", out, "-incremental"};
         },
         "symbolic link"},
        {"a damaged state",
         [&t](const std::string& out) {
             // The state file is filled with 4096 'x' bytes, so a file exists where the state
             // belongs but is not an SQLite database.
             test::PutFile(out + "/output-tidebridge/.zarn-export-state.sqlite", std::string(4096, 'x'));
             return Strings{"-output", out, "-incremental"};
         },
         "export state"},
        {"a state of other settings below a folder yet to be made",
         [&t](const std::string& out) {
             // The state file lives outside out_, so the snapshot cannot see it; its bytes are
             // compared on their own after the run. The refused run's output is two folders deep
             // below out_, and neither folder exists yet. If the refused run created "new", the
             // snapshot would show it.
             const std::string state = t.dir_.Path("state.sqlite");
             EXPECT_EQ(RunTool(t.dir_, t.Args({"-output", t.dir_.Path("first"), "-incremental", "-state", state})).status,
                       0);
             return Strings{"-output", out + "/new/deeper", "-incremental", "-state", state, "-regex", "y"};
         },
         "belongs to other settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty out_. It also removes what earlier cases made outside
        // out_: the link target, the first output and the shared state file.
        fs::remove_all(out_);
        fs::remove_all(dir_.Path("elsewhere"));
        fs::remove_all(dir_.Path("first"));
        fs::remove(dir_.Path("state.sqlite"));
        test::MakeFolders(out_);
        const Strings args = c.prepare(out_);
        // The snapshot is taken after prepare, so only changes made by the refused run show up.
        const auto before = Snapshot(out_);
        // A missing state file is recorded as empty text, which makes the before and after values
        // comparable in every case.
        const std::string stateBefore =
            fs::exists(dir_.Path("state.sqlite")) ? test::ReadFile(dir_.Path("state.sqlite")) : std::string();
        const Outcome o = RunTool(dir_, Args(args));
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_NE(RefusalLine(o).find(c.reason), std::string::npos) << o.err;
        EXPECT_EQ(Snapshot(out_), before);
        const std::string stateAfter =
            fs::exists(dir_.Path("state.sqlite")) ? test::ReadFile(dir_.Path("state.sqlite")) : std::string();
        EXPECT_EQ(stateAfter, stateBefore);
    }
}

// A run refused because another holds the output folder leaves it alone too.
TEST_F(AdmissionTest, ARunRefusedForAFolderInUseLeavesIt) {
    test::MakeFolders(out_);
    ASSERT_EQ(RunTool(dir_, Args({"-output", out_, "-incremental"})).status, 0);
    const auto before = Snapshot(out_);
    // The folder's lock, held here as another run holds it.
    const int fd = ::open(out_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes the test fail at once instead of waiting if the lock cannot be taken.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    // The plan and the run both happen while the lock is held. Closing the descriptor afterwards
    // releases it.
    const Outcome plan = RunTool(dir_, Args({"-output", out_, "-incremental", "-plan"}));
    const Outcome run = RunTool(dir_, Args({"-output", out_, "-incremental"}));
    ::close(fd);
    EXPECT_EQ(run.status, 2) << Describe(run);
    EXPECT_NE(RefusalLine(run).find("is in use by another run"), std::string::npos) << run.err;
    EXPECT_EQ(plan.status, 2) << Describe(plan);
    EXPECT_EQ(RefusalLine(plan), RefusalLine(run));
    EXPECT_EQ(Snapshot(out_), before);
}

}  // namespace
}  // namespace zarn

// The headless exporter, run as a separate process: its checks, exit
// statuses, status texts, output and Ctrl-C handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <filesystem>
#include <thread>

#include "engine/commandline.h"
#include "engine/zarnconverterutils.h"
#include "support/datafolder.h"
#include "support/tempdir.h"

extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const char kRunLogPrefix[] = "ZARNExportUtility-";
// A run that has not ended by then is taken as hung; no run here comes close.
constexpr auto kHangTimeout = std::chrono::seconds(180);

std::string ToolPath() { return std::string(ZARN_BINARY_DIR) + "/zarn-export"; }

struct Outcome {
    bool exited = false;
    int status = -1;
    std::string out;
    std::string err;
};

std::string Describe(const Outcome& o) {
    return "exit " + std::to_string(o.status) + "\n--- stdout:\n" + o.out + "\n--- stderr:\n" + o.err;
}

// Starts zarn-export with `args`; stdout and stderr go to files in `logs`,
// or stderr to `errFd` when it is given.
pid_t Start(const Strings& args, const std::string& logs, int errFd = -1) {
    std::string tool = ToolPath();
    std::vector<char*> argv = {tool.data()};
    Strings copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (logs + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, (logs + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the process; a hung one is killed and reported. `whileWaiting`
// is called between polls.
template <typename F>
Outcome Finish(pid_t pid, const std::string& logs, F whileWaiting) {
    Outcome o;
    auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
    int wstatus = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "zarn-export did not end and was killed";
            break;
        }
        whileWaiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    o.exited = WIFEXITED(wstatus);
    o.status = o.exited ? WEXITSTATUS(wstatus) : -1;
    o.out = test::ReadFile(logs + "/stdout");
    if (fs::exists(logs + "/stderr")) o.err = test::ReadFile(logs + "/stderr");
    return o;
}

Outcome Finish(pid_t pid, const std::string& logs) {
    return Finish(pid, logs, [] {});
}

// The run logs directly in `output`.
Strings RunLogs(const std::string& output) {
    Strings logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kRunLogPrefix, 0) == 0) logs.push_back(entry.path().string());
    }
    return logs;
}

// Every file below `output` except the run logs.
std::map<std::string, std::string> OutputTree(const std::string& output) {
    std::map<std::string, std::string> tree = test::ReadTree(output);
    for (auto it = tree.begin(); it != tree.end();) {
        it = it->first.rfind(kRunLogPrefix, 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
}

uint32_t Noon(int year, int month, int day) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = 12;
    return static_cast<uint32_t>(::timegm(&fields));
}

class ZarnExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(ToolPath())) << ToolPath() << " is missing: build the zarn-export target";
        data = dir.Path("data");
        out = dir.Path("out");
        logs = dir.Path("logs");
        test::MakeFolders(out);
        test::MakeFolders(logs);
    }

    // Three devices in two device types, Nugget Files on 6, 10 and 20 May 2020.
    void BuildSmallData() {
        struct Nugget {
            const char* archive;
            const char* host;
            const char* app;
            uint32_t fileTime;
            const char* prefix;
            int count;
        };
        const Nugget nuggets[] = {
            {"Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat", "hostA", "fwA", Noon(2020, 5, 6), "alpha", 4},
            {"Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat", "hostA", "fwA", Noon(2020, 5, 10), "beta", 3},
            {"Firewall/10.0.0.2/y2020/10.0.0.2_0001.dat", "hostB", "fwB", Noon(2020, 5, 20), "gamma", 5},
            {"Linux/192.168.1.20/y2020/192.168.1.20_0001.dat", "hostC", "sshd", Noon(2020, 5, 10), "delta", 2},
        };
        std::map<std::string, Strings> archives;
        for (const Nugget& n : nuggets) {
            test::NuggetSpec spec;
            spec.host = n.host;
            spec.appName = n.app;
            spec.fileTime = n.fileTime;
            spec.firstTimeMs = uint64_t{n.fileTime} * 1000 + 123;
            spec.messages = test::Messages(std::string(n.prefix) + " message", n.count);
            archives[n.archive].push_back(test::MakeNugget(spec));
        }
        for (const auto& [relative, members] : archives) test::PutFile(data + "/" + relative, test::MakeArchive(members));
    }

    // Replaces {data}, {out} and {dir} in the arguments.
    Strings Expand(const Strings& args) {
        Strings expanded;
        for (std::string a : args) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{data}", data},
                                             {"{out}", out},
                                             {"{dir}", dir.path()}}) {
                for (size_t at = a.find(key); at != std::string::npos; at = a.find(key)) a.replace(at, key.size(), value);
            }
            expanded.push_back(a);
        }
        return expanded;
    }

    Outcome Run(const Strings& args) {
        pid_t pid = Start(Expand(args), logs);
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << ToolPath();
            return {};
        }
        return Finish(pid, logs);
    }

    test::TempDir dir;
    std::string data;
    std::string out;
    std::string logs;
};

TEST_F(ZarnExportTest, HelpAndVersionPrintOnStandardOutput) {
    struct Case {
        Strings args;
        const char* starts;
    };
    const Case cases[] = {
        {{"-help"}, "Usage: zarn-export -input DATA -output OUT [options]\n"},
        {{"-h"}, "Usage: zarn-export"},
        {{"-?"}, "Usage: zarn-export"},
        {{"-version"}, "zarn-export Version 1.0.0 (Built "},
        // Help wins over version and over everything else.
        {{"-version", "-help", "-input", "/nonexistent"}, "Usage: zarn-export"},
    };
    for (const Case& c : cases) {
        Outcome o = Run(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0) << Describe(o);
        EXPECT_EQ(o.out.rfind(c.starts, 0), 0u) << o.out;
        EXPECT_EQ(o.err, "");
    }
    Outcome help = Run({"-help"});
    for (const char* option : {"-input", "-output", "-simple", "-tidebridge", "-syslog", "-threads", "-starttime",
                               "-endtime", "-regex", "-exclude", "-clean", "-limit", "-device", "-export", "-exit",
                               "-preview", "-version", "-help"}) {
        EXPECT_NE(help.out.find(std::string(" ") + option), std::string::npos) << option;
    }
}

TEST_F(ZarnExportTest, InvalidInputsAreRefusedBeforeAnythingRuns) {
    BuildSmallData();
    test::MakeFolders(dir.Path("nodevices/Firewall/notanaddress/y2020"));
    struct Case {
        Strings args;
        const char* message;  // part of the text on standard error
    };
    const Case cases[] = {
        {{}, "-input"},
        {{"-output", "{out}"}, "-input"},
        {{"-input", "{data}"}, "-output"},
        {{"-input", "{data}", "-output"}, "-output"},
        {{"-input", "-output", "{out}"}, "-input"},
        {{"-input={data}", "-output", "{out}"}, "-input"},  // no form with an equals sign
        {{"-Help", "-output", "{out}"}, "-input"},          // options are case-sensitive
        {{"-input", "{dir}/missing", "-output", "{out}"}, "invalid ZARN data folder"},
        {{"-input", "{dir}/nodevices", "-output", "{out}"}, "invalid ZARN data folder"},
        {{"-input", "{data}", "-output", "{dir}/missing"}, "output folder does not exist"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "0"}, "-threads"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "65"}, "-threads"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "x"}, "-threads"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "2020050"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "202005060"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-endtime", "2020051"}, "-endtime"},
        {{"-input", "{data}", "-output", "{out}", "-endtime", "202005150"}, "-endtime"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "20201301"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-endtime", "19691231"}, "-endtime"},
        {{"-input", "{data}", "-output", "{out}", "-regex", "(abc"}, "-regex"},
        {{"-input", "{data}", "-output", "{out}", "-device", "{dir}/missing"}, "device folder does not exist"},
        {{"-input", "{data}", "-output", "{out}", "-device", "{data}/Firewall/10.0.0.1", "-device", "{dir}/gone"},
         "device folder does not exist"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome o = Run(c.args);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
        // Nothing ran: no run log, no output files.
        EXPECT_TRUE(fs::is_empty(out)) << "output folder not empty";
    }
    EXPECT_FALSE(fs::exists(dir.Path("missing")));
}

TEST_F(ZarnExportTest, CleanRunPrintsStatusTextsEndingWithTheSummary) {
    BuildSmallData();
    Outcome o = Run({"-input", "{data}", "-output", "{out}", "-threads", "2"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0) << Describe(o);
    Strings logsFound = RunLogs(out);
    ASSERT_EQ(logsFound.size(), 1u);
    Strings texts = test::LogTexts(test::ReadFile(logsFound[0]));
    ASSERT_GE(texts.size(), 2u);
    const std::string summary = texts[texts.size() - 2];
    EXPECT_EQ(summary.rfind(" Export of 3 ZARN Devices Completed in ", 0), 0u) << summary;
    EXPECT_NE(summary.find("14 matching messages of 14 messages total"), std::string::npos) << summary;

    // Standard error is not a terminal: one line per new status text.
    EXPECT_EQ(o.err.find('\r'), std::string::npos);
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    Strings lines = test::SplitLines(o.err);
    ASSERT_GE(lines.size(), 3u) << o.err;
    EXPECT_EQ(lines.front(), "Starting Data Export...");
    EXPECT_EQ(lines.back(), summary);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting Export of 3 ZARN Devices..."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Worker threads finished"), lines.end());
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i], lines[i - 1]) << "status repeated";
    EXPECT_EQ(OutputTree(out).size(), 3u);
}

// The same command twice exports once; other settings into the same state
// are refused with status 2 until -clean; --state keeps the state elsewhere.
TEST_F(ZarnExportTest, IncrementalRunsExportEachNuggetFileOnce) {
    BuildSmallData();
    const Strings command = {"-input", "{data}", "-output", "{out}", "-threads", "2", "-incremental"};
    Outcome first = Run(command);
    EXPECT_EQ(first.status, 0) << Describe(first);
    EXPECT_NE(first.err.find("14 matching messages of 14 messages total"), std::string::npos) << first.err;
    const auto exported = OutputTree(out);
    Outcome again = Run(command);
    EXPECT_EQ(again.status, 0) << Describe(again);
    EXPECT_NE(again.err.find("0 matching messages of 0 messages total"), std::string::npos) << again.err;
    EXPECT_EQ(OutputTree(out), exported);

    Strings other = command;
    other.insert(other.end(), {"-regex", "alpha"});
    Outcome refused = Run(other);
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_NE(refused.err.find("belongs to other settings"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("use -clean to start afresh"), std::string::npos) << refused.err;
    other.push_back("-clean");
    Outcome afresh = Run(other);
    EXPECT_EQ(afresh.status, 0) << Describe(afresh);
    EXPECT_NE(afresh.err.find("4 matching messages of 14 messages total"), std::string::npos) << afresh.err;

    Outcome lone = Run({"-input", "{data}", "-output", "{out}", "--state", "{dir}/state"});
    EXPECT_EQ(lone.status, 2) << Describe(lone);
    Strings elsewhere = command;
    elsewhere.insert(elsewhere.end(), {"-syslog", "--state", "{dir}/state"});
    Outcome kept = Run(elsewhere);
    EXPECT_EQ(kept.status, 0) << Describe(kept);
    EXPECT_TRUE(fs::is_regular_file(dir.Path("state")));
    EXPECT_FALSE(fs::exists(out + "/output-syslog/.zarn-export-state.sqlite"));
}

TEST_F(ZarnExportTest, RunWithErrorsExitsWithOne) {
    BuildSmallData();
    test::NuggetSpec good;
    good.messages = test::Messages("fine", 2);
    test::NuggetSpec bad = good;
    bad.invalidHeader = true;
    test::PutFile(data + "/Firewall/10.0.0.3/y2020/10.0.0.3_0001.dat",
                  test::MakeArchive({test::MakeNugget(good), test::MakeNugget(bad)}));
    Outcome o = Run({"-input", "{data}", "-output", "{out}"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1) << Describe(o);
    Strings lines = test::SplitLines(o.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Some ERRORS Occurred (See LogFile)"), std::string::npos) << o.err;
    ASSERT_EQ(RunLogs(out).size(), 1u);
    EXPECT_NE(test::ReadFile(RunLogs(out)[0]).find("ERROR"), std::string::npos);
}

// The files zarn-export writes equal those of the engine run with the same settings.
TEST_F(ZarnExportTest, OutputEqualsTheEngineRunWithTheSameSettings) {
    BuildSmallData();
    struct Case {
        const char* name;
        Strings args;  // besides -input, -output and -threads 1
        test::ExportSettings settings;
        Strings devices;       // below the data folder
        std::string start, end;  // days given to the engine through ParseDay
        size_t files;          // output files expected
    };
    auto settings = [](int32_t format) {
        test::ExportSettings s;
        s.format = format;
        s.threads = 1;
        return s;
    };
    test::ExportSettings filtered = settings(Simple);
    filtered.regexFilter = "ALPHA|delta";
    filtered.exclude = true;
    filtered.limit = true;
    filtered.clean = true;
    const Case cases[] = {
        {"dialog-only options ignored", {"-export", "-exit", "-preview"}, settings(Tidebridge), {}, "", "", 3},
        {"syslog beats simple", {"-syslog", "-simple"}, settings(Syslog5424), {}, "", "", 3},
        {"syslog beats simple and tidebridge, in any order", {"-simple", "-tidebridge", "-syslog"},
         settings(Syslog5424), {}, "", "", 3},
        {"tidebridge beats simple", {"-tidebridge", "-simple"}, settings(Tidebridge), {}, "", "", 3},
        {"filters", {"-simple", "-regex", "ALPHA|delta", "-exclude", "-starttime", "20200508", "-endtime", "20200515",
                     "-limit", "-clean"},
         filtered, {}, "20200508", "20200515", 1},
        {"two devices", {"-device", "{data}/Firewall/10.0.0.1", "-device", "{data}/Linux/192.168.1.20/"},
         settings(Tidebridge), {"Firewall/10.0.0.1", "Linux/192.168.1.20"}, "", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string toolOut = dir.Path(std::string("tool-") + std::to_string(&c - cases));
        std::string engineOut = dir.Path(std::string("engine-") + std::to_string(&c - cases));
        test::MakeFolders(toolOut);
        test::MakeFolders(engineOut);
        Strings args = {"-input", data, "-output", toolOut, "-threads", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 0) << Describe(o);

        test::ExportSettings s = c.settings;
        for (const std::string& d : c.devices) s.devices.push_back(data + "/" + d);
        int64_t day = 0;
        if (!c.start.empty() && ParseDay(c.start, day)) s.utcStart = StartBoundOf(day);
        if (!c.end.empty() && ParseDay(c.end, day)) s.utcEnd = EndBoundOf(day);
        ZARNConverterUtils engine;
        ASSERT_TRUE(test::RunExportInto(engine, data, engineOut, s).ran);

        auto toolTree = OutputTree(toolOut);
        EXPECT_EQ(toolTree, OutputTree(engineOut));
        EXPECT_EQ(toolTree.size(), c.files);
        std::string folder = std::string(kFormatFolderNames[s.format]) + "/";
        for (const auto& entry : toolTree) EXPECT_EQ(entry.first.rfind(folder, 0), 0u) << entry.first;

        ASSERT_EQ(RunLogs(toolOut).size(), 1u);
        std::string log = test::ReadFile(RunLogs(toolOut)[0]);
        EXPECT_NE(log.find("  devices=" + std::to_string(c.devices.size()) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("  format=") + FormatTag(s.format) + "\n"), std::string::npos) << log;
    }
}

TEST_F(ZarnExportTest, FiltersKeepOnlyTheChosenMessages) {
    BuildSmallData();
    Outcome o = Run({"-input", "{data}", "-output", "{out}", "-simple", "-regex", "ALPHA|delta", "-exclude",
                     "-starttime", "20200508", "-endtime", "20200515"});
    EXPECT_EQ(o.status, 0) << Describe(o);
    auto tree = OutputTree(out);
    ASSERT_EQ(tree.size(), 1u);
    // 10 May holds beta and delta; the expression drops delta.
    Strings lines = test::SplitLines(tree.begin()->second);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_NE(line.find("beta message"), std::string::npos) << line;
}

// A data folder whose export takes long enough to be interrupted: `devices`
// copies of one archive of 16 Nugget Files with 2,000 messages each.
void BuildLargeData(const std::string& data, int devices) {
    std::vector<std::string> nuggets;
    for (int n = 0; n < 16; ++n) {
        test::NuggetSpec spec;
        spec.messages = test::Messages("interruptible message " + std::to_string(n) +
                                           " with some text to make the line longer than usual",
                                       2000);
        nuggets.push_back(test::MakeNugget(spec));
    }
    std::string archive = test::MakeArchive(nuggets);
    for (int d = 0; d < devices; ++d) {
        std::string address = "10.9." + std::to_string(d / 200) + "." + std::to_string(d % 200 + 1);
        test::PutFile(data + "/Firewall/" + address + "/y2020/" + address + "_0001.dat", archive);
    }
}

std::string ReadRunLog(const std::string& output) {
    Strings found = RunLogs(output);
    return found.empty() ? std::string() : test::ReadFile(found[0]);
}

TEST_F(ZarnExportTest, CtrlCAbortsTheRunAndWritesItsSummary) {
    constexpr int kDevices = 64;
    BuildLargeData(data, kDevices);
    pid_t pid = Start({"-input", data, "-output", out, "-threads", "1"}, logs);
    ASSERT_GT(pid, 0);
    bool sent = false;
    Outcome o = Finish(pid, logs, [&] {
        if (!sent && !RunLogs(out).empty()) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << "the run ended before its run log was seen";
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1) << Describe(o);

    Strings texts = test::LogTexts(ReadRunLog(out));
    ASSERT_GE(texts.size(), 2u);
    ZARNConverterUtils engine;
    EXPECT_EQ(texts.back(), engine.separatorLine);
    const std::string summary = texts[texts.size() - 2];
    ASSERT_EQ(summary.rfind(" Export Aborted after ", 0), 0u) << summary;
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Aborting processing, Please wait..."), texts.end());
    // The run stopped early rather than exporting every device.
    int taken = std::atoi(summary.c_str() + std::strlen(" Export Aborted after "));
    EXPECT_LT(taken, kDevices) << summary;

    Strings lines = test::SplitLines(o.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), summary);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Aborting processing, Please wait..."), lines.end());
}

TEST_F(ZarnExportTest, SecondCtrlCExitsAtOnce) {
    BuildLargeData(data, 64);
    pid_t pid = Start({"-input", data, "-output", out, "-threads", "1"}, logs);
    ASSERT_GT(pid, 0);
    int sent = 0;
    Outcome o = Finish(pid, logs, [&] {
        if (sent == 0 && !RunLogs(out).empty()) {
            ::kill(pid, SIGINT);
            sent = 1;
        } else if (sent == 1 && ReadRunLog(out).find("Aborting processing, Please wait...") != std::string::npos) {
            // The first request is being served; the run still has its
            // summary ahead (it waits for its threads first).
            ::kill(pid, SIGINT);
            sent = 2;
        }
    });
    ASSERT_EQ(sent, 2) << "the run ended before both interrupts were sent";
    EXPECT_TRUE(o.exited) << "ended by the signal instead of exiting";
    EXPECT_EQ(o.status, 1) << Describe(o);
    EXPECT_EQ(ReadRunLog(out).find("Export Aborted after"), std::string::npos) << "the run went on to its summary";
}

TEST_F(ZarnExportTest, TerminalShowsOneSelfUpdatingLine) {
    BuildSmallData();
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Raw mode: the bytes arrive as written, without line-feed translation.
    struct termios mode {};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);

    pid_t pid = Start(Expand({"-input", "{data}", "-output", "{out}"}), logs, slave);
    ::close(slave);
    ASSERT_GT(pid, 0);
    std::string screen;
    auto drain = [&] {
        char buffer[4096];
        struct pollfd p {master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            screen.append(buffer, static_cast<size_t>(n));
        }
    };
    Outcome o = Finish(pid, logs, drain);
    drain();
    ::close(master);
    EXPECT_EQ(o.status, 0) << Describe(o) << screen;

    Strings texts = test::LogTexts(ReadRunLog(out));
    ASSERT_GE(texts.size(), 2u);
    const std::string summary = texts[texts.size() - 2];
    // Every redraw returns to the line's start; only the end of the run moves on.
    EXPECT_EQ(std::count(screen.begin(), screen.end(), '\n'), 1) << screen;
    ASSERT_FALSE(screen.empty());
    EXPECT_EQ(screen.back(), '\n');
    EXPECT_NE(screen.find("\r  0% Starting Data Export...\x1b[K"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\r100% " + summary + "\x1b[K\n"), std::string::npos) << screen;
}

}  // namespace
}  // namespace zarn

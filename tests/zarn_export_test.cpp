// The headless exporter, run as a separate process: its checks, exit
// statuses, status texts, output and Ctrl-C handling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/zarnconverterutils.h"
#include "output/exportformat.h"
#include "support/compressed.h"
#include "support/datafolder.h"
#include "support/runhelpers.h"
#include "support/tempdir.h"
#include "support/timezone.h"

// posix_spawn is passed the environment explicitly, so the child runs with the test's own.
extern char** environ;

namespace zarn {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Run logs are recognised only by this name prefix, both in an output folder and in a -log folder.
const char kRunLogPrefix[] = "ZARNExportUtility-";
// A run that has not ended by then is taken as hung; no run here comes close.
constexpr auto kHangTimeout = std::chrono::seconds(180);

// ZARN_BINARY_DIR is the build folder given at compile time; SetUp stops every test early if the
// tool is not there.
std::string ToolPath() { return std::string(ZARN_BINARY_DIR) + "/zarn-export"; }

struct Outcome {
    // False when the child was killed, by the hang guard or by a signal; status then stays -1.
    bool exited = false;
    int status = -1;
    std::string out;
    std::string err;
};

// Used as a failure message, so a wrong status shows both output streams.
std::string Describe(const Outcome& o) {
    return "exit " + std::to_string(o.status) + "\n--- stdout:\n" + o.out + "\n--- stderr:\n" + o.err;
}

// Starts zarn-export with `args`; stdout and stderr go to files in `logs`,
// or stderr to `errFd` when it is given.
pid_t Start(const Strings& args, const std::string& logs, int errFd = -1) {
    std::string tool = ToolPath();
    std::vector<char*> argv = {tool.data()};
    Strings copies = args;
    // posix_spawn wants char* arguments; the copies stay alive until the spawn has taken them.
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output always goes to `logs`/stdout, which Finish reads back, so tests see exactly
    // what the tool printed.
    posix_spawn_file_actions_addopen(&actions, 1, (logs + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errFd >= 0) {
        // With errFd set, standard error is the caller's descriptor (a FIFO or a pseudo-terminal)
        // and no stderr file is created, so Outcome::err stays empty.
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, (logs + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 marks a failed spawn; callers check for it before waiting.
    return rc == 0 ? pid : -1;
}

// Waits for the process; a hung one is killed and reported. `whileWaiting`
// is called between polls.
template <typename F>
Outcome Finish(pid_t pid, const std::string& logs, F whileWaiting) {
    Outcome o;
    // The deadline keeps a hung child from hanging the suite; it is then killed and reaped so no
    // zombie remains.
    auto deadline = std::chrono::steady_clock::now() + kHangTimeout;
    int wstatus = 0;
    for (;;) {
        // WNOHANG lets whileWaiting run between polls, for example to drain a pipe or to send a
        // signal.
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
    // The stderr file exists only when Start created it; with errFd it is absent and err stays
    // empty.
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
    // With the error_code overload a missing folder gives an empty list instead of an exception.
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
        // ReadTree's keys are paths relative to `output`, so only run logs lying directly in it
        // start with the prefix; erase returns the next iterator.
        it = it->first.rfind(kRunLogPrefix, 0) == 0 ? tree.erase(it) : std::next(it);
    }
    return tree;
}

uint32_t Noon(int year, int month, int day) {
    // Value-initialised, so minutes, seconds and the DST flag are zero.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = 12;
    // timegm reads the fields as UTC regardless of TZ; for example, Noon(2020, 5, 6) is
    // 1588766400, 12:00:00Z on 6 May 2020.
    return static_cast<uint32_t>(::timegm(&fields));
}

// The Nugget Files of the small data folder: three devices in two device
// types, Nugget Files at noon UTC of 6, 10 and 20 May 2020.
struct SmallNugget {
    const char* device;  // below the data folder; its archive is "<address>_0001.dat" in y2020
    const char* address;
    const char* host;
    const char* app;
    // The Nugget File's time is noon UTC of this day.
    int day;  // of May 2020
    const char* prefix;
    // Messages in the Nugget File; 4 + 3 + 5 + 2 gives the 14 messages that the unfiltered tests
    // expect.
    int count;
};
const SmallNugget kSmallNuggets[] = {
    {"Firewall/10.0.0.1", "10.0.0.1", "hostA", "fwA", 6, "alpha", 4},
    {"Firewall/10.0.0.1", "10.0.0.1", "hostA", "fwA", 10, "beta", 3},
    {"Firewall/10.0.0.2", "10.0.0.2", "hostB", "fwB", 20, "gamma", 5},
    {"Linux/192.168.1.20", "192.168.1.20", "hostC", "sshd", 10, "delta", 2},
};

// What one thread writes for the small Nugget Files named in `kept`, in the
// given format: output file below the output folder -> contents. Message i of
// a Nugget File is "<prefix> message <i>" at 12:00:0i.123 of its day.
std::map<std::string, std::string> SmallOutput(int32_t format, const std::set<std::string>& kept) {
    // Indexed by `format`: the entry at a format's value is the folder that format writes to.
    static const char* const kFolders[] = {"output", "output-tidebridge", "output-syslog"};
    std::map<std::string, std::string> tree;
    for (const SmallNugget& n : kSmallNuggets) {
        if (kept.count(n.prefix) == 0) continue;
        std::string name = std::string(kFolders[format]) + "/" + n.host + "__" + n.app + "__" + n.address + "__0.1.log";
        for (int i = 0; i < n.count; ++i) {
            std::string text = std::string(n.prefix) + " message " + std::to_string(i);
            // Message i lies i seconds after the first message at noon plus 123 ms; for alpha on 6
            // May, message 2 is 1588766400000 + 2000 + 123 = 1588766402123.
            std::string timeMs = std::to_string(uint64_t{Noon(2020, 5, n.day)} * 1000 + i * 1000 + 123);
            char date[48];
            // The same instant as ISO 8601 UTC, for example "2020-05-06T12:00:02.123Z".
            std::snprintf(date, sizeof date, "2020-05-%02dT12:00:%02d.123Z", n.day, i);
            std::string source = std::string(n.address) + " " + n.app + " - - ";
            if (format == Tidebridge) {
                // Tidebridge puts app, host, address and millisecond time in brackets, then an
                // empty bracket pair.
                tree[name] += std::string("[") + n.app + "] [" + n.host + "] [" + n.address + "] [" + timeMs + "] [] ";
            } else if (format == Syslog5424) {
                // A syslog 5424 line starts with PRI 13 and version 1, then the date, the address,
                // the app and two dashes, then a structured-data element with host and millisecond
                // time.
                tree[name] += "<13>1 " + std::string(date) + " " + source + "[lc@36807 lc.cid=\"" + n.host +
                              "\" lc.ctime=\"" + timeMs + "\"] ";
            } else {
                // Simple lines carry only the date and source before the text.
                tree[name] += std::string(date) + " " + source;
            }
            tree[name] += text + "\n";
        }
    }
    return tree;
}

class ZarnExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails fast with a hint instead of letting every Run report a failed spawn.
        ASSERT_TRUE(fs::exists(ToolPath())) << ToolPath() << " is missing: build the zarn-export target";
        data = dir.Path("data");
        out = dir.Path("out");
        logs = dir.Path("logs");
        // The output folder exists in every test, so InvalidCommandLines can require that it stays
        // empty.
        test::MakeFolders(out);
        test::MakeFolders(logs);
    }

    // The Nugget Files of kSmallNuggets.
    void BuildSmallData() {
        std::map<std::string, Strings> archives;
        for (const SmallNugget& n : kSmallNuggets) {
            test::NuggetSpec spec;
            spec.host = n.host;
            spec.appName = n.app;
            spec.fileTime = Noon(2020, 5, n.day);
            // The first message is 123 ms after the file time, matching the stamps SmallOutput
            // expects.
            spec.firstTimeMs = uint64_t{spec.fileTime} * 1000 + 123;
            spec.messages = test::Messages(std::string(n.prefix) + " message", n.count);
            archives[std::string(n.device) + "/y2020/" + n.address + "_0001.dat"].push_back(test::MakeNugget(spec));
        }
        // Archives are written only after all rows are grouped, so a device with two rows gets one
        // archive holding both.
        for (const auto& [relative, members] : archives) test::PutFile(data + "/" + relative, test::MakeArchive(members));
    }

    // Replaces {data}, {out} and {dir} in the arguments.
    Strings Expand(const Strings& args) {
        Strings expanded;
        // Taken by value, so the replacements leave the caller's list as it was.
        for (std::string a : args) {
            for (const auto& [key, value] : {std::pair<std::string, std::string>{"{data}", data},
                                             {"{out}", out},
                                             {"{dir}", dir.path()}}) {
                // Replaces every occurrence, searching again from the start after each
                // replacement.
                for (size_t at = a.find(key); at != std::string::npos; at = a.find(key)) a.replace(at, key.size(), value);
            }
            expanded.push_back(a);
        }
        return expanded;
    }

    Outcome Run(const Strings& args) {
        // Expanding here lets case tables name folders by placeholder.
        pid_t pid = Start(Expand(args), logs);
        if (pid < 0) {
            ADD_FAILURE() << "cannot start " << ToolPath();
            // An empty Outcome (not exited, status -1) makes the caller's own checks fail as well.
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
        {{"--help"}, "Usage: zarn-export"},
        {{"-version"}, "zarn-export Version 1.0.0 (Built "},
        {{"--version"}, "zarn-export Version 1.0.0 (Built "},
        // Help and version win over errors elsewhere on the line.
        {{"-sylog", "--help"}, "Usage: zarn-export"},
        // Help wins over version and over everything else.
        {{"-version", "-help", "-input", "/nonexistent"}, "Usage: zarn-export"},
    };
    // Each spelling must exit 0 with its text at the start of standard output and nothing on
    // standard error.
    for (const Case& c : cases) {
        Outcome o = Run(c.args);
        SCOPED_TRACE(c.args.front());
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0) << Describe(o);
        // rfind from position 0 only matches at the start, so it works as a starts-with check.
        EXPECT_EQ(o.out.rfind(c.starts, 0), 0u) << o.out;
        EXPECT_EQ(o.err, "");
    }
    Outcome help = Run({"-help"});
    for (const char* option : {"-input", "-output", "-simple", "-tidebridge", "-syslog", "-threads", "-starttime",
                               "-endtime", "-since", "-until", "-regex", "-exclude", "-clean", "-append", "-limit",
                               "-device", "-shard", "-log", "-summary-json", "-quiet", "-verbose", "-export", "-exit",
                               "-preview", "-version", "-help"}) {
        // Each option must follow a space, so a name found only inside a longer word does not
        // count.
        EXPECT_NE(help.out.find(std::string(" ") + option), std::string::npos) << option;
    }
    // The help fits an 80-column terminal.
    for (const std::string& line : test::SplitLines(help.out)) EXPECT_LE(line.size(), 80u) << line;
    // The help lists exit statuses; 130, the interrupt status, stands for that list.
    EXPECT_NE(help.out.find("130"), std::string::npos) << "exit statuses listed";
}

TEST_F(ZarnExportTest, InvalidCommandLinesAreRefusedBeforeAnythingRuns) {
    BuildSmallData();
    // A data folder whose only device folder is not named as an address; it must be refused as an
    // invalid data folder.
    test::MakeFolders(dir.Path("nodevices/Firewall/notanaddress/y2020"));
    test::MakeFolders(dir.Path("real"));
    // A linked folder, a link to a file that does not exist yet, and a FIFO: the summary cases
    // below must refuse each as a place for the summary.
    fs::create_directory_symlink(dir.Path("real"), dir.Path("linked"));
    fs::create_symlink(dir.Path("real/target.json"), dir.Path("real/link.json"));
    ASSERT_EQ(::mkfifo(dir.Path("real/fifo.json").c_str(), 0600), 0);
    struct Case {
        Strings args;
        const char* message;  // part of the one line on standard error
    };
    const Case cases[] = {
        // Unknown options and stray words, with the nearest option suggested.
        {{"-input", "{data}", "-output", "{out}", "-sylog"}, "unknown option '-sylog'; did you mean -syslog?"},
        {{"-input", "{data}", "-output", "{out}", "-Syslog"}, "unknown option '-Syslog'; did you mean -syslog?"},
        {{"-input", "{data}", "-output", "{out}", "--tidebrige"}, "unknown option '--tidebrige'; did you mean -tidebridge?"},
        {{"-input", "{data}", "-output", "{out}", "-q"}, "unknown option '-q'; did you mean -quiet?"},
        {{"-input", "{data}", "-output", "{out}", "-json"}, "unknown option '-json'; did you mean -summary-json?"},
        {{"-input", "{data}", "-output", "{out}", "-zzzzzz"}, "unknown option '-zzzzzz'\n"},
        {{"-Help", "-output", "{out}"}, "unknown option '-Help'; did you mean -help?"},
        {{"-input", "{data}", "-output", "{out}", "stray"}, "unexpected argument 'stray'"},
        {{"-input", "{data}", "-output", "{out}", "-"}, "unexpected argument '-'"},
        {{"-input", "{data}", "-output", "{out}", "--"}, "unexpected argument '--'"},
        // Missing values, values where none belong, repeats and pairs.
        {{}, "-input DATA is required"},
        {{"-output", "{out}"}, "-input DATA is required"},
        {{"-input", "{data}"}, "-output OUT is required"},
        {{"-input", "{data}", "-output"}, "option -output needs a value (OUT)"},
        {{"-input", "{data}", "-output", "{out}", "--regex"}, "option -regex needs a value (EXPR)"},
        {{"-input", "-output", "{out}"}, "unexpected argument '{out}'"},  // "-output" is the input folder
        {{"-input", "{data}", "-output", "{out}", "--clean=yes"}, "option -clean takes no value ('--clean=yes')"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "2", "--threads=3"}, "option -threads is given more than once"},
        {{"-input", "{data}", "-output", "{out}", "-syslog", "-syslog"}, "option -syslog is given more than once"},
        {{"-input", "{data}", "-output", "{out}", "-limit", "--limit"}, "option -limit is given more than once"},
        {{"-input", "{data}", "-output", "{out}", "-quiet", "--quiet"}, "option -quiet is given more than once"},
        {{"-input", "{data}", "-output", "{out}", "-exclude"}, "option -exclude needs -regex"},
        {{"-input", "{data}", "-output", "{out}", "-clean", "-append"}, "options -clean and -append exclude each other"},
        {{"-input", "{data}", "-output", "{out}", "-quiet", "-verbose"}, "options -quiet and -verbose exclude each other"},
        {{"-input", "{data}", "-output", "-", "-clean"}, "option -clean has no meaning with -output -"},
        {{"-input", "{data}", "-output", "-", "-limit"}, "option -limit has no meaning with -output -"},
        {{"-input", "{data}", "-forward", "tcp://127.0.0.1:9", "-clean"}, "option -clean has no meaning with -forward"},
        {{"-input", "{data}", "-forward", "tcp://127.0.0.1:9", "-compress", "gzip"},
         "option -compress has no meaning with -forward"},
        {{"-input", "{data}", "-output", "{out}", "-compress-level", "3"}, "option -compress-level needs -compress"},
        // Invalid values.
        {{"-input", "{dir}/missing", "-output", "{out}"}, "invalid ZARN data folder"},
        {{"-input", "{dir}/nodevices", "-output", "{out}"}, "invalid ZARN data folder"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "0"}, "-threads"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "65"}, "-threads"},
        {{"-input", "{data}", "-output", "{out}", "-threads", "4x"}, "-threads takes a number from 1 to 64, not '4x'"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "2020050"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "202005060"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-endtime", "202005150"}, "-endtime"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "20201301"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "20200230"}, "-starttime"},
        {{"-input", "{data}", "-output", "{out}", "-endtime", "19691231"}, "-endtime"},
        {{"-input", "{data}", "-output", "{out}", "-regex", "(abc"}, "invalid -regex"},
        {{"-input", "{data}", "-output", "{out}", "-regex", ""}, "-regex needs a non-empty expression"},
        {{"-input", "{data}", "-output", "{out}", "-device", "{dir}/missing"}, "device folder does not exist"},
        {{"-input", "{data}", "-output", "{out}", "-device", "{data}/Firewall/10.0.0.1", "-device", "{dir}/gone"},
         "device folder does not exist"},
        {{"-input", "{data}", "-output", "{out}", "-compress", "xz"}, "-compress takes gzip, zstd or none, not 'xz'"},
        {{"-input", "{data}", "-output", "{out}", "-compress", "zstd", "-compress-level", "20"},
         "-compress-level for zstd takes a number from 1 to 19, not '20'"},
        {{"-input", "{data}", "-output", "{out}", "-compress", "gzip", "-compress-level", "0"},
         "-compress-level for gzip takes a number from 1 to 12, not '0'"},
        {{"-input", "{data}", "-output", "{out}", "-compress", "gzip", "-compress-level", "x"},
         "-compress-level for gzip takes a number from 1 to 12, not 'x'"},
        {{"-input", "{data}", "-output", "{out}", "-compress", "none", "-compress-level", "3"},
         "-compress-level needs -compress gzip or zstd"},
        {{"-input", "{data}", "-output", "{out}", "-shard", "3/3"}, "-shard takes K/N"},
        {{"-input", "{data}", "-output", "{out}", "-shard", "0/0"}, "-shard takes K/N"},
        {{"-input", "{data}", "-output", "{out}", "-shard", "1"}, "-shard takes K/N"},
        {{"-input", "{data}", "-output", "{out}", "-log", "{dir}/missing"}, "-log folder does not exist"},
        {{"-input", "{data}", "-output", "{out}", "--summary-json", "{dir}/missing/s.json"}, "-summary-json needs a file"},
        {{"-input", "{data}", "-output", "{out}", "--summary-json", "{dir}/linked/s.json"}, "-summary-json needs a file"},
        {{"-input", "{data}", "-output", "{out}", "--summary-json", "{dir}/real/link.json"}, "-summary-json needs a file"},
        {{"-input", "{data}", "-output", "{out}", "--summary-json", "{dir}/real/fifo.json"}, "-summary-json needs a file"},
        {{"-input", "{data}", "-output", "{out}", "--summary-json", "{dir}/real/"}, "-summary-json needs a file"},
        {{"-input", "{data}", "-output", "-", "--summary-json", "-", "-log", "{dir}/real"},
         "-summary-json - and -output - cannot both use standard output"},
        {{"-input", "{data}", "-output", "{out}", "-starttime", "20200515", "-endtime", "20200514"},
         "-endtime 20200514 is before -starttime 20200515"},
        // Refused time windows.
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-02-30"}, "-since: '2024-02-30' is not a date that exists"},
        {{"-input", "{data}", "-output", "{out}", "--until", "2023-02-29T10:00Z"}, "is not a date that exists"},
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-01-06T24:00Z"}, "is not a time that exists"},
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-01-06T09:00:00.2501Z"}, "at most three decimals"},
        {{"-input", "{data}", "-output", "{out}", "--since", "20240106"}, "is not an ISO 8601 time"},
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-01-06T09"}, "is not an ISO 8601 time"},
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-01-06Z"}, "is not an ISO 8601 time"},
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-01-06T09:00+1"}, "is not an ISO 8601 time"},
        {{"-input", "{data}", "-output", "{out}", "--since", "2024-01-06T10:00Z", "--until", "2024-01-06T10:00Z"},
         "-until 2024-01-06T10:00:00.000Z is not after -since 2024-01-06T10:00:00.000Z"},
        {{"-input", "{data}", "-output", "{out}", "--since=2024-01-06T10:00+01:00", "--until=2024-01-06T08:59:59.999Z"},
         "-until 2024-01-06T08:59:59.999Z is not after -since 2024-01-06T09:00:00.000Z"},
    };
    for (const Case& c : cases) {
        std::string shown;
        // Shown in the trace, so a failing case names its command line.
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome o = Run(c.args);
        EXPECT_TRUE(o.exited);
        // Every refusal exits with status 2.
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_EQ(o.err.rfind("zarn-export: ", 0), 0u) << o.err;
        // The expected message is expanded too, so texts that name {dir} match the real folder.
        EXPECT_NE(o.err.find(Expand({c.message}).front()), std::string::npos) << o.err;
        // The refusal is a single line: exactly one line feed.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.out, "");
        // Nothing ran: no run log, no output files.
        EXPECT_TRUE(fs::is_empty(out)) << "output folder not empty";
    }
    // Refusals create nothing: the missing folder stays missing, and the link's target is never
    // written.
    EXPECT_FALSE(fs::exists(dir.Path("missing")));
    EXPECT_FALSE(fs::exists(dir.Path("real/target.json")));
}

// Local times without a zone at a clock change: the hour skipped is refused,
// the hour that occurs twice is refused naming both readings, the times
// beside them are taken.
TEST_F(ZarnExportTest, LocalTimesAtClockChanges) {
    BuildSmallData();
    // Berlin's clocks jump from 02:00 to 03:00 on 29 March 2026 and go back from 03:00 to 02:00 on
    // 25 October 2026, so 02:30 is skipped in spring and occurs twice in autumn.
    test::ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        const char* since;
        int status;
        const char* message;  // on standard error
    };
    const Case cases[] = {
        {"2026-03-29T02:30", 2, "-since: '2026-03-29T02:30' is not a local time that exists"},
        {"2026-10-25T02:30", 2,
         "-since: '2026-10-25T02:30' is a local time that occurs twice (at 2026-10-25T00:30:00.000Z and at "
         "2026-10-25T01:30:00.000Z); give it with its offset or Z"},
        {"2026-10-25T02:00:00.500", 2, "(at 2026-10-25T00:00:00.500Z and at 2026-10-25T01:00:00.500Z)"},
        {"2026-10-25T01:59", 0, "Messages from 2026-10-24T23:59:00.000Z until"},
        {"2026-10-25T03:00", 0, "Messages from 2026-10-25T02:00:00.000Z until"},
        {"2026-03-29T03:00", 0, "Messages from 2026-03-29T01:00:00.000Z until"},
        {"2026-10-25T02:30+01:00", 0, "Messages from 2026-10-25T01:30:00.000Z until"},
        {"2026-07-01T12:00", 0, "Messages from 2026-07-01T10:00:00.000Z until"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.since);
        // Lines go to standard output and the run log to the logs folder, so accepted cases leave
        // no output folder behind.
        Outcome o = Run({"-input", "{data}", "-output", "-", "-log", "{dir}/logs", "--since", c.since});
        EXPECT_EQ(o.status, c.status) << Describe(o);
        // Accepted times are checked against the window start printed in UTC: 01:59 under summer
        // time (UTC+2) is 23:59Z the day before, and 03:00 after the autumn change (UTC+1) is
        // 02:00Z.
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
}

// Folders named as an operator types them in a shell, and the summary beside
// the current folder or on standard output.
TEST_F(ZarnExportTest, RelativeAndShortPathsAndSummaryPlaces) {
    // Set before BuildSmallData, which writes below `data`.
    data = dir.Path("d");  // a one-letter data folder
    BuildSmallData();
    struct Case {
        const char* cwd;  // below {dir}
        Strings args;
    };
    const Case cases[] = {
        {"d", {"-input", ".", "-output", "{dir}/o1"}},
        {"d", {"-input", "./", "-output", "{dir}/o2"}},
        {"", {"-input", "d", "-output", "{dir}/o3"}},
        {"", {"-input", "d/", "-output", "{dir}/o4"}},
        {"", {"-input", "./d", "-output", "{dir}/o5", "--summary-json", "s5.json"}},
        {"d", {"-input", ".", "-output", "{dir}/o6", "-device", "Firewall/10.0.0.1", "-device", "Firewall/10.0.0.2",
               "-device", "Linux/192.168.1.20/", "--summary-json", "-"}},
        {"d/Linux", {"-input", "..", "-output", "{dir}/o7", "-device", "../Firewall/10.0.0.1", "-device",
                     "../Firewall/10.0.0.2", "-device", "192.168.1.20"}},
    };
    // posix_spawn inherits the working folder, so the test moves into the case's folder for the
    // spawn and moves back afterwards.
    const fs::path before = fs::current_path();
    int index = 0;
    for (const Case& c : cases) {
        // Case n writes to o<n>, so the counter advances once per case before it is used.
        ++index;
        std::string shown = c.cwd;
        for (const std::string& a : c.args) shown += " " + a;
        SCOPED_TRACE(shown);
        fs::current_path(dir.Path(c.cwd));
        Outcome o = Run(c.args);
        fs::current_path(before);
        EXPECT_EQ(o.status, 0) << Describe(o);
        std::string folder = dir.Path("o" + std::to_string(index));
        size_t lines = 0;
        for (const auto& [name, content] : OutputTree(folder)) lines += test::SplitLines(content).size();
        // All three devices are exported every time, 14 lines, whichever way the folders were
        // spelled.
        EXPECT_EQ(lines, 14u);
        EXPECT_EQ(RunLogs(folder).size(), 1u);
        std::string summary;
        // The last argument tells where the summary went: "-" to standard output, s5.json relative
        // to the working folder {dir}, otherwise nowhere, in which case standard output must be
        // empty.
        if (c.args.back() == "-") {
            summary = o.out;
        } else if (c.args.back() == "s5.json") {
            summary = test::ReadFile(dir.Path("s5.json"));
        } else {
            EXPECT_EQ(o.out, "");
            continue;
        }
        // The non-throwing parse returns a discarded value for invalid JSON, which the next line
        // reports together with the text.
        nlohmann::json parsed = nlohmann::json::parse(summary, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << summary;
        EXPECT_EQ(parsed["exitStatus"], 0);
        EXPECT_EQ(parsed["totals"]["linesWritten"], 14);
        EXPECT_EQ(parsed["totals"]["devices"], 3);
    }
}

// The conventional spellings of options and values all give the same export.
TEST_F(ZarnExportTest, OptionSpellingsAndValuesStartingWithADash) {
    BuildSmallData();
    struct Case {
        Strings args;
        const char* folder;  // the output folder below {dir}
        size_t kept;         // lines in the output files
    };
    const Case cases[] = {
        {{"-input", "{data}", "-output", "{dir}/o1"}, "o1", 14},
        {{"--input", "{data}", "--output", "{dir}/o2", "--threads", "1", "--simple"}, "o2", 14},
        {{"-input={data}", "--output={dir}/o3", "--threads=2"}, "o3", 14},
        // The word after an option with a value is that value, dash or not.
        {{"-input", "{data}", "-output", "{dir}/o4", "-regex", "-?ALPHA"}, "o4", 4},
        {{"-input", "{data}", "-output", "{dir}/o5", "--regex=-exclude"}, "o5", 0},
        {{"-input", "{data}", "-output", "{dir}/o6", "-regex", "-?alpha", "-exclude"}, "o6", 10},
        // The output folder is created with its parents.
        {{"-input", "{data}", "-output", "{dir}/o7/deeper/still"}, "o7/deeper/still", 14},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, 0) << Describe(o);
        std::string folder = dir.Path(c.folder);
        size_t lines = 0;
        for (const auto& [name, content] : OutputTree(folder)) lines += test::SplitLines(content).size();
        // "-?ALPHA" keeps alpha's 4 lines, so the expression is expected to match regardless of
        // case; "-exclude" as an expression matches nothing and keeps 0; "-?alpha" with -exclude
        // keeps the other 10.
        EXPECT_EQ(lines, c.kept);
        EXPECT_EQ(RunLogs(folder).size(), 1u);
    }
}

TEST_F(ZarnExportTest, CleanRunPrintsStatusTextsEndingWithTheSummary) {
    BuildSmallData();
    Outcome o = Run({"-input", "{data}", "-output", "{out}", "-threads", "2"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0) << Describe(o);
    Strings logsFound = RunLogs(out);
    ASSERT_EQ(logsFound.size(), 1u);
    // The last text closes the run log, so the summary is the text before it.
    Strings texts = test::LogTexts(test::ReadFile(logsFound[0]));
    ASSERT_GE(texts.size(), 2u);
    const std::string summary = texts[texts.size() - 2];
    // In the run log the summary text begins with a space.
    EXPECT_EQ(summary.rfind(" Export of 3 ZARN Devices Completed in ", 0), 0u) << summary;
    EXPECT_NE(summary.find("14 matching messages of 14 messages total"), std::string::npos) << summary;

    // Standard error is not a terminal: one line per new status text.
    EXPECT_EQ(o.err.find('\r'), std::string::npos);
    // No escape sequences either: the redrawn progress line is drawn only on a terminal.
    EXPECT_EQ(o.err.find('\x1b'), std::string::npos);
    Strings lines = test::SplitLines(o.err);
    ASSERT_GE(lines.size(), 3u) << o.err;
    EXPECT_EQ(lines.front(), "Starting Data Export...");
    // The summary, then where the run log and the output are.
    ASSERT_GE(lines.size(), 3u);
    // Standard error ends with the summary, the run log's path and the output line.
    EXPECT_EQ(lines[lines.size() - 3], summary);
    EXPECT_EQ(lines[lines.size() - 2], "Run log: " + logsFound[0]);
    size_t bytes = 0;
    for (const auto& entry : OutputTree(out)) bytes += entry.second.size();
    // The byte count must equal the total size of the output files on disk.
    EXPECT_EQ(lines.back(), "Output: " + out + "/output-tidebridge, 3 files, " + std::to_string(bytes) + " bytes written");
    // Drops the two ending lines, so the checks below see only status texts and the summary.
    lines.resize(lines.size() - 2);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting Export of 3 ZARN Devices..."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Worker threads finished"), lines.end());
    // A status is printed only when it changes, so no two neighbouring lines are equal.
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
    // The first run reads all 14 messages.
    EXPECT_NE(first.err.find("14 matching messages of 14 messages total"), std::string::npos) << first.err;
    const auto exported = OutputTree(out);
    Outcome again = Run(command);
    EXPECT_EQ(again.status, 0) << Describe(again);
    // The same command again reads 0 messages, because the state marks every Nugget File as
    // exported, and the files stay as they were.
    EXPECT_NE(again.err.find("0 matching messages of 0 messages total"), std::string::npos) << again.err;
    EXPECT_EQ(OutputTree(out), exported);

    Strings other = command;
    // A -regex changes the settings the state was made with, so the run is refused with status 2.
    other.insert(other.end(), {"-regex", "alpha"});
    Outcome refused = Run(other);
    EXPECT_EQ(refused.status, 2) << Describe(refused);
    EXPECT_NE(refused.err.find("belongs to other settings"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("use -clean to start afresh"), std::string::npos) << refused.err;
    other.push_back("-clean");
    Outcome afresh = Run(other);
    EXPECT_EQ(afresh.status, 0) << Describe(afresh);
    // With -clean the state starts afresh: all 14 messages are read again, and the expression
    // keeps alpha's 4.
    EXPECT_NE(afresh.err.find("4 matching messages of 14 messages total"), std::string::npos) << afresh.err;

    Outcome lone = Run({"-input", "{data}", "-output", "{out}", "--state", "{dir}/state"});
    // --state without -incremental is refused.
    EXPECT_EQ(lone.status, 2) << Describe(lone);
    Strings elsewhere = command;
    elsewhere.insert(elsewhere.end(), {"-syslog", "--state", "{dir}/state"});
    Outcome kept = Run(elsewhere);
    EXPECT_EQ(kept.status, 0) << Describe(kept);
    // The state lives in the file {dir}/state, not inside the syslog format folder.
    EXPECT_TRUE(fs::is_regular_file(dir.Path("state")));
    EXPECT_FALSE(fs::exists(out + "/output-syslog/.zarn-export-state.sqlite"));
}

// TLS files that cannot serve (no certificate in the CA file, a key that is
// garbage, protected by a pass phrase or not the certificate's) are refused
// with exit 2 before any work, not at the first connection; a protected key
// never makes a prompt.
TEST_F(ZarnExportTest, TlsFilesThatCannotServeAreRefusedBeforeAnyWork) {
    BuildSmallData();
    const std::string tls = dir.Path("tls");
    test::MakeFolders(tls);
    test::MakeFolders(dir.Path("runlogs"));
    test::WriteFile(tls + "/empty.pem", "");
    test::WriteFile(tls + "/garbage.pem", "garbage\n");
    // Makes two self-signed EC certificates with unencrypted keys, "ca" and "other", and a copy of
    // ca's key encrypted with a pass phrase.
    const std::string make =
        "cd '" + tls + "' && for n in ca other; do openssl req -x509 -newkey ec -pkeyopt "
        "ec_paramgen_curve:prime256v1 -nodes -keyout $n.key -out $n.pem -days 2 -subj /CN=$n || exit 1; done && "
        "openssl ec -in ca.key -aes256 -passout pass:secret -out protected.key";
    // Any openssl failure stops the test here instead of showing up as a wrong case.
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0) << make;
    struct Case {
        Strings files;
        const char* message;
    };
    const Case cases[] = {
        {{"-ca", "{dir}/tls/empty.pem"}, "cannot load the CA certificates"},
        {{"-ca", "{dir}/tls/garbage.pem"}, "cannot load the CA certificates"},
        {{"-ca", "{dir}/tls/ca.pem", "-cert", "{dir}/tls/garbage.pem", "-key", "{dir}/tls/ca.key"},
         "cannot load the client certificate"},
        {{"-ca", "{dir}/tls/ca.pem", "-cert", "{dir}/tls/ca.pem", "-key", "{dir}/tls/garbage.pem"},
         "cannot load the client key"},
        {{"-ca", "{dir}/tls/ca.pem", "-cert", "{dir}/tls/ca.pem", "-key", "{dir}/tls/protected.key"},
         "cannot load the client key"},
        {{"-ca", "{dir}/tls/ca.pem", "-cert", "{dir}/tls/ca.pem", "-key", "{dir}/tls/other.key"},
         "cannot load the client key"},
    };
    for (const Case& c : cases) {
        // Lines are forwarded over TLS, so there is no output folder; any run log would go to
        // {dir}/runlogs.
        Strings args = {"-input", "{data}", "-syslog", "-forward", "tls://127.0.0.1:9", "-log", "{dir}/runlogs"};
        args.insert(args.end(), c.files.begin(), c.files.end());
        SCOPED_TRACE(c.files.back());
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // The refusal comes before any work, so no run log was started.
        EXPECT_TRUE(fs::is_empty(dir.Path("runlogs"))) << "a run log was made";
    }
}

// A run refused for its state leaves no folder behind that it created: the
// checks that need no state come before the output folder is made, the
// state's own refusal takes the new folders away again.
TEST_F(ZarnExportTest, RefusedStateCreatesNoFolders) {
    BuildSmallData();
    // The first incremental run leaves a state at {dir}/state made with the default settings,
    // which the syslog case below conflicts with.
    Outcome first = Run({"-input", "{data}", "-output", "{out}", "-incremental", "--state", "{dir}/state"});
    ASSERT_EQ(first.status, 0) << Describe(first);
    test::MakeFolders(dir.Path("kept"));
    struct Case {
        Strings args;
        const char* message;
    };
    const Case cases[] = {
        {{"-output", "{dir}/new/deeper", "--state", "{dir}/missing/state"},
         "-state needs a file in an existing folder, not '{dir}/missing/state'"},
        {{"-output", "{dir}/new/deeper", "--state", "{dir}/kept/"}, "-state needs a file in an existing folder"},
        {{"-output", "{dir}/new/deeper", "--state", "{dir}/kept"}, "-state needs a regular file, not '{dir}/kept'"},
        // The state of {out} (the engine's refusal).
        {{"-output", "{dir}/new/deeper", "--state", "{dir}/state"}, "export state"},
        {{"-output", "{dir}/kept", "--state", "{dir}/state"}, "export state"},
        // Forwarded lines have no output folder to clean: another state starts afresh.
        {{"-syslog", "-forward", "tcp://127.0.0.1:9", "--state", "{dir}/state", "-log", "{dir}/kept"},
         "belongs to other settings (it was made with format=TIDEBRIDGE, this run has format=5424SYSLOG); give "
         "another -state FILE to start afresh"},
    };
    for (const Case& c : cases) {
        // Every case adds -incremental; the case's own arguments choose the output and the state.
        Strings args = {"-input", "{data}", "-incremental"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_NE(o.err.find(Expand({c.message}).front()), std::string::npos) << o.err;
        // Neither {dir}/new/deeper nor its parent may exist after a refusal.
        EXPECT_FALSE(fs::exists(dir.Path("new")));
        // A folder that was there stays, and stays empty.
        EXPECT_TRUE(fs::is_directory(dir.Path("kept")));
        // The existing folder survives and receives nothing, not even a run log.
        EXPECT_TRUE(fs::is_empty(dir.Path("kept")));
    }
}

TEST_F(ZarnExportTest, RunWithErrorsExitsWithOne) {
    BuildSmallData();
    test::NuggetSpec good;
    good.messages = test::Messages("fine", 2);
    test::NuggetSpec bad = good;
    // The same messages, but the invalid header makes this Nugget File an error.
    bad.invalidHeader = true;
    test::PutFile(data + "/Firewall/10.0.0.3/y2020/10.0.0.3_0001.dat",
                  test::MakeArchive({test::MakeNugget(good), test::MakeNugget(bad)}));
    // Seven more damaged devices: more error lines than the ending shows.
    for (int d = 4; d <= 10; ++d) {
        std::string address = "10.0.0." + std::to_string(d);
        test::PutFile(data + "/Firewall/" + address + "/y2020/" + address + "_0001.dat", test::MakeArchive({test::MakeNugget(bad)}));
    }
    Outcome o = Run({"-input", "{data}", "-output", "{out}", "-threads", "1"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1) << Describe(o);
    ASSERT_EQ(RunLogs(out).size(), 1u);
    const std::string logPath = RunLogs(out)[0];
    Strings errors;
    for (const std::string& text : test::LogTexts(test::ReadFile(logPath))) {
        if (text.find("ERROR invalid Nugget File Header") != std::string::npos) errors.push_back(text);
    }
    // One error text per damaged Nugget File: 8.
    ASSERT_EQ(errors.size(), 8u);
    Strings lines = test::SplitLines(o.err);
    auto summary = std::find_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.find("Some ERRORS Occurred (See LogFile)") != std::string::npos; });
    ASSERT_NE(summary, lines.end()) << o.err;
    Strings ending(summary + 1, lines.end());
    // The ending after the summary is 9 lines: run log, output, the error count, the first five
    // errors and one line for the rest.
    ASSERT_EQ(ending.size(), 9u) << o.err;
    EXPECT_EQ(ending[0], "Run log: " + logPath);
    EXPECT_EQ(ending[1].rfind("Output: " + out + "/output-tidebridge, 4 files, ", 0), 0u) << ending[1];
    EXPECT_EQ(ending[2], "Errors (8 in the run log):");
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(ending[3 + i], "  " + errors[i]);
    // 8 errors with 5 shown leaves 3.
    EXPECT_EQ(ending[8], "  ... and 3 more");

    // -quiet keeps only the errors.
    std::string quietOut = dir.Path("quiet");
    Outcome quiet = Run({"-input", "{data}", "-output", quietOut, "-quiet"});
    EXPECT_EQ(quiet.status, 1) << Describe(quiet);
    Strings quietLines = test::SplitLines(quiet.err);
    // -quiet drops the status texts and the summary but keeps the same 9-line ending.
    ASSERT_EQ(quietLines.size(), 9u) << quiet.err;
    EXPECT_EQ(quietLines[0].rfind("Run log: ", 0), 0u);
    EXPECT_EQ(quietLines[2], "Errors (8 in the run log):");
}

// The files zarn-export writes are the fixture's messages in the chosen format,
// and its settings block shows what the options asked for.
TEST_F(ZarnExportTest, OutputFollowsTheOptions) {
    BuildSmallData();
    // Days are local days: the tool runs in UTC here, so that their bounds are known.
    test::ScopedTimeZone utc("UTC0");
    struct Case {
        const char* name;
        Strings args;  // besides -input, -output and -threads 1
        int32_t format;
        std::set<std::string> kept;  // Nugget Files, by their messages' prefix
        Strings settings;            // lines of the settings block
    };
    const std::set<std::string> all = {"alpha", "beta", "gamma", "delta"};
    // The settings lines shared by every case that sets no filter.
    const Strings plain = {"  utcStart=0", "  utcEnd=0", "  regexFilter=", "  exclude=FALSE", "  limit=FALSE"};
    // Returns a copy with one line added; nesting two calls adds two lines.
    auto with = [](Strings lines, const std::string& more) {
        lines.push_back(more);
        return lines;
    };
    const Case cases[] = {
        {"dialog-only options ignored", {"-export", "-exit", "-preview"}, Tidebridge, all,
         with(with(plain, "  format=TIDEBRIDGE"), "  devices=0")},
        {"syslog beats simple", {"-syslog", "-simple"}, Syslog5424, all, with(plain, "  format=5424SYSLOG")},
        {"syslog beats simple and tidebridge, in any order", {"-simple", "-tidebridge", "-syslog"}, Syslog5424, all,
         with(plain, "  format=5424SYSLOG")},
        {"tidebridge beats simple", {"-tidebridge", "-simple"}, Tidebridge, all, with(plain, "  format=TIDEBRIDGE")},
        // 8 to 15 May holds beta and delta; the expression drops delta.
        {"filters",
         {"-simple", "-regex", "ALPHA|delta", "-exclude", "-starttime", "20200508", "-endtime", "20200515", "-limit",
          "-clean"},
         Simple,
         {"beta"},
         {"  format=SIMPLE", "  utcStart=1588896000", "  utcEnd=1589587200", "  regexFilter=ALPHA|delta",
          "  exclude=TRUE", "  clean=TRUE", "  limit=TRUE"}},
        {"two devices", {"-device", "{data}/Firewall/10.0.0.1", "-device", "{data}/Linux/192.168.1.20/"}, Tidebridge,
         {"alpha", "beta", "delta"}, with(plain, "  devices=2")},
    };
    // In the filters case -starttime 20200508 gives utcStart 1588896000 (00:00Z on 8 May) and
    // -endtime 20200515 gives utcEnd 1589587200 (00:00Z on 16 May), so the end day is included;
    // syslog wins over the other formats in any order, tidebridge over simple.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, tool-<index>, the index being the case's position in the
        // array.
        std::string toolOut = dir.Path(std::string("tool-") + std::to_string(&c - cases));
        test::MakeFolders(toolOut);
        Strings args = {"-input", data, "-output", toolOut, "-threads", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 0) << Describe(o);
        // The tool's files must match byte for byte what SmallOutput builds for the case's format
        // and Nugget Files.
        EXPECT_EQ(OutputTree(toolOut), SmallOutput(c.format, c.kept));

        ASSERT_EQ(RunLogs(toolOut).size(), 1u);
        Strings texts = test::LogTexts(test::ReadFile(RunLogs(toolOut)[0]));
        for (const std::string& setting : c.settings) {
            // Each setting line must appear as a whole text in the run log.
            EXPECT_NE(std::find(texts.begin(), texts.end(), setting), texts.end()) << setting;
        }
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
    // beta's 3 messages remain: alpha (6 May) and gamma (20 May) fall outside the days, and delta
    // matches the excluded expression.
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_NE(line.find("beta message"), std::string::npos) << line;
}

// A data folder whose export takes long enough to be interrupted: `devices`
// copies of one archive of 16 Nugget Files with 2,000 messages each.
void BuildLargeData(const std::string& data, int devices) {
    std::vector<std::string> nuggets;
    for (int n = 0; n < 16; ++n) {
        test::NuggetSpec spec;
        // 16 Nugget Files of 2,000 messages each make 32,000 lines per device.
        spec.messages = test::Messages("interruptible message " + std::to_string(n) +
                                           " with some text to make the line longer than usual",
                                       2000);
        nuggets.push_back(test::MakeNugget(spec));
    }
    // The same archive bytes are written for every device.
    std::string archive = test::MakeArchive(nuggets);
    for (int d = 0; d < devices; ++d) {
        std::string address = "10.9." + std::to_string(d / 200) + "." + std::to_string(d % 200 + 1);
        test::PutFile(data + "/Firewall/" + address + "/y2020/" + address + "_0001.dat", archive);
    }
}

std::string ReadRunLog(const std::string& output) {
    Strings found = RunLogs(output);
    // Empty text when no run log exists.
    return found.empty() ? std::string() : test::ReadFile(found[0]);
}

TEST_F(ZarnExportTest, CtrlCAbortsTheRunAndWritesItsSummary) {
    constexpr int kDevices = 64;
    BuildLargeData(data, kDevices);
    const std::string summaryPath = dir.Path("summary.json");
    pid_t pid = Start({"-input", data, "-output", out, "-threads", "1", "--summary-json", summaryPath}, logs);
    ASSERT_GT(pid, 0);
    bool sent = false;
    Outcome o = Finish(pid, logs, [&] {
        // The run log appears only once the run is under way, so the interrupt reaches an export
        // in progress.
        if (!sent && !RunLogs(out).empty()) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << "the run ended before its run log was seen";
    EXPECT_TRUE(o.exited);
    // 130 is 128 plus SIGINT's number 2, the shell convention; o.exited shows that the tool exits
    // with it rather than being killed by the signal.
    EXPECT_EQ(o.status, 130) << Describe(o);
    nlohmann::json summaryJson = nlohmann::json::parse(test::ReadFile(summaryPath));
    EXPECT_EQ(summaryJson["exitStatus"], 130);
    EXPECT_EQ(summaryJson["aborted"], true);
    EXPECT_EQ(summaryJson["abortReason"], "signal");

    Strings texts = test::LogTexts(ReadRunLog(out));
    ASSERT_GE(texts.size(), 2u);
    // Even after an abort the run log still ends with its line of 72 '=' signs.
    EXPECT_EQ(texts.back(), std::string(72, '='));
    const std::string summary = texts[texts.size() - 2];
    ASSERT_EQ(summary.rfind(" Export Aborted after ", 0), 0u) << summary;
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Aborting processing, Please wait..."), texts.end());
    // The run stopped early rather than exporting every device.
    int taken = std::atoi(summary.c_str() + std::strlen(" Export Aborted after "));
    // The number after "Export Aborted after " must be below the 64 devices, so the run stopped
    // early.
    EXPECT_LT(taken, kDevices) << summary;

    Strings lines = test::SplitLines(o.err);
    ASSERT_GE(lines.size(), 3u);
    // Standard error ends as in a full run, with the summary third from the end.
    EXPECT_EQ(lines[lines.size() - 3], summary);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Aborting processing, Please wait..."), lines.end());
}

// Whether a SIGINT sent to the process `pid` still waits to be taken.
bool InterruptPending(pid_t pid) {
    // Reads Linux's /proc status of the process.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // SigPnd lists signals pending for the thread and ShdPnd those pending for the whole
        // process; a SIGINT sent with kill is pending for the process.
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
        // The masks are hexadecimal with signal n at bit n - 1; SIGINT (2) is bit 1, value 0x2.
        if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) return true;
    }
    return false;
}

TEST_F(ZarnExportTest, SecondCtrlCExitsAtOnce) {
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer holds a signal back while the thread that took it
    // is blocked in a call the sanitizer does not wrap, such as the write
    // inside fprintf that this test blocks on purpose: the handler cannot run
    // before the write returns. The other builds run this test.
    GTEST_SKIP() << "signals wait for a blocked write under the thread sanitizer";
#endif
    BuildLargeData(data, 64);
    // Standard error is a FIFO that the test fills once the run is under way:
    // the run's next status text then blocks, so that it cannot reach its
    // summary, and nothing but the second interrupt can end it.
    const std::string fifo = dir.Path("stderr");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first and non-blocking: opening a FIFO for writing blocks until a reader exists, and
    // this way the reader needs no writer.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // A blocking write end for the child, so its writes block once the FIFO is full.
    int errFd = ::open(fifo.c_str(), O_WRONLY);
    // A separate open file description: O_NONBLOCK applies to the filler only, and the child's
    // descriptor stays blocking.
    int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // a description of its own
    ASSERT_GE(errFd, 0);
    ASSERT_GE(filler, 0);
    pid_t pid = Start({"-input", data, "-output", out, "-threads", "1"}, logs, errFd);
    ::close(errFd);
    ASSERT_GT(pid, 0);
    std::string err;
    // Takes whatever the FIFO holds and stops at the first read that returns no data.
    auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(reader, buffer, sizeof buffer)) > 0) err.append(buffer, static_cast<size_t>(n));
    };
    // waitid with WNOWAIT only looks, so the child stays waitable for Finish; si_pid stays 0 as
    // long as it has not ended.
    auto alive = [&] {
        siginfo_t info {};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    // Polls `done` every millisecond for up to 60 seconds and returns its last value.
    auto waitFor = [](const std::function<bool()>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    // The interrupt handler is in place before the run starts.
    EXPECT_TRUE(waitFor([&] {
        drain();
        // The first status text proves the run is under way; a run that already ended also ends
        // the wait.
        return err.find("Starting Data Export...\n") != std::string::npos || !alive();
    }));
    const char chunk[4096] = {};
    // Fills the FIFO with 4 KiB writes until one fails, then with single bytes until none fits, so
    // the child's next write blocks.
    while (::write(filler, chunk, sizeof chunk) > 0) {}
    while (::write(filler, chunk, 1) > 0) {}
    // The run must still be going, or the interrupts below would test nothing.
    EXPECT_TRUE(alive()) << "the run ended before standard error was filled";

    ::kill(pid, SIGINT);
    // The second interrupt is sent only after the first has been taken, because a standard signal
    // that is already pending is not queued a second time.
    EXPECT_TRUE(waitFor([&] { return !InterruptPending(pid); }));
    ::kill(pid, SIGINT);
    // Standard error is emptied only when the process has not ended by itself;
    // a run that went on would then reach its summary.
    bool endedWhileBlocked = waitFor([&] { return !alive(); });
    // Whether the run ended is measured before Finish drains the FIFO, since draining would
    // unblock a run that went on; Finish then drains while it reaps.
    Outcome o = Finish(pid, logs, drain);
    ::close(reader);
    ::close(filler);
    EXPECT_TRUE(endedWhileBlocked) << "the second interrupt did not end the run";
    EXPECT_TRUE(o.exited) << "ended by the signal instead of exiting";
    EXPECT_EQ(o.status, 130) << Describe(o);
    // The run must not have reached its summary.
    EXPECT_EQ(ReadRunLog(out).find("Export Aborted after"), std::string::npos) << "the run went on to its summary";
}

TEST_F(ZarnExportTest, TerminalProgressFitsTheWidthAndEndsAtFullOnlyAtTheEnd) {
    // Twelve large devices make the run long enough for several progress redraws.
    BuildLargeData(data, 12);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    // Without pseudo-terminal support the test is skipped.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    // The slave side becomes the child's standard error; O_NOCTTY keeps it from becoming the
    // test's controlling terminal.
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // Raw mode: the bytes arrive as written, without line-feed translation.
    struct termios mode {};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ::cfmakeraw(&mode);
    // Raw mode turns off output processing, so no carriage returns are added to line feeds and
    // every '\r' counted below is the tool's own.
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &mode), 0);
    constexpr size_t kWidth = 44;
    struct winsize size {};
    size.ws_col = kWidth;
    size.ws_row = 24;
    // A 44-column window, which every redraw must fit.
    ASSERT_EQ(::ioctl(slave, TIOCSWINSZ, &size), 0);

    // Start does not expand placeholders, so Expand is called here.
    pid_t pid = Start(Expand({"-input", "{data}", "-output", "{out}", "-threads", "2"}), logs, slave);
    ::close(slave);
    ASSERT_GT(pid, 0);
    std::string screen;
    auto drain = [&] {
        char buffer[4096];
        // poll with a zero timeout reads only what is ready, so drain never blocks.
        struct pollfd p {master, POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            screen.append(buffer, static_cast<size_t>(n));
        }
    };
    Outcome o = Finish(pid, logs, drain);
    // One more drain after the child ended picks up output written just before it exited.
    drain();
    ::close(master);
    EXPECT_EQ(o.status, 0) << Describe(o) << screen;

    // The progress line is everything up to the first line feed; every
    // redraw returns to its start and clears what an older one left.
    size_t lineEnd = screen.find('\n');
    ASSERT_NE(lineEnd, std::string::npos) << screen;
    std::string progress = screen.substr(0, lineEnd);
    Strings redraws;
    // Splits the progress line at each '\r'; each redraw ends in "\x1b[K", erase to end of line,
    // which clears what a longer earlier redraw left.
    for (size_t at = progress.find('\r'); at != std::string::npos;) {
        size_t next = progress.find('\r', at + 1);
        std::string redraw = progress.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        ASSERT_GE(redraw.size(), 3u);
        EXPECT_EQ(redraw.substr(redraw.size() - 3), "\x1b[K") << redraw;
        redraws.push_back(redraw.substr(0, redraw.size() - 3));
        at = next;
    }
    ASSERT_GE(redraws.size(), 2u) << progress;
    int last = -1;
    for (size_t i = 0; i < redraws.size(); ++i) {
        const std::string& r = redraws[i];
        // Strictly narrower than the window, so the cursor never wraps onto the next row.
        EXPECT_LT(r.size(), kWidth) << r;
        ASSERT_GE(r.size(), 4u) << r;
        // Each redraw starts with three characters of percentage and then '%'; atoi skips leading
        // spaces in them.
        ASSERT_EQ(r[3], '%') << r;
        int percent = std::atoi(r.substr(0, 3).c_str());
        EXPECT_GE(percent, last) << r;
        if (i + 1 < redraws.size()) {
            // Percentages never fall, and only the last redraw may show 100.
            EXPECT_LT(percent, 100) << r;
        }
        last = percent;
    }
    EXPECT_EQ(last, 100) << redraws.back();
    // After the progress line, the ending lines.
    Strings after = test::SplitLines(screen.substr(lineEnd + 1));
    // After the progress line come only the two ending lines: the run log and the output.
    ASSERT_EQ(after.size(), 2u) << screen;
    EXPECT_EQ(after[0], "Run log: " + RunLogs(out).at(0));
}

TEST_F(ZarnExportTest, ANonEmptyFormatFolderNeedsAppendOrClean) {
    BuildSmallData();
    // One thread, so that every run puts a device's lines into the same file.
    ASSERT_EQ(Run({"-input", "{data}", "-output", "{out}", "-threads", "1"}).status, 0);
    // The whole first tree, run log included, so each case can restore the folder exactly as the
    // first run left it.
    const auto first = test::ReadTree(out);
    ASSERT_EQ(OutputTree(out).size(), 3u);
    struct Case {
        Strings args;
        int status;
        const char* message;  // on standard error
        int copies;           // of each first-run line in the output files afterwards
    };
    const Case cases[] = {
        {{"-input", "{data}", "-output", "{out}", "-threads", "1"}, 2,
         "zarn-export: the output folder {out}/output-tidebridge already holds files; give -append to add to them, "
         "-clean to empty it first, or -incremental to go on with an incremental export\n",
         1},
        {{"-input", "{data}", "-output", "{out}", "-threads", "1", "-limit"}, 2, "already holds files", 1},
        {{"-input", "{data}", "-output", "{out}", "-threads", "1", "-append"}, 0, "Run log: ", 2},
        {{"-input", "{data}", "-output", "{out}", "-threads", "1", "-clean"}, 0, "Run log: ", 1},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Each row starts from the first run's folder.
        fs::remove_all(out);
        // Each case starts with the first run's three output files and its one run log.
        for (const auto& [name, content] : first) test::PutFile(out + "/" + name, content);
        Outcome o = Run(c.args);
        EXPECT_EQ(o.status, c.status) << Describe(o);
        EXPECT_NE(o.err.find(Expand({c.message}).front()), std::string::npos) << o.err;
        auto tree = OutputTree(out);
        ASSERT_EQ(tree.size(), 3u);
        for (const auto& [name, content] : tree) {
            std::string once = first.at(name);
            std::string expected;
            // -append doubles each file, -clean leaves one fresh copy, and a refusal leaves the
            // file as it was.
            for (int i = 0; i < c.copies; ++i) expected += once;
            EXPECT_EQ(content, expected) << name;
        }
        // A refused run writes no run log, so only the first run's remains.
        EXPECT_EQ(RunLogs(out).size(), c.status == 0 ? 2u : 1u);
    }
    // Another format's folder is no obstacle.
    Outcome other = Run({"-input", "{data}", "-output", "{out}", "-simple"});
    // A simple-format run writes into "output", which is still empty, so it needs neither -append
    // nor -clean.
    EXPECT_EQ(other.status, 0) << Describe(other);
}

// Run logs of one second into one folder do not overwrite each other.
TEST_F(ZarnExportTest, RunLogNamesAreUnique) {
    BuildSmallData();
    // The first two names the run could pick in the next minute are taken: by
    // a link that leads out of the folder to nothing yet, and by an older log.
    int64_t now = static_cast<int64_t>(::time(nullptr));
    // Names carry the second of the start; taking the names for the next 60 seconds covers any
    // second the run may start in.
    fs::create_directories(out);
    for (int64_t t = now; t < now + 60; ++t) {
        std::string stem = out + "/ZARNExportUtility-" + RunLogFileStamp(t);
        // A dangling link at the first name: the run must not create the link's target by writing
        // through it.
        fs::create_symlink(dir.Path("victim.log"), stem + ".log");
        // A real file takes the second name, so the run has to use "_run3.log".
        test::PutFile(stem + "_run2.log", "older log\n");
    }
    Outcome o = Run({"-input", "{data}", "-output", "{out}"});
    EXPECT_EQ(o.status, 0) << Describe(o);
    EXPECT_FALSE(fs::exists(dir.Path("victim.log"))) << "the run log was written through a link";
    Strings found = RunLogs(out);
    // 60 links, 60 older logs and the new run log make 121.
    ASSERT_EQ(found.size(), 121u);
    std::string newest;
    for (const std::string& path : found) {
        // Skips the planted entries; exactly one remains, the new log.
        if (fs::is_symlink(path) || test::ReadFile(path) == "older log\n") continue;
        EXPECT_TRUE(newest.empty()) << "two new run logs";
        newest = path;
    }
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(newest.substr(newest.size() - 9), "_run3.log") << newest;
    EXPECT_NE(o.err.find("Run log: " + newest + "\n"), std::string::npos) << o.err;
    // The names of one second list in the order they were taken.
    std::string stem = newest.substr(0, newest.size() - 9);
    Strings taken = {stem + ".log", stem + "_run2.log", newest};
    Strings sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    // ".log" sorts before "_run2.log" and "_run3.log" because '.' comes before '_', so sorted
    // order is the order in which the names were taken.
    EXPECT_EQ(sorted, taken);
}

// Sorted lines of every output file below `folder`.
Strings SortedOutputLines(const std::map<std::string, std::string>& tree) {
    Strings lines;
    for (const auto& entry : tree) {
        for (const std::string& line : test::SplitLines(entry.second)) lines.push_back(line);
    }
    // Sorting removes the order in which threads wrote, so runs with different threads or outputs
    // compare by content only.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(ZarnExportTest, LinesToStandardOutput) {
    BuildSmallData();
    BuildLargeData(data, 4);
    std::string filesOut = dir.Path("files");
    // A reference run into files, with the same format and thread count.
    ASSERT_EQ(Run({"-input", "{data}", "-output", filesOut, "-simple", "-threads", "3"}).status, 0);
    std::string logDir = dir.Path("runlogs");
    test::MakeFolders(logDir);
    Outcome o = Run({"-input", "{data}", "-output", "-", "-log", logDir, "-simple", "-threads", "3"});
    EXPECT_EQ(o.status, 0) << o.err;
    // Every line whole, once: the same lines as the files of a run into a folder.
    Strings lines = test::SplitLines(o.out);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, SortedOutputLines(OutputTree(filesOut)));
    // 14 small lines plus 4 devices × 16 Nugget Files × 2,000 messages: 128,014 lines.
    EXPECT_EQ(lines.size(), 14u + 4u * 16u * 2000u);
    // With -output - nothing goes to the output folder; the run log goes to the -log folder.
    EXPECT_TRUE(fs::is_empty(out));
    ASSERT_EQ(RunLogs(logDir).size(), 1u);
    EXPECT_NE(test::ReadFile(RunLogs(logDir)[0]).find("  lines=STANDARD OUTPUT\n"), std::string::npos);
    // The ending counts the lines and bytes that reached standard output.
    EXPECT_NE(o.err.find("Output: standard output, " + std::to_string(lines.size()) + " lines, " +
                         std::to_string(o.out.size()) + " bytes written\n"),
              std::string::npos)
        << o.err;
}

// Compressed, standard output decompresses to the lines of the plain run: in
// their order with one thread, and whole with several, whose members follow
// one another. A run that keeps no line still gives a stream to decompress.
TEST_F(ZarnExportTest, CompressedLinesToStandardOutput) {
    BuildSmallData();
    BuildLargeData(data, 2);
    std::string logDir = dir.Path("runlogs");
    test::MakeFolders(logDir);
    const Strings plainArgs = {"-input", "{data}", "-output", "-", "-log", logDir, "-threads", "1"};
    Outcome plain = Run(plainArgs);
    ASSERT_EQ(plain.status, 0) << Describe(plain);
    Strings plainLines = test::SplitLines(plain.out);
    // More plain bytes than four compression blocks, so a run writes several members.
    ASSERT_GT(plain.out.size(), 4 * kCompressionBlockSize) << "too few lines for several members per thread";
    std::sort(plainLines.begin(), plainLines.end());
    struct Case {
        const char* method;
        Compression compression;
        const char* threads;
        const char* regex;  // null: every line
    };
    const Case cases[] = {
        {"gzip", Compression::Gzip, "1", nullptr},
        {"gzip", Compression::Gzip, "3", nullptr},
        {"gzip", Compression::Gzip, "3", "no message holds this"},
        {"zstd", Compression::Zstd, "1", nullptr},
        {"zstd", Compression::Zstd, "3", nullptr},
        {"zstd", Compression::Zstd, "3", "no message holds this"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " -threads " + c.threads + (c.regex != nullptr ? " keeping none" : ""));
        Strings args = {"-input", "{data}", "-output", "-", "-log", logDir, "-threads", c.threads, "-compress", c.method};
        if (c.regex != nullptr) args.insert(args.end(), {"-regex", c.regex});
        Outcome o = Run(args);
        ASSERT_EQ(o.status, 0) << o.err;
        std::string text;
        std::string error;
        // Standard output was written to logs/stdout, which is decompressed with the case's
        // method.
        ASSERT_TRUE(test::Decompress(logs + "/stdout", c.compression, text, error)) << error;
        Strings lines = test::SplitLines(text);
        if (c.regex != nullptr) {
            // With nothing kept the decompressed text is empty, yet standard output still holds a
            // compressed stream.
            EXPECT_EQ(text, "");
            EXPECT_FALSE(o.out.empty());
        } else if (std::string(c.threads) == "1") {
            // One thread keeps the plain run's order exactly.
            EXPECT_TRUE(text == plain.out) << "the lines differ from the plain run's";
        } else {
            // Several threads interleave their members, so only the sorted lines are compared.
            std::sort(lines.begin(), lines.end());
            EXPECT_TRUE(lines == plainLines) << "the lines differ from the plain run's";
        }
        // The ending counts the lines and the bytes that went out.
        EXPECT_NE(o.err.find("Output: standard output, " + std::to_string(lines.size()) + " lines, " +
                             std::to_string(o.out.size()) + " bytes written\n"),
                  std::string::npos)
            << o.err;
    }
}

TEST_F(ZarnExportTest, APipeClosedEarlyEndsTheRunQuietly) {
    BuildLargeData(data, 32);
    std::string logDir = dir.Path("runlogs");
    test::MakeFolders(logDir);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::string tool = ToolPath();
    // A small pipe: what it holds unread when the reader goes is at most this.
    const int capacity = ::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096);
    // F_SETPIPE_SZ is Linux-specific and returns the capacity actually set, which the kernel may
    // round up, so that value is used.
    ASSERT_GT(capacity, 0);
    const std::string summaryPath = dir.Path("summary.json");
    // Spawned by hand because standard output must be the pipe's write end.
    Strings args = {tool, "-input", data, "-output", "-", "-log", logDir, "-threads", "2", "--summary-json", summaryPath};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    // The child keeps only the write end; the parent closes its own copy below, so closing the
    // read end later leaves no reader.
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, (logs + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // Read five lines, as `head -n 5` would, and go.
    std::string got;
    // Reads byte by byte up to five line feeds, as head -n 5 does, then closes the read end; the
    // child's next writes meet a broken pipe.
    char c = 0;
    while (std::count(got.begin(), got.end(), '\n') < 5 && ::read(pipeFds[0], &c, 1) == 1) got.push_back(c);
    ::close(pipeFds[0]);
    // Finish reads logs/stdout, which this spawn never opened, so an empty file is created for it.
    test::PutFile(logs + "/stdout", "");
    Outcome o = Finish(pid, logs);
    EXPECT_NE(got.find("interruptible message"), std::string::npos) << got;
    EXPECT_TRUE(o.exited) << "ended by a signal";
    // 141 is 128 plus SIGPIPE's number 13, the shell's status for a broken pipe, and the tool
    // exits with it normally.
    EXPECT_EQ(o.status, 141) << Describe(o);
    EXPECT_EQ(o.err.find("ERROR"), std::string::npos) << o.err;
    // The ending lines are not printed, and no error is reported.
    EXPECT_EQ(o.err.find("Run log:"), std::string::npos) << o.err;
    ASSERT_EQ(RunLogs(logDir).size(), 1u);
    Strings texts = test::LogTexts(ReadRunLog(logDir));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Standard output was closed by its reader: ending the run"),
              texts.end());
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2].rfind(" Export Aborted after ", 0), 0u) << texts[texts.size() - 2];
    EXPECT_EQ(ReadRunLog(logDir).find("ERROR"), std::string::npos);
    // The summary counts what the pipe took: the lines read, and no more than
    // the pipe could hold besides.
    nlohmann::json summary = nlohmann::json::parse(test::ReadFile(summaryPath), nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["exitStatus"], 141);
    const uint64_t bytes = summary["totals"]["bytesWritten"].get<uint64_t>();
    const uint64_t lines = summary["totals"]["linesWritten"].get<uint64_t>();
    EXPECT_GE(bytes, got.size());
    // The count includes what the pipe still held unread when the reader closed, at most its
    // capacity.
    EXPECT_LE(bytes, got.size() + static_cast<uint64_t>(capacity));
    EXPECT_GE(lines, 5u);
    // Every fixture line is longer than 20 bytes, so the line count can be at most bytes / 20.
    EXPECT_LE(lines, bytes / 20) << "lines of the fixture are longer than 20 bytes";
}

// On a full disk the ending and the summary give what is on the disk: the
// files with their size and lines, and the bytes of them all.
TEST_F(ZarnExportTest, FullDiskReportAgreesWithTheFiles) {
    BuildLargeData(data, 2);
    const std::string small = dir.Path("small");
    test::MakeFolders(small);
    // Mounting requires privileges; without them the test is skipped.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
    // Detaches the 2 MiB file system however the test ends; MNT_DETACH lets the unmount proceed
    // even while files are still open.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{small};
    const std::string output = small + "/out";
    // The two large devices are expected to overflow the 2 MiB, so the run ends with errors and
    // status 1.
    Outcome o = Run({"-input", "{data}", "-output", output, "-threads", "2", "--summary-json", "{dir}/summary.json"});
    EXPECT_EQ(o.status, 1) << Describe(o);
    const std::string folder = output + "/output-tidebridge";
    uint64_t diskBytes = 0;
    size_t diskFiles = 0;
    std::map<std::string, std::string> onDisk;
    for (const auto& entry : fs::directory_iterator(folder)) {
        onDisk[entry.path().string()] = test::ReadFile(entry.path().string());
        // Sizes are read from the disk, not from the run's own counts.
        diskBytes += entry.file_size();
        ++diskFiles;
    }
    ASSERT_GT(diskFiles, 0u);
    EXPECT_NE(o.err.find("Output: " + folder + ", " + std::to_string(diskFiles) + " files, " +
                         std::to_string(diskBytes) + " bytes written\n"),
              std::string::npos)
        << o.err;
    nlohmann::json summary = nlohmann::json::parse(test::ReadFile(dir.Path("summary.json")), nullptr, false);
    ASSERT_FALSE(summary.is_discarded());
    EXPECT_EQ(summary["exitStatus"], 1);
    EXPECT_EQ(summary["totals"]["bytesWritten"].get<uint64_t>(), diskBytes);
    EXPECT_EQ(summary["totals"]["outputFiles"].get<size_t>(), diskFiles);
    uint64_t diskLines = 0;
    for (const auto& file : summary["outputFiles"]) {
        const std::string path = file["path"].get<std::string>();
        SCOPED_TRACE(path);
        ASSERT_EQ(onDisk.count(path), 1u);
        const std::string& content = onDisk[path];
        const uint64_t lines = static_cast<uint64_t>(std::count(content.begin(), content.end(), '\n'));
        EXPECT_EQ(file["size"].get<uint64_t>(), content.size());
        EXPECT_EQ(file["bytesWritten"].get<uint64_t>(), content.size());
        EXPECT_EQ(file["linesWritten"].get<uint64_t>(), lines);
        // Each file must end at a line boundary even though the disk filled up.
        EXPECT_TRUE(content.empty() || content.back() == '\n') << "ends in a partial line";
        diskLines += lines;
    }
    // The total must equal the lines summed over the files.
    EXPECT_EQ(summary["totals"]["linesWritten"].get<uint64_t>(), diskLines);
}

// -since and -until against messages picked from the fixture's own times.
TEST_F(ZarnExportTest, TimeWindowKeepsMessagesByTheirOwnTime) {
    // Two devices; message i of a Nugget File is stamped first + i seconds.
    // 12:00:00.123Z on 6 May 2020, and 11:59:58.500Z.
    const int64_t firstA = int64_t{Noon(2020, 5, 6)} * 1000 + 123;
    // 11:59:58.500Z, so device B's messages fall on half seconds and A's on .123.
    const int64_t firstB = int64_t{Noon(2020, 5, 6)} * 1000 - 1500;
    struct Message {
        int64_t timeMs;
        std::string text;
    };
    std::vector<Message> all;
    // Writes one device's archive and records each message's time and text in `all`, so the
    // expected set comes from the same data.
    auto device = [&](const std::string& address, int64_t first, const std::string& prefix) {
        test::NuggetSpec spec;
        spec.fileTime = Noon(2020, 5, 6);
        spec.firstTimeMs = static_cast<uint64_t>(first);
        spec.messages = test::Messages(prefix, 20);
        for (size_t i = 0; i < spec.messages.size(); ++i)
            all.push_back({first + static_cast<int64_t>(i) * 1000, spec.messages[i]});
        test::PutFile(data + "/Firewall/" + address + "/y2020/" + address + "_0001.dat",
                      test::MakeArchive({test::MakeNugget(spec)}));
    };
    device("10.0.0.1", firstA, "first device");
    device("10.0.0.2", firstB, "second device");
    // Noon in milliseconds, the base of the case bounds.
    const int64_t noon = int64_t{Noon(2020, 5, 6)} * 1000;
    struct Case {
        const char* name;
        Strings args;
        int64_t startMs, endMs;             // what the window means
        const char* since; const char* until;  // how it is reported
    };
    // -1 marks an open side of the window.
    const int64_t none = -1;
    // First case: [noon+3123, noon+7123) keeps A's messages 3 to 6 and B's at noon+3500 to
    // noon+6500, 8 in all; A's message 7 at exactly noon+7123 is out, because the end is
    // exclusive.
    const Case cases[] = {
        {"exact bounds: the start kept, the end not", {"--since", "2020-05-06T12:00:03.123Z", "--until", "2020-05-06T12:00:07.123Z"},
         noon + 3123, noon + 7123, "2020-05-06T12:00:03.123Z", "2020-05-06T12:00:07.123Z"},
        {"a millisecond later", {"--since=2020-05-06T12:00:03.124Z", "--until=2020-05-06T12:00:07.124Z"},
         noon + 3124, noon + 7124, "2020-05-06T12:00:03.124Z", "2020-05-06T12:00:07.124Z"},
        {"offsets", {"-since", "2020-05-06T14:00:01.5+02:00", "-until", "2020-05-06T08:00:05.500-0400"},
         noon + 1500, noon + 5500, "2020-05-06T12:00:01.500Z", "2020-05-06T12:00:05.500Z"},
        {"only a start", {"-since", "2020-05-06T12:00:15.123Z"}, noon + 15123, none, "2020-05-06T12:00:15.123Z", nullptr},
        {"only an end", {"-until", "2020-05-06T12:00Z"}, none, noon, nullptr, "2020-05-06T12:00:00.000Z"},
        // TZ is set below: local time is 5:30 ahead of UTC.
        {"local time", {"-since", "2020-05-06T17:30:02.500", "-until", "2020-05-06 17:30:04.123"}, noon + 2500,
         noon + 4123, "2020-05-06T12:00:02.500Z", "2020-05-06T12:00:04.123Z"},
        {"local dates", {"-since", "2020-05-06", "-until", "2020-05-07"}, noon - (12 * 3600 + 19800) * 1000,
         noon + (12 * 3600 - 19800) * 1000, "2020-05-05T18:30:00.000Z", "2020-05-06T18:30:00.000Z"},
    };
    // TZ "XST-05:30" puts local time 5 h 30 ahead of UTC (POSIX TZ signs are inverted): the local
    // date 2020-05-06 starts at 2020-05-05T18:30Z, noon − (43200 + 19800) s.
    const char* oldTz = std::getenv("TZ");
    // Saved so that TZ can be restored after the loop.
    std::string savedTz = oldTz != nullptr ? oldTz : "";
    ::setenv("TZ", "XST-05:30", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string caseOut = dir.Path(std::string("window-") + std::to_string(&c - cases));
        Strings args = {"-input", data, "-output", caseOut, "-simple", "-threads", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome o = Run(args);
        EXPECT_EQ(o.status, 0) << Describe(o);
        Strings expected;
        for (const Message& m : all) {
            // Start inclusive, end exclusive, as the tool reports "(UTC, end exclusive)".
            if ((c.startMs == none || m.timeMs >= c.startMs) && (c.endMs == none || m.timeMs < c.endMs))
                expected.push_back(m.text);
        }
        Strings kept;
        for (const std::string& line : SortedOutputLines(OutputTree(caseOut))) {
            size_t at = line.find(" first device ");
            if (at == std::string::npos) at = line.find(" second device ");
            ASSERT_NE(at, std::string::npos) << line;
            // Keeps the text from the device prefix on, dropping the date and source so that lines
            // compare with the fixture's texts.
            kept.push_back(line.substr(at + 1));
        }
        std::sort(expected.begin(), expected.end());
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, expected);
        // Outside the window: read, not kept.
        std::string log = ReadRunLog(caseOut);
        // 40 messages are read, 20 per device, whatever the window.
        EXPECT_NE(log.find(std::to_string(expected.size()) + " matching messages of 40 messages total"), std::string::npos);
        // The window applied, in UTC, at the start and in the settings block.
        std::string since = c.since == nullptr ? "" : std::string("  since=") + c.since + "\n";
        std::string until = c.until == nullptr ? "" : std::string("  until=") + c.until + "\n";
        std::string texts;
        for (const std::string& text : test::LogTexts(log)) texts += text + "\n";
        // The since and until lines, in UTC, follow the limit line of the settings block, and are
        // left out for an open side.
        EXPECT_NE(texts.find("  limit=FALSE\n" + since + until), std::string::npos) << log;
        // Standard error starts with the window, using "the first" or "the last" for an open side.
        EXPECT_EQ(o.err.rfind(std::string("Messages from ") + (c.since == nullptr ? "the first" : c.since) + " until " +
                                  (c.until == nullptr ? "the last" : c.until) + " (UTC, end exclusive)\n",
                              0),
                  0u)
            << o.err;
    }
    // Restores TZ, since setenv changed it for this process and for the tools it starts.
    if (oldTz != nullptr) {
        ::setenv("TZ", savedTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
}

TEST_F(ZarnExportTest, SummaryJsonAgreesWithTheRunLogAndTheFiles) {
    BuildSmallData();
    test::NuggetSpec bad;
    bad.messages = test::Messages("never", 1);
    bad.invalidHeader = true;
    test::NuggetSpec good;
    good.messages = test::Messages("kept", 3);
    // A second archive for the Linux device, holding a good Nugget File of 3 messages and a
    // damaged one.
    test::PutFile(data + "/Linux/192.168.1.20/y2020/192.168.1.20_0002.dat",
                  test::MakeArchive({test::MakeNugget(good), test::MakeNugget(bad)}));
    const std::string summaryPath = dir.Path("summary.json");
    // A longer summary of an earlier run is replaced whole.
    test::WriteFile(summaryPath, std::string(64 * 1024, '}'));
    // The summary file starts as 64 KiB of '}', so any byte left over from it would break the JSON
    // parse below.
    Outcome o = Run({"-input", "{data}", "-output", "{out}", "-regex", "a", "--summary-json", summaryPath, "-threads", "2"});
    EXPECT_EQ(o.status, 1) << Describe(o);
    nlohmann::json summary = nlohmann::json::parse(test::ReadFile(summaryPath));

    // Totals against the run log's summary line.
    Strings texts = test::LogTexts(ReadRunLog(out));
    ASSERT_GE(texts.size(), 2u);
    const std::string line = texts[texts.size() - 2];
    const auto& totals = summary["totals"];
    EXPECT_NE(line.find(" " + totals["messagesKept"].dump() + " matching messages of " + totals["messagesRead"].dump() +
                        " messages total"),
              std::string::npos)
        << line;
    // The 14 small messages plus the 3 of the good Nugget File; the damaged one adds none.
    EXPECT_EQ(totals["messagesRead"], 17);
    EXPECT_EQ(totals["devices"], 3);
    // 3 small archives plus the new one; 5 Nugget Files are the small data's 4 and the new good
    // one.
    EXPECT_EQ(totals["archives"], 4);
    EXPECT_EQ(totals["nuggetFiles"], 5);
    EXPECT_EQ(summary["runLog"], RunLogs(out).at(0));
    EXPECT_EQ(summary["errorsOccurred"], true);
    EXPECT_EQ(summary["exitStatus"], 1);
    EXPECT_EQ(summary["settings"]["regex"], "a");

    // Devices and archives add up to the totals.
    int64_t read = 0, kept = 0, errors = 0;
    for (const auto& d : summary["devices"]) {
        int64_t deviceRead = 0;
        for (const auto& a : d["archives"]) deviceRead += a["messagesRead"].get<int64_t>();
        EXPECT_EQ(d["messagesRead"], deviceRead);
        read += d["messagesRead"].get<int64_t>();
        kept += d["messagesKept"].get<int64_t>();
        errors += d["errors"].get<int64_t>();
    }
    EXPECT_EQ(totals["messagesRead"], read);
    EXPECT_EQ(totals["messagesKept"], kept);
    EXPECT_EQ(errors, 1);
    // The Linux device comes third, after the two Firewall devices.
    const auto& linuxDevice = summary["devices"][2];
    EXPECT_EQ(linuxDevice["path"], data + "/Linux/192.168.1.20");
    EXPECT_EQ(linuxDevice["errors"], 1);
    for (const auto& a : linuxDevice["archives"]) {
        bool damaged = a["path"] == data + "/Linux/192.168.1.20/y2020/192.168.1.20_0002.dat";
        EXPECT_EQ(a["errors"], damaged ? 1 : 0);
        // The damaged archive counts its good Nugget File's 3 messages; the older archive holds
        // delta's 2.
        EXPECT_EQ(a["messagesRead"], damaged ? 3 : 2);
        EXPECT_EQ(a["nuggetFiles"], 1);
        // bytes is the archive's size on disk.
        EXPECT_EQ(a["bytes"], fs::file_size(a["path"].get<std::string>()));
    }

    // Output files against the disk.
    auto tree = OutputTree(out);
    ASSERT_EQ(summary["outputFiles"].size(), tree.size());
    EXPECT_EQ(totals["outputFiles"], tree.size());
    uint64_t bytes = 0, lines = 0;
    for (const auto& f : summary["outputFiles"]) {
        // Summary paths are absolute; stripping the output folder and its slash gives the tree's
        // relative name.
        std::string name = f["path"].get<std::string>().substr(out.size() + 1);
        ASSERT_EQ(tree.count(name), 1u) << name;
        const std::string& content = tree.at(name);
        EXPECT_EQ(f["size"], content.size());
        EXPECT_EQ(f["bytesWritten"], content.size());
        EXPECT_EQ(f["linesWritten"], static_cast<uint64_t>(std::count(content.begin(), content.end(), '\n')));
        bytes += content.size();
        lines += static_cast<uint64_t>(std::count(content.begin(), content.end(), '\n'));
    }
    EXPECT_EQ(totals["bytesWritten"], bytes);
    EXPECT_EQ(totals["linesWritten"], lines);
    // Each kept message is one line, so messages kept equal lines written.
    EXPECT_EQ(totals["messagesKept"], lines);
}

// The summary counts the run's errors by kind and keeps the first error lines
// of the run log; the exit status follows the count.
TEST_F(ZarnExportTest, SummaryJsonCountsTheErrorsByKind) {
    const std::string device = "/Firewall/10.0.0.9/y2020/";
    // A stored archive with one byte changed in a message of its second Nugget
    // File: its lines are read whole, but its CRC-32 disagrees.
    auto crcMismatch = [&] {
        test::NuggetSpec spec;
        spec.messages = test::Messages("first", 2);
        std::string one = test::MakeNugget(spec);
        spec.messages = test::Messages("second", 2);
        // MakeArchive with false gives the archive the comment above calls stored, so the message
        // text appears in it as written and can be found.
        std::string archive = test::MakeArchive({one, test::MakeNugget(spec)}, false);
        size_t at = archive.find("second 1");
        ASSERT_NE(at, std::string::npos);
        // Changing 's' to 'S' keeps the length, so the lines still read whole, but the CRC-32 no
        // longer matches.
        archive[at] = 'S';
        test::PutFile(data + device + "10.0.0.9_0001.dat", archive);
    };
    // Archives whose names have no stem: each is an error of its own.
    auto badNames = [&](int count) {
        // Each one-byte file whose name has no stem counts as an archiveOpen error.
        for (int i = 0; i < count; ++i) test::PutFile(data + device + "unnamed" + std::to_string(i) + ".dat", "x");
    };
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::map<std::string, int> errors;  // by kind; the kinds not named count 0
        int status;
    };
    const Case cases[] = {
        {"no errors", [] {}, {}, 0},
        {"one CRC mismatch", crcMismatch, {{"crcMismatch", 1}}, 1},
        {"more errors than lines kept", [&] {
             crcMismatch();
             badNames(6);
         }, {{"crcMismatch", 1}, {"archiveOpen", 6}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from fresh data and output folders.
        fs::remove_all(data);
        fs::remove_all(out);
        BuildSmallData();
        c.damage();
        const std::string summaryPath = dir.Path("summary.json");
        Outcome o = Run({"-input", "{data}", "-output", "{out}", "-threads", "1", "--summary-json", summaryPath});
        EXPECT_EQ(o.status, c.status) << Describe(o);
        nlohmann::json summary = nlohmann::json::parse(test::ReadFile(summaryPath));

        int total = 0;
        // Every kind is listed, zero or not, so there are exactly kErrorKinds entries.
        ASSERT_EQ(summary["errorsByKind"].size(), static_cast<size_t>(kErrorKinds));
        for (const auto& [kind, count] : summary["errorsByKind"].items()) {
            auto expected = c.errors.find(kind);
            EXPECT_EQ(count, expected == c.errors.end() ? 0 : expected->second) << kind;
            // The total over the kinds must equal the error lines counted below.
            total += count.get<int>();
        }
        EXPECT_EQ(summary["totals"]["errorLines"], total);
        EXPECT_EQ(summary["errorsOccurred"], total > 0);
        EXPECT_EQ(summary["exitStatus"], o.status);

        // The first error lines of the run log, as the ending shows them.
        ASSERT_EQ(RunLogs(out).size(), 1u);
        Strings errorLines;
        for (const std::string& text : test::LogTexts(test::ReadFile(RunLogs(out)[0]))) {
            if (text.find("ERROR ") != std::string::npos) errorLines.push_back(text);
        }
        ASSERT_EQ(errorLines.size(), static_cast<size_t>(total));
        // firstErrors keeps at most the first 5 error lines, the same ones the ending lists.
        if (errorLines.size() > 5) errorLines.resize(5);
        EXPECT_EQ(summary["firstErrors"].get<Strings>(), errorLines);
        std::string shown;
        for (const std::string& line : errorLines) shown += "  " + line + "\n";
        if (total > 0) {
            EXPECT_NE(o.err.find("Errors (" + std::to_string(total) + " in the run log):\n" + shown), std::string::npos) << o.err;
        } else {
            // Without errors the ending has no Errors block.
            EXPECT_EQ(o.err.find("Errors ("), std::string::npos) << o.err;
        }
    }
}

TEST_F(ZarnExportTest, SummaryJsonIsNeverWrittenThroughALinkOrIntoAFifo) {
    BuildSmallData();
    const std::string target = dir.Path("target");
    test::WriteFile(target, "keep");
    // A link to an existing file, and a FIFO; neither may be written.
    ASSERT_EQ(::symlink(target.c_str(), dir.Path("link.json").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.Path("fifo.json").c_str(), 0600), 0);
    // Refused before the run rather than failing after it.
    for (const char* name : {"link.json", "fifo.json"}) {
        SCOPED_TRACE(name);
        Outcome o = Run({"-input", "{data}", "-output", "{out}", "-clean", "-quiet", "--summary-json", dir.Path(name)});
        EXPECT_EQ(o.status, 2) << Describe(o);
        EXPECT_NE(o.err.find("-summary-json needs a file in an existing folder (no link), not '" + dir.Path(name) + "'"),
                  std::string::npos)
            << o.err;
        // Refused before the run: -clean removed nothing and no run log appeared.
        EXPECT_TRUE(fs::is_empty(out));
    }
    // The link's target is untouched.
    EXPECT_EQ(test::ReadFile(target), "keep");
}

TEST_F(ZarnExportTest, ShardsTogetherExportEveryDeviceOnce) {
    for (int d = 1; d <= 12; ++d) {
        // Every third device is a Linux device: 4 Linux and 8 Firewall.
        std::string type = d % 3 == 0 ? "Linux" : "Firewall";
        std::string address = "10.1.0." + std::to_string(d);
        test::PutArchive(data + "/" + type + "/" + address + "/y2020", address + "_0001.dat",
                         test::Messages("device " + std::to_string(d), 3), "host" + std::to_string(d));
    }
    std::string wholeOut = dir.Path("whole");
    ASSERT_EQ(Run({"-input", "{data}", "-output", wholeOut, "-threads", "1"}).status, 0);
    const auto whole = OutputTree(wholeOut);
    // One output file per device.
    ASSERT_EQ(whole.size(), 12u);
    // With N = 7 the 12 devices cannot split evenly, so shards of different sizes are covered too.
    for (int n : {1, 3, 7}) {
        SCOPED_TRACE("N=" + std::to_string(n));
        std::map<std::string, std::string> joined;
        std::set<std::string> devicesSeen;
        for (int k = 0; k < n; ++k) {
            std::string shardOut = dir.Path("shard-" + std::to_string(n) + "-" + std::to_string(k));
            std::string summaryPath = shardOut + ".json";
            Outcome o = Run({"-input", "{data}", "-output", shardOut, "-threads", "1", "--shard",
                             std::to_string(k) + "/" + std::to_string(n), "--summary-json", summaryPath});
            EXPECT_EQ(o.status, 0) << Describe(o);
            const nlohmann::json summary = nlohmann::json::parse(test::ReadFile(summaryPath));
            for (const auto& d : summary["devices"]) {
                // A device path may come up in only one shard.
                EXPECT_TRUE(devicesSeen.insert(d["path"].get<std::string>()).second) << d["path"] << " in two shards";
            }
            for (const auto& [name, content] : OutputTree(shardOut)) {
                // An output file may come from only one shard.
                EXPECT_TRUE(joined.emplace(name, content).second) << name << " in two shards";
            }
            EXPECT_NE(ReadRunLog(shardOut).find(" shard=" + std::to_string(k) + "/" + std::to_string(n) + "\n"),
                      std::string::npos);
        }
        EXPECT_EQ(devicesSeen.size(), 12u);
        // The shards' files together must be exactly the whole run's files.
        EXPECT_EQ(joined, whole);
    }
}

// Compressed output: the same lines as uncompressed, read whole by zcat,
// zstdcat, Python's gzip module and Go's compress/gzip; appending adds
// members; the summary counts bytes on the disk; an incremental state keeps
// its compression.
TEST_F(ZarnExportTest, CompressedOutputHoldsTheSameLines) {
    BuildSmallData();
    // Go's reader, built here with a build cache of the test's own.
    const std::string dir = Expand({"{dir}"}).front();
    // The expanded {dir}, used inside shell commands.
    const std::string goReader = dir + "/go-gunzip";
    // GOCACHE points into the test's folder so that the build leaves no cache elsewhere;
    // ZARN_TEST_READERS_DIR holds gunzip.go.
    const std::string goBuild =
        "GOCACHE='" + dir + "/go-cache' go build -o '" + goReader + "' '" ZARN_TEST_READERS_DIR "/gunzip.go'";
    ASSERT_EQ(std::system(goBuild.c_str()), 0) << goBuild;
    // The plain tidebridge output of all four Nugget Files, which every compressed run must
    // decompress to.
    const std::map<std::string, std::string> plain = SmallOutput(Tidebridge, {"alpha", "beta", "gamma", "delta"});
    struct Case {
        const char* method;
        Compression compression;
        const char* level;
        const char* logLine;
    };
    const Case cases[] = {
        {"gzip", Compression::Gzip, nullptr, "compress=gzip level=6"},
        {"gzip", Compression::Gzip, "12", "compress=gzip level=12"},
        {"zstd", Compression::Zstd, nullptr, "compress=zstd level=3"},
        {"zstd", Compression::Zstd, "1", "compress=zstd level=1"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.level != nullptr ? c.level : "default"));
        const std::string output = "{dir}/c" + std::to_string(index++);
        Strings command = {"-input", "{data}", "-output", output, "-threads", "1", "-compress", c.method,
                           "--summary-json", output + ".json"};
        if (c.level != nullptr) command.insert(command.end(), {"-compress-level", c.level});
        Outcome first = Run(command);
        ASSERT_EQ(first.status, 0) << Describe(first);
        const std::string folder = Expand({output}).front();
        // Every file decompressed; run logs are removed before comparing.
        std::map<std::string, std::string> files = test::ReadTreeDecompressed(folder);
        std::erase_if(files, [](const auto& f) { return f.first.rfind(kRunLogPrefix, 0) == 0; });
        EXPECT_EQ(files, plain);
        for (const auto& [name, contents] : test::ReadTree(folder)) {
            if (name.rfind(kRunLogPrefix, 0) == 0) {
                EXPECT_NE(contents.find(c.logLine), std::string::npos) << contents;
            } else {
                // Every output file ends in the method's suffix.
                EXPECT_EQ(name.substr(name.rfind('.')), CompressionSuffix(c.compression)) << name;
            }
        }
        // bytesWritten: the bytes on the disk.
        auto summary = nlohmann::json::parse(test::ReadFile(folder + ".json"));
        uint64_t onDisk = 0;
        for (const auto& f : summary["outputFiles"]) {
            // Compressed output counts bytes as they are on disk, so bytesWritten equals the file
            // size.
            EXPECT_EQ(f["bytesWritten"], f["size"]);
            onDisk += f["size"].get<uint64_t>();
        }
        EXPECT_EQ(summary["totals"]["bytesWritten"], onDisk);
        EXPECT_EQ(summary["settings"]["compression"]["method"], c.method);

        // Appending continues each file with new members: every line twice.
        command.push_back("-append");
        // -append adds new members after the existing ones, so each file decompresses to its lines
        // twice.
        Outcome again = Run(command);
        ASSERT_EQ(again.status, 0) << Describe(again);
        files = test::ReadTreeDecompressed(folder);
        std::erase_if(files, [](const auto& f) { return f.first.rfind(kRunLogPrefix, 0) == 0; });
        std::map<std::string, std::string> twice;
        for (const auto& [name, contents] : plain) twice[name] = contents + contents;
        EXPECT_EQ(files, twice);
        if (c.compression == Compression::Gzip) {
            // Two further gzip readers must also read both members; each writes to `copy` for the
            // comparison.
            const std::string readers[] = {
                "python3 -c 'import gzip, sys; sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())'",
                goReader,
            };
            const std::string copy = folder + ".copy";
            for (const auto& [name, contents] : twice) {
                // A gzip file has ".gz" after the plain name.
                const std::string path = folder + "/" + name + ".gz";
                for (const std::string& reader : readers) {
                    ASSERT_EQ(std::system((reader + " '" + path + "' > '" + copy + "'").c_str()), 0) << reader;
                    EXPECT_EQ(test::ReadFile(copy), contents) << reader << ' ' << name;
                }
            }
        }
    }

    // The state of an incremental run holds its compression.
    const Strings incremental = {"-input", "{data}", "-output", "{dir}/inc", "-incremental", "-compress", "zstd"};
    Outcome made = Run(incremental);
    ASSERT_EQ(made.status, 0) << Describe(made);
    Outcome plainRun = Run({"-input", "{data}", "-output", "{dir}/inc", "-incremental"});
    // A state made with zstd refuses a run without compression.
    EXPECT_EQ(plainRun.status, 2) << Describe(plainRun);
    EXPECT_NE(plainRun.err.find("it was made with compression=zstd, this run has compression=(none)"), std::string::npos)
        << plainRun.err;
    Outcome otherLevel = Run({"-input", "{data}", "-output", "{dir}/inc", "-incremental", "-compress", "zstd",
                              "-compress-level", "9"});
    // The level is not part of the state: zstd at another level continues it.
    EXPECT_EQ(otherLevel.status, 0) << Describe(otherLevel);
    Outcome uncompressed = Run({"-input", "{data}", "-output", "{dir}/inc2", "-incremental"});
    ASSERT_EQ(uncompressed.status, 0) << Describe(uncompressed);
    Outcome nowCompressed = Run({"-input", "{data}", "-output", "{dir}/inc2", "-incremental", "-compress", "gzip"});
    // A plain state refuses gzip in the same way.
    EXPECT_EQ(nowCompressed.status, 2) << Describe(nowCompressed);
    EXPECT_NE(nowCompressed.err.find("it was made with compression=(none), this run has compression=gzip"),
              std::string::npos)
        << nowCompressed.err;
    Outcome stillPlain = Run({"-input", "{data}", "-output", "{dir}/inc2", "-incremental"});
    // Without -compress the plain state continues.
    EXPECT_EQ(stillPlain.status, 0) << Describe(stillPlain);
}

}  // namespace
}  // namespace zarn

// The program where nobody can use its window: displays that take no
// connection end it with one line and status 2 (never Qt's abort and a core
// file), and "-export -exit" without a screen never waits for an entry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include "support/tempdir.h"
#include "uitestsupport.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool finished = false;
    bool crashed = false;
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the program in `workDir` with `environment` changed by `set` (an
// empty value removes the variable).
// A session's runtime folder is `workDir` unless `set` names another.
Outcome RunProgram(const QStringList& arguments, const std::vector<std::pair<QString, QString>>& set,
                   const std::string& workDir, int timeoutMs = 60000) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) environment.remove(name);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(workDir));
    for (const auto& [name, value] : set) {
        if (value.isEmpty()) {
            environment.remove(name);
        } else {
            environment.insert(name, value);
        }
    }
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(QString::fromStdString(workDir));
    process.start(QStringLiteral(ZARN_GUI_EXECUTABLE), arguments);
    Outcome outcome;
    outcome.finished = process.waitForFinished(timeoutMs);
    if (!outcome.finished) {
        process.kill();
        process.waitForFinished();
    }
    outcome.crashed = process.exitStatus() != QProcess::NormalExit;
    outcome.exitCode = outcome.crashed ? -1 : process.exitCode();
    outcome.out = process.readAllStandardOutput().toStdString();
    outcome.err = process.readAllStandardError().toStdString();
    return outcome;
}

// Exit 2, nothing on standard output, exactly one line on standard error
// holding every one of `texts`, and no core file where it ran.
void ExpectOneLineRefusal(const Outcome& o, const std::string& workDir, const std::vector<std::string>& texts) {
    ASSERT_TRUE(o.finished) << "did not end by itself";
    EXPECT_FALSE(o.crashed) << o.err;
    EXPECT_EQ(o.exitCode, 2) << o.err;
    EXPECT_EQ(o.out, "");
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    EXPECT_EQ(o.err.find("Reinstalling"), std::string::npos) << o.err;
    for (const std::string& text : texts) EXPECT_NE(o.err.find(text), std::string::npos) << text << " in " << o.err;
    for (const auto& entry : fs::directory_iterator(workDir)) {
        EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
    }
}

const std::vector<std::string> kDisplayHints = {"no display", "zarn-export", "QT_QPA_PLATFORM=offscreen",
                                                "-export -exit"};

std::vector<std::string> With(std::vector<std::string> texts, const std::vector<std::string>& more) {
    texts.insert(texts.end(), more.begin(), more.end());
    return texts;
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::AddDevice(Data(), "Linux/10.0.0.3", 3);
        test::AddFolder(dir_.path(), "out");
        test::AddFolder(dir_.path(), "work");
        fs::permissions(Work(), fs::perms::owner_all);  // as a runtime folder must be
    }
    std::string Data() const { return dir_.Path("data"); }
    std::string Out() const { return dir_.Path("out"); }
    std::string Work() const { return dir_.Path("work"); }
    QStringList ExportArguments(const std::string& out) const {
        return {"-input", QString::fromStdString(Data()), "-output", QString::fromStdString(out), "-threads", "1",
                "-export", "-exit"};
    }

    test::TempDir dir_;
};

TEST_F(DisplayTest, DisplaysThatTakeNoConnectionEndWithOneLine) {
    // A remote display name, as a stale "ssh -X" leaves it, whose port no
    // server listens on: held for a moment to be sure it is free, then let go.
    int number = 0;
    for (int candidate = 4100; candidate < 4200 && number == 0; ++candidate) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(6000 + candidate));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) number = candidate;
        if (fd >= 0) ::close(fd);
    }
    ASSERT_NE(number, 0);
    struct DisplayCase {
        const char* name;
        std::vector<std::pair<QString, QString>> environment;
        std::vector<std::string> texts;
    };
    const QString dead = QStringLiteral("localhost:%1.0").arg(number);
    const std::vector<DisplayCase> cases = {
        {"dead remote display", {{"DISPLAY", dead}}, {"X display \"" + dead.toStdString() + "\" takes no connection: no X server answers there"}},
        {"dead remote display asked for by name", {{"DISPLAY", dead}, {"QT_QPA_PLATFORM", "xcb"}}, {"takes no connection"}},
        {"no display at all", {}, {"DISPLAY and WAYLAND_DISPLAY are unset"}},
        {"no compositor", {{"WAYLAND_DISPLAY", "zarn-no-such-compositor"}},
         {"Wayland display \"zarn-no-such-compositor\" takes no connection"}},
        // A plugin Qt cannot start is caught as it gives up.
        {"platform plugin that does not exist", {{"QT_QPA_PLATFORM", "zarn-no-such-platform"}},
         {"the window system did not start", "zarn-no-such-platform"}},
    };
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = RunProgram(ExportArguments(Out()), c.environment, Work());
        ExpectOneLineRefusal(o, Work(), With(kDisplayHints, c.texts));
    }
    EXPECT_TRUE(fs::is_empty(Out())) << "nothing was exported";
}

// An X server of its own, on a free display number, that asks for a cookie.
class XvfbServer {
public:
    explicit XvfbServer(const std::string& folder) : cookies_(folder + "/cookies") {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString xauth = QStandardPaths::findExecutable(QStringLiteral("xauth"));
        if (xvfb.isEmpty() || xauth.isEmpty()) return;
        for (int n = 4300; n < 4400 && number_ == 0; ++n) {
            if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) && !fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                number_ = n;
        }
        if (number_ == 0) return;
        QProcess add;
        add.start(xauth, {"-f", QString::fromStdString(cookies_), "add", Display(), ".",
                          QStringLiteral("0123456789abcdef0123456789abcdef")});
        if (!add.waitForFinished(10000) || add.exitCode() != 0) return;
        server_.start(xvfb, {Display(), "-auth", QString::fromStdString(cookies_), "-nolisten", "tcp", "-screen", "0",
                             "1280x1024x24"});
        if (!server_.waitForStarted(10000)) return;
        for (int i = 0; i < 200 && !fs::exists(Socket()); ++i) QThread::msleep(50);
        ready_ = fs::exists(Socket());
    }
    ~XvfbServer() {
        if (server_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(server_.processId()), SIGTERM);
        if (!server_.waitForFinished(10000)) server_.kill();
    }
    bool ready() const { return ready_; }
    QString Display() const { return QStringLiteral(":%1").arg(number_); }
    QString Cookies() const { return QString::fromStdString(cookies_); }

private:
    std::string Socket() const { return "/tmp/.X11-unix/X" + std::to_string(number_); }

    std::string cookies_;
    int number_ = 0;
    QProcess server_;
    bool ready_ = false;
};

TEST_F(DisplayTest, XServerThatRefusesTheAuthorisationEndsWithOneLine) {
    XvfbServer server(dir_.path());
    if (!server.ready()) GTEST_SKIP() << "Xvfb and xauth are needed (scripts/install-deps)";
    const std::string wrong = dir_.Path("wrong-cookies");
    test::WriteFile(wrong, "");
    for (const QString& authority : {QString::fromStdString(wrong), QString::fromStdString(dir_.Path("missing"))}) {
        SCOPED_TRACE(authority.toStdString());
        Outcome o = RunProgram(ExportArguments(Out()), {{"DISPLAY", server.Display()}, {"XAUTHORITY", authority}}, Work());
        ExpectOneLineRefusal(o, Work(), With(kDisplayHints, {"X display \"" + server.Display().toStdString() +
                                                                 "\" takes no connection: the server refused it: "
                                                                 "Authorization required"}));
    }
    EXPECT_TRUE(fs::is_empty(Out()));

    // With the right cookie the same server shows the window, which exports
    // and ends. On a real display Qt reaches D-Bus, whose library keeps a
    // buffer to the end: the leak checker of the sanitizer build is left out
    // of this one run.
    Outcome o = RunProgram(ExportArguments(Out()),
                           {{"DISPLAY", server.Display()},
                            {"XAUTHORITY", server.Cookies()},
                            {"ASAN_OPTIONS", "detect_leaks=0"}},
                           Work(), 120000);
    ASSERT_TRUE(o.finished);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(test::AllLines(Out() + "/output-tidebridge").size(), 3u);
}

TEST_F(DisplayTest, ExportAndExitWithoutAScreenNeverWaits) {
    test::AddFolder(dir_.path(), "blocked");
    test::WriteFile(dir_.Path("blocked") + "/output-tidebridge", "a file where the format's folder goes");
    const std::string missing = dir_.Path("missing");
    struct RefusalCase {
        const char* name;
        QStringList arguments;
        std::string reason;
    };
    const QString data = QString::fromStdString(Data());
    const std::vector<RefusalCase> cases = {
        {"output folder missing", ExportArguments(missing),
         "Output folder " + missing + " does not exist: nothing exported"},
        {"no output folder", {"-input", data, "-export", "-exit"}, "No output folder selected"},
        {"data folder invalid",
         {"-input", QString::fromStdString(Out()), "-output", QString::fromStdString(Out()), "-export", "-exit"},
         "Invalid ZARN Directory Selection: " + Out()},
        {"expression invalid",
         {"-input", data, "-output", QString::fromStdString(Out()), "-regex", "(open", "-export", "-exit"},
         "Invalid Regex: (open, Exception: missing closing parenthesis at offset 5"},
        {"run refused", ExportArguments(dir_.Path("blocked")),
         "Output folder " + dir_.Path("blocked") + "/output-tidebridge is not a folder: nothing exported"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A generous bound: a refusal that waits for a person never ends.
        Outcome o = RunProgram(c.arguments, {{"QT_QPA_PLATFORM", "offscreen"}}, Work(), 30000);
        ExpectOneLineRefusal(o, Work(), {"ZARNExportUtility: -export -exit refused: " + c.reason});
    }
    EXPECT_TRUE(fs::is_empty(Out()));
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace zarn

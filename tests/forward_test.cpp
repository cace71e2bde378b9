// Forwarding to a syslog receiver, against a small TCP receiver in the test:
// the URL forms, the bytes of each framing, lines sent again after a break
// (and only those not recorded), giving up, and the message id. The real
// receivers, TLS and the refusals are in tests/receivers/run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/exportstate.h"
#include "output/forwarddestination.h"
#include "output/lineformat.h"
#include "support/datafolder.h"
#include "support/manualclock.h"
#include "support/runtool.h"
#include "support/tempdir.h"

namespace zarn {
namespace {

// Each case gives a URL and, when it is accepted, the host, port and TLS flag it must yield. A tls
// URL without a port takes 6514, while tcp needs one. IPv6 hosts are only accepted in brackets.
TEST(ForwardUrl, FormsAndRefusals) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        uint16_t port;
        bool tls;
    };
    // Refused forms include port 0 and 65536, a port with a non-digit, a path, user info, an
    // unclosed bracket and a second port.
    const Case cases[] = {
        {"tcp://collector.example:514", true, "collector.example", 514, false},
        {"tls://collector.example", true, "collector.example", 6514, true},
        {"tls://10.0.0.5:7000", true, "10.0.0.5", 7000, true},
        {"tls://[::1]:6515", true, "::1", 6515, true},
        {"tls://[::1]", true, "::1", 6514, true},
        {"tcp://collector.example", false, "", 0, false},  // a port is needed without TLS
        {"udp://collector.example:514", false, "", 0, false},
        {"collector.example:514", false, "", 0, false},
        {"tcp://:514", false, "", 0, false},
        {"tcp://h:0", false, "", 0, false},
        {"tcp://h:65536", false, "", 0, false},
        {"tcp://h:51a", false, "", 0, false},
        {"tcp://h/path:514", false, "", 0, false},
        {"tls://[::1", false, "", 0, false},
        {"tls://user@h", false, "", 0, false},
        {"tls://::1", false, "", 0, false},  // IPv6 only in brackets
        {"tcp://::1:514", false, "", 0, false},
        {"tcp://localhost:514:515", false, "", 0, false},  // one port
        {"tls://[::1]:6514:1", false, "", 0, false},
    };
    // A fresh NetSettings for each case, so fields set by an earlier parse cannot satisfy a later
    // case.
    for (const Case& c : cases) {
        NetSettings net;
        std::string error;
        EXPECT_EQ(ParseForwardUrl(c.url, net, error), c.ok) << c.url << ": " << error;
        // For a refusal only the presence of an error text is checked; the host, port and TLS
        // fields are not compared.
        if (!c.ok) {
            EXPECT_FALSE(error.empty()) << c.url;
            continue;
        }
        EXPECT_EQ(net.host, c.host) << c.url;
        EXPECT_EQ(net.port, c.port) << c.url;
        EXPECT_EQ(net.tls, c.tls) << c.url;
    }
}

// Accepts connections on 127.0.0.1 and keeps what each one received.
class TestReceiver {
public:
    // The address is zero-initialized, so sin_port is 0 and the kernel picks a free loopback port;
    // getsockname reads the chosen port back after bind.
    TestReceiver() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // The thread starts last, after listener_ and port_ are set, because Serve polls listener_
        // from its first turn.
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve checks stop_ at the top of each turn and its poll waits at most 5 ms, so the join
    // returns within about one turn; descriptors are closed only after the thread has ended.
    ~TestReceiver() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
        for (int fd : open_) ::close(fd);
    }
    uint16_t port() const { return port_; }

    // What connection `index` received so far.
    std::string Received(size_t index) {
        std::lock_guard<std::mutex> lock(mutex_);
        // An index past the accepted connections yields an empty string, so callers may poll
        // before the connection has arrived.
        return index < received_.size() ? received_[index] : std::string();
    }
    size_t Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    // Closes every connection accepted so far (the receiver restarting).
    void CloseConnections() {
        // Serve clears the flag once it has closed the descriptors, so on return they are all
        // closed. received_ is kept, so the next accepted connection gets the next index (1 after
        // the first close, 2 after the second).
        closeRequested_ = true;
        while (closeRequested_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // What connection `index` received once it holds `bytes` bytes (or after 2 s).
    std::string ReceivedOnce(size_t index, size_t bytes) {
        // If the wait times out, whatever arrived is still returned, so a failing comparison shows
        // the partial bytes.
        WaitFor(index, bytes);
        return Received(index);
    }
    // Waits until connection `index` has received `bytes` bytes.
    bool WaitFor(size_t index, size_t bytes) {
        // 2000 checks with a 1 ms sleep each give at least about 2 s before giving up.
        for (int i = 0; i < 2000; ++i) {
            if (Received(index).size() >= bytes) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

private:
    // indexes runs parallel to open_ and maps each open descriptor to its slot in received_;
    // fds[i] for i >= 1 is open_[i - 1].
    void Serve() {
        std::vector<size_t> indexes;
        while (!stop_) {
            // Closing happens on this thread between polls, so fds never holds a descriptor closed
            // underneath it. indexes is cleared together with open_ to stay parallel, while
            // received_ keeps earlier texts readable.
            if (closeRequested_) {
                for (int fd : open_) ::close(fd);
                open_.clear();
                indexes.clear();
                closeRequested_ = false;
            }
            // The listener is always fds[0]; the set is rebuilt each turn because open_ may have
            // grown or been emptied.
            std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
            for (int fd : open_) fds.push_back({fd, POLLIN, 0});
            // The 5 ms timeout lets stop_ and closeRequested_ be seen even when no traffic
            // arrives; a timeout or poll error skips to the next turn.
            if (::poll(fds.data(), fds.size(), 5) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                int fd = ::accept(listener_, nullptr, nullptr);
                if (fd >= 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    open_.push_back(fd);
                    // A new connection's slot is the current count of received_: 0 for the first,
                    // 1 for the first accepted after a close.
                    indexes.push_back(received_.size());
                    received_.emplace_back();
                }
            }
            // A descriptor accepted in this turn is not in fds yet; its data is read from the next
            // turn on.
            for (size_t i = 1; i < fds.size(); ++i) {
                // POLLHUP is included so a closed peer is still read; recv then returns 0 and
                // nothing is appended.
                if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
                char buffer[65536];
                ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (got > 0) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_[indexes[i - 1]].append(buffer, static_cast<size_t>(got));
                }
            }
        }
    }

    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeRequested_{false};
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::string> received_;
};

// Keeps every error and note text in order; stopped is set by DestinationStopsRun and is also what
// RunStopping reports.
class RecordingEvents : public DestinationEvents {
public:
    void DestinationError(const char* text) override { errors.emplace_back(text); }
    void DestinationNote(const char* text) override { notes.emplace_back(text); }
    void DestinationStopsRun() override { stopped = true; }
    bool RunStopping() const override { return stopped; }
    std::vector<std::string> errors;
    std::vector<std::string> notes;
    bool stopped = false;
};

class ForwardDestinationTest : public ::testing::Test {
protected:
    // SIGPIPE is ignored so that sending on a socket the receiver has closed fails with an error
    // instead of ending the test process.
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        // The receiver's address is given both as the URL and as parsed net settings. Pauses of 1
        // to 4 ms and 3 retries keep failing cases short.
        settings.url = "tcp://127.0.0.1:" + std::to_string(receiver.port());
        settings.net.host = "127.0.0.1";
        settings.net.port = receiver.port();
        settings.net.timeoutMs = 2000;
        settings.firstPauseMs = 1;
        settings.maxPauseMs = 4;
        settings.retries = 3;
    }
    // The line goes as pointer and length, so an embedded line feed reaches the destination
    // intact.
    bool Write(ForwardDestination& d, const std::string& line) { return d.WriteLine(line.data(), line.size()); }

    TestReceiver receiver;
    ForwardSettings settings;
    RecordingEvents events;
    OutputSizes sizes;
};

TEST_F(ForwardDestinationTest, FramingsOnTheWire) {
    // Octet counting carries any byte; line-feed framing refuses a message
    // holding a line feed (an error line) rather than break the frame.
    struct Case {
        Framing framing;
        const char* expected;
        size_t errors;
    };
    // Octet counting prefixes each message with its byte count and a space: "two\nline" is 8
    // bytes, giving "8 two\nline". Line-feed framing ends each message with "\n" and leaves out
    // "two\nline", reporting one error.
    const Case cases[] = {
        {Framing::OctetCounting, "5 hello8 two\nline3 end", 0},
        {Framing::LineFeed, "hello\nend\n", 1},
    };
    // Each case builds a new destination and so a new connection: index 0 for the first case, 1
    // for the second.
    size_t connection = 0;
    for (const Case& c : cases) {
        settings.framing = c.framing;
        // Events are kept per case so one case's error count does not carry into the next.
        RecordingEvents caseEvents;
        {
            ForwardDestination d(settings, caseEvents, true);
            d.BeginArchive("/data/a_1.dat", "a");
            ASSERT_TRUE(d.Open("h", "app", sizes));
            d.BeginNuggetFile();
            EXPECT_TRUE(Write(d, "hello"));
            EXPECT_TRUE(Write(d, "two\nline"));
            EXPECT_TRUE(Write(d, "end"));
            EXPECT_TRUE(d.Commit(sizes));
            // Waits for the full expected length before Committed and Close, so the bytes compared
            // are those sent by the Commit.
            EXPECT_EQ(receiver.ReceivedOnce(connection, std::string(c.expected).size()), c.expected);
            d.Committed();
            d.Close();
        }
        EXPECT_EQ(caseEvents.errors.size(), c.errors);
        EXPECT_FALSE(caseEvents.stopped);
        ++connection;
    }
}

TEST_F(ForwardDestinationTest, ABrokenConnectionSendsAgainWhatIsNotRecorded) {
    ForwardDestination d(settings, events, true);
    d.BeginArchive("/data/a_1.dat", "a");
    ASSERT_TRUE(d.Open("h", "app", sizes));
    d.BeginNuggetFile();
    Write(d, "one");
    ASSERT_TRUE(d.Commit(sizes));
    // The first Committed records the first Commit, so only "one" counts as recorded.
    d.Committed();  // "one" is recorded
    d.BeginNuggetFile();
    Write(d, "two");
    ASSERT_TRUE(d.Commit(sizes));  // acknowledged, not recorded yet
    d.BeginNuggetFile();
    Write(d, "three");
    // The generation is read before the break; reconnecting must change it.
    const uint64_t generation = d.Generation();
    // Waits until connection 0 holds "3 one3 two" (10 bytes), so the break comes after both
    // committed lines arrived.
    ASSERT_TRUE(receiver.WaitFor(0, std::string("3 one3 two").size()));
    receiver.CloseConnections();

    // The next commit finds the connection gone, connects again and sends
    // every line not recorded, in order.
    ASSERT_TRUE(d.Commit(sizes));
    // The new connection (index 1) gets "two" and "three" but not the recorded "one": "3 two5
    // three" is 12 bytes.
    EXPECT_EQ(receiver.ReceivedOnce(1, std::string("3 two5 three").size()), "3 two5 three");
    EXPECT_NE(d.Generation(), generation);
    EXPECT_FALSE(events.stopped);
    ASSERT_FALSE(events.errors.empty());
    EXPECT_NE(events.errors.front().find("connecting again"), std::string::npos) << events.errors.front();
    ASSERT_FALSE(events.notes.empty());
    // The note counts the two unrecorded Nugget Files, the ones holding "two" and "three".
    EXPECT_NE(events.notes.front().find("2 Nugget Files not recorded yet"), std::string::npos) << events.notes.front();

    // Recording both commits lets their lines go: a later break sends only what follows.
    d.Committed();
    d.Committed();
    d.BeginNuggetFile();
    Write(d, "four");
    // The break comes before the Commit, so connection 2 must receive only "4 four", 6 bytes.
    receiver.CloseConnections();
    ASSERT_TRUE(d.Commit(sizes));
    EXPECT_EQ(receiver.ReceivedOnce(2, std::string("4 four").size()), "4 four");
}

// CutBackNuggetFile drops the lines of the current Nugget File ("damaged"), while the earlier
// "kept" still goes out with the Commit.
TEST_F(ForwardDestinationTest, CutBackDropsOnlyWhatWasNotSent) {
    ForwardDestination d(settings, events, true);
    d.BeginArchive("/data/a_1.dat", "a");
    ASSERT_TRUE(d.Open("h", "app", sizes));
    d.BeginNuggetFile();
    Write(d, "kept");
    d.BeginNuggetFile();
    Write(d, "damaged");
    d.CutBackNuggetFile();
    ASSERT_TRUE(d.Commit(sizes));
    EXPECT_EQ(receiver.ReceivedOnce(0, std::string("4 kept").size()), "4 kept");
}

TEST_F(ForwardDestinationTest, NoReceiverStopsTheRunAfterTheRetries) {
    // Port 1 on loopback is taken to have no listener, so every connection attempt fails.
    settings.net.port = 1;  // nothing listens there
    settings.url = "tcp://127.0.0.1:1";
    ForwardDestination d(settings, events, true);
    d.BeginArchive("/data/a_1.dat", "a");
    EXPECT_FALSE(d.Open("h", "app", sizes));
    EXPECT_TRUE(events.stopped);
    // One error per attempt: 3 retries plus the first try give 4, the last saying the run stops.
    ASSERT_EQ(events.errors.size(), static_cast<size_t>(settings.retries) + 1);
    EXPECT_NE(events.errors.back().find("the run stops"), std::string::npos) << events.errors.back();
    // Once given up, nothing more is tried.
    EXPECT_FALSE(Write(d, "late"));
    EXPECT_FALSE(d.Commit(sizes));
    EXPECT_EQ(events.errors.size(), static_cast<size_t>(settings.retries) + 1);
}

// The pauses between attempts are waited on the destination's clock: each
// twice the one before, up to the longest; a run that stops during one ends
// it at the next look, 50 ms at most later.
TEST_F(ForwardDestinationTest, PausesBetweenAttemptsAreWaitedOnItsClock) {
    using std::chrono::milliseconds;
    settings.net.port = 1;  // nothing listens there
    settings.url = "tcp://127.0.0.1:1";
    settings.retries = 6;
    settings.firstPauseMs = 250;
    settings.maxPauseMs = 4000;

    // The run stops once the clock reaches `stopAt`.
    class StoppingAt final : public RecordingEvents {
    public:
        // The clock is held by reference, so RunStopping turns true as soon as the destination's
        // own pauses advance it to stopAt.
        StoppingAt(const test::ManualClock& clock, milliseconds stopAt) : clock_(clock), stopAt_(stopAt) {}
        bool RunStopping() const override { return stopped || clock_.Elapsed() >= stopAt_; }

    private:
        const test::ManualClock& clock_;
        milliseconds stopAt_;
    };
    struct Case {
        const char* name;
        milliseconds stopAt;
        milliseconds waited;
        size_t errors;
        const char* lastError;
    };
    // With 6 retries there are 7 attempts and 6 pauses, doubling from 250 and capped at 4000:
    // 250+500+1000+2000+4000+4000 = 11750 ms. In the second case the third pause starts at 750 ms
    // and stopping begins at 870 ms; it is seen at the next 50 ms look, at 900 ms. Three failed
    // attempts plus the stopping error give 4 errors.
    const Case cases[] = {
        {"every attempt fails", std::chrono::hours(1), milliseconds(250 + 500 + 1000 + 2000 + 4000 + 4000), 7,
         "(7 attempts)"},
        {"the run stops 120 ms into the third pause", milliseconds(250 + 500 + 120), milliseconds(250 + 500 + 150), 4,
         "(the run is stopping)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ManualClock clock;
        StoppingAt stopping(clock, c.stopAt);
        // The extra clock argument makes the destination wait on the manual clock, so Elapsed
        // reports exactly the pauses it took.
        ForwardDestination d(settings, stopping, true, clock);
        d.BeginArchive("/data/a_1.dat", "a");
        EXPECT_FALSE(d.Open("h", "app", sizes));
        EXPECT_TRUE(stopping.stopped);
        EXPECT_EQ(clock.Elapsed(), c.waited);
        ASSERT_EQ(stopping.errors.size(), c.errors);
        EXPECT_NE(stopping.errors.back().find(c.lastError), std::string::npos) << stopping.errors.back();
    }
}

// The message id source is a path, an offset of 4096 and record 7, giving lc.mid "path:4096:7".
// The quote, closing bracket and backslash in the path are each escaped with a backslash inside
// the parameter value. The millisecond time is written as a UTC timestamp with milliseconds.
TEST(ForwardMessageId, AStructuredDataParameterOfRfc5424LinesOnly) {
    LineFormatter formatter;
    char buffer[kMessageBufferSize];
    formatter.SetSource(Syslog5424, "fw01", "collector7", "10.1.2.3");
    formatter.SetMessageIdSource("Firewall/odd\"]\\name/10.1.2.3_0001.dat", 4096);
    formatter.SetRecordNumber(7);
    const std::string text = "link down";
    size_t length = formatter.FormatSourceLine(buffer, 1588769753123, 13, text.data(), text.size());
    EXPECT_EQ(std::string(buffer, length),
              "<13>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
              "lc.ctime=\"1588769753123\" lc.mid=\"Firewall/odd\\\"\\]\\\\name/10.1.2.3_0001.dat:4096:7\"] link down");

    // An empty source with offset 0 removes the lc.mid parameter; lc.cid and lc.ctime stay.
    formatter.SetMessageIdSource("", 0);
    length = formatter.FormatSourceLine(buffer, 1588769753123, 13, text.data(), text.size());
    EXPECT_EQ(std::string(buffer, length),
              "<13>1 2020-05-06T12:55:53.123Z 10.1.2.3 fw01 - - [lc@36807 lc.cid=\"collector7\" "
              "lc.ctime=\"1588769753123\"] link down");
}

// A state is made with one settings list and then checked against another. A different destination
// counts as a mismatch, and so does a destination on one side only.
TEST(ForwardState, ADestinationIsASettingOfItsOwn) {
    test::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {{"format", "5424SYSLOG"}};
    std::vector<std::pair<std::string, std::string>> forwarded = files;
    forwarded.emplace_back("destination", "tcp://127.0.0.1:514 framing=octet ids=FALSE");
    std::vector<std::pair<std::string, std::string>> elsewhere = files;
    elsewhere.emplace_back("destination", "tcp://10.0.0.9:514 framing=octet ids=FALSE");

    struct Case {
        const std::vector<std::pair<std::string, std::string>>* made;
        const std::vector<std::pair<std::string, std::string>>* run;
        bool accepted;
    };
    const Case cases[] = {
        {&forwarded, &forwarded, true},
        {&forwarded, &elsewhere, false},
        {&forwarded, &files, false},  // the files of a run into a forwarding state
        {&files, &forwarded, false},
        {&files, &files, true},       // states without a destination stay valid
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string error;
        // Each case opens its own state file, so the first CheckSettings meets a fresh state and
        // must accept the settings it is made with.
        auto state = ExportState::Open(FileSystem::Native(), dir.Path("state" + std::to_string(n++) + ".sqlite"), nullptr, error);
        ASSERT_TRUE(state) << error;
        ASSERT_TRUE(state->CheckSettings(*c.made, error)) << error;
        // The error is cleared so that only the second check's text is searched for "destination".
        error.clear();
        EXPECT_EQ(state->CheckSettings(*c.run, error), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_NE(error.find("destination"), std::string::npos) << error;
        }
    }
}

// A line that line-feed framing cannot carry leaves its Nugget File
// unrecorded: every run tries it again (and says so) instead of counting it
// as sent.
TEST(ForwardIncremental, ANuggetFileWithARefusedLineIsNotRecorded) {
    test::TempDir dir;
    TestReceiver receiver;
    // Every line of an archive names it: a line feed in its name is in each.
    std::vector<std::string> nuggets;
    // Both archives hold the same three Nugget Files of three messages each.
    for (int i = 0; i < 3; ++i) {
        test::NuggetSpec spec;
        spec.messages = test::Messages("message", 3);
        nuggets.push_back(test::MakeNugget(spec));
    }
    test::PutFile(dir.Path("data/Firewall/10.0.0.1/y2020/10.0.0.1_0001.dat"), test::MakeArchive(nuggets));
    // The second archive's path holds a line feed, so each of its lines does too, and line-feed
    // framing refuses them.
    test::PutFile(dir.Path("data/Firewall/10.0.0.1/y2020/10.0\n.0.1_0002.dat"), test::MakeArchive(nuggets));
    test::MakeFolders(dir.Path("logs"));
    const std::vector<std::string> args = {
        "-input", dir.Path("data"), "-forward", "tcp://127.0.0.1:" + std::to_string(receiver.port()), "-framing", "lf",
        "-incremental", "-state", dir.Path("state.sqlite"), "-log", dir.Path("logs"), "-quiet"};
    // Both runs must fail and report the refusal; the second one failing too shows the first left
    // the refused Nugget File unrecorded.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const test::ToolOutcome o = test::RunTool(dir, args);
        EXPECT_EQ(o.status, 1) << test::Describe(o);
        EXPECT_NE(o.err.find("holds a line feed"), std::string::npos) << test::Describe(o);
    }
}

}  // namespace
}  // namespace zarn

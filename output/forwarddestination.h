// Kept lines sent to a syslog receiver over TCP or TLS, one connection per
// Processing Thread, instead of the output files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "output/destination.h"
#include "platform/clock.h"
#include "platform/netconnection.h"

namespace zarn {

enum class Framing {
    OctetCounting,  // "LEN SP MSG": any byte may be in a message
    LineFeed,       // "MSG LF": a message that holds a line feed cannot be sent
};

struct ForwardSettings {
    std::string url;  // as given, for messages
    NetSettings net;
    Framing framing = Framing::OctetCounting;
    // Attempts to connect again after a failure, each after twice the pause
    // of the one before (from firstPauseMs, at most maxPauseMs); then the run stops.
    int retries = 6;
    int firstPauseMs = 250;
    int maxPauseMs = 8000;
    // Bytes sent since the last commit that are kept to be sent again over a
    // new connection when one breaks. Past this the lines are not kept, and a
    // break before the next commit stops the run.
    size_t replayLimit = 64u << 20;
    // Lines are handed to the connection in blocks of this size.
    size_t sendBlock = 64u << 10;
    // How long acknowledged lines must stand on an unbroken connection before
    // their Nugget Files are recorded: a receiver takes lines into its TCP
    // buffers before it has written them, and loses those if it is killed.
    int recordDelayMs = 2000;
};

// "tcp://HOST:PORT" or "tls://HOST[:PORT]" (6514 by default); HOST may be an
// IPv6 address in brackets. Fills `net.host`, `net.port` and `net.tls`;
// false with `error` set for anything else.
bool ParseForwardUrl(const std::string& url, NetSettings& net, std::string& error);
const char* FramingName(Framing framing);

// Delivery is at least once: a commit returns only when every line written
// so far was sent and the receiver's TCP stack acknowledged it, its Nugget
// Files are recorded only after the record delay without a break, and lines
// not recorded yet are sent again on a new connection when one breaks (a
// receiver may see them twice). Without commits (a run that is not
// incremental) the lines of the current Nugget File are the ones sent again.
// The pauses between attempts are waited on `clock`.
class ForwardDestination final : public LineDestination {
public:
    ForwardDestination(const ForwardSettings& settings, DestinationEvents& events, bool commitPoints,
                       Clock& clock = Clock::Native());
    ~ForwardDestination() override;

    void BeginArchive(const std::string& archivePath, const std::string& stem) override;
    bool IsOpen() const override { return archiveOpen_; }
    // Connects at the first line of the thread; records no output file.
    bool Open(const char* host, const char* appName, OutputSizes& opened) override;
    bool WriteLine(const char* line, size_t length) override;
    void BeginNuggetFile() override;
    // Lines already sent cannot be taken back from the receiver: only those
    // not yet sent are dropped. The Nugget File is exported again by the
    // next run, so the receiver may get its first lines twice.
    void CutBackNuggetFile() override;
    bool Commit(OutputSizes& sizes) override;
    void Committed() override;
    std::chrono::milliseconds RecordDelay() const override {
        return std::chrono::milliseconds(commitPoints_ ? settings_.recordDelayMs : 0);
    }
    uint64_t Generation() const override { return generation_; }
    uint64_t RefusedLines() const override { return refusedTotal_; }
    // As CutBackNuggetFile: drops what was not sent yet, nothing else.
    void CutBack() override;
    void EndArchive() override { archiveOpen_ = false; }
    void Close() override;

    uint64_t linesSent() const { return lines_; }

private:
    bool Connected();
    bool Flush();
    bool SendAndAcknowledge();
    // The connection broke: false when it cannot be tried again.
    bool Broken(const std::string& why);
    bool Pause();
    void Release(size_t bytes);
    void GiveUp(const std::string& why);
    void Error(const std::string& text);
    void Note(const std::string& text);

    const ForwardSettings settings_;
    DestinationEvents& events_;
    const bool commitPoints_;
    Clock& clock_;
    std::unique_ptr<NetConnection> connection_;
    bool archiveOpen_ = false;
    bool failed_ = false;
    bool everConnected_ = false;
    std::string archivePath_;

    // Framed lines not recorded yet (without commits: since the current
    // Nugget File began), of which the first sent_ bytes are sent.
    std::string frames_;
    size_t sent_ = 0;
    size_t nuggetStart_ = 0;
    // Stream offsets: of frames_[0], the furthest byte ever sent, the end of
    // what is recorded (or, without commits, let go), the ends of the commits
    // not recorded yet, and where each Nugget File in frames_ begins.
    uint64_t base_ = 0;
    uint64_t furthestSent_ = 0;
    uint64_t recordedUpTo_ = 0;
    std::deque<uint64_t> commitEnds_;
    std::deque<uint64_t> nuggetStarts_;
    // Whether frames_ still holds every line since recordedUpTo_.
    bool Replayable() const { return base_ == recordedUpTo_; }
    size_t NuggetFilesHeld() const;
    uint64_t generation_ = 0;
    int failures_ = 0;  // in a row, without progress between them
    uint64_t lines_ = 0;
    uint64_t refused_ = 0;
    uint64_t refusedTotal_ = 0;  // never reset: RefusedLines
};

}  // namespace zarn

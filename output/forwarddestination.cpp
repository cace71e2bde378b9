/*
 * Kept lines are framed into one buffer, frames_, either as the line and a line feed or as its
 * decimal length, a space and the line, and are sent once sendBlock unsent bytes gather. Sent
 * bytes stay in the buffer until a recorded commit or the replay limit releases them, so that
 * after a broken connection a new one sends all of them again from the start. base_ is the stream
 * offset of the buffer's first byte: sent_ and nuggetStart_ count from there, while nuggetStarts_,
 * commitEnds_, furthestSent_ and recordedUpTo_ are stream offsets. Failed connections are retried
 * after doubling pauses, and GiveUp ends the destination for good.
 */
#include "output/forwarddestination.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>

namespace zarn {

namespace {

constexpr uint16_t kDefaultTlsPort = 6514;

// At most five digits keeps value below 100000, so it cannot overflow; "0" and "65536" are
// refused, and "08080" gives 8080.
bool ParsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool ParseForwardUrl(const std::string& url, NetSettings& net, std::string& error) {
    const char* kForm = "tcp://HOST:PORT or tls://HOST[:PORT]";
    std::string rest;
    if (url.rfind("tcp://", 0) == 0) {
        net.tls = false;
        rest = url.substr(6);
    } else if (url.rfind("tls://", 0) == 0) {
        net.tls = true;
        rest = url.substr(6);
    } else {
        error = "'" + url + "' is not " + kForm;
        return false;
    }
    std::string host;
    std::string port;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            error = "'" + url + "' has an unclosed '['";
            return false;
        }
        host = rest.substr(1, close - 1);
        std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                error = "'" + url + "' is not " + kForm;
                return false;
            }
            port = after.substr(1);
            hasPort = true;
        }
    } else {
        // Without a colon, rfind gives npos and the whole rest becomes the host, with no port.
        size_t colon = rest.rfind(':');
        host = rest.substr(0, colon);
        // One port, and an IPv6 address only in brackets.
        if (host.find(':') != std::string::npos) {
            error = "'" + url + "' has more than one ':' (one port; an IPv6 address goes in brackets, as in " +
                    (net.tls ? "tls" : "tcp") + "://[::1]:6514)";
            return false;
        }
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            hasPort = true;
        }
    }
    if (host.empty() || host.find_first_of("/?#@ \t[]") != std::string::npos) {
        error = "'" + url + "' has no valid host (" + kForm + ")";
        return false;
    }
    if (hasPort && !ParsePort(port, net.port)) {
        error = "'" + url + "' has no valid port (1 to 65535)";
        return false;
    }
    if (!hasPort) {
        if (!net.tls) {
            error = "'" + url + "' needs a port: tcp://HOST:PORT";
            return false;
        }
        net.port = kDefaultTlsPort;
    }
    net.host = host;
    return true;
}

const char* FramingName(Framing framing) { return framing == Framing::LineFeed ? "lf" : "octet"; }

ForwardDestination::ForwardDestination(const ForwardSettings& settings, DestinationEvents& events, bool commitPoints,
                                       Clock& clock)
    : settings_(settings), events_(events), commitPoints_(commitPoints), clock_(clock) {}

ForwardDestination::~ForwardDestination() { Close(); }

void ForwardDestination::Error(const std::string& text) { events_.DestinationError(text.c_str()); }
void ForwardDestination::Note(const std::string& text) { events_.DestinationNote(text.c_str()); }

// The connection is dropped on every call, but only the first call reports and stops the run.
void ForwardDestination::GiveUp(const std::string& why) {
    connection_.reset();
    if (failed_) return;
    failed_ = true;
    Error("forwarding to " + settings_.url + " failed: " + why + "; the run stops");
    events_.DestinationStopsRun();
}

void ForwardDestination::BeginArchive(const std::string& archivePath, const std::string&) {
    archivePath_ = archivePath;
    archiveOpen_ = false;
}

// The connection is made here, when the first kept line of an archive needs a place, and may wait
// through retries.
bool ForwardDestination::Open(const char*, const char*, OutputSizes&) {
    if (failed_) return false;
    if (!Connected()) return false;
    archiveOpen_ = true;
    return true;
}

// Sleeps the pause before the next attempt; false when the run stops meanwhile.
bool ForwardDestination::Pause() {
    // The pause doubles with each failure after the first, capped at maxPauseMs: with 100 and 1000
    // ms, failures 1, 2, 3 and 5 give 100, 200, 400 and 1000. It sleeps in slices of at most 50 ms
    // so that a stopping run is noticed.
    int pause = settings_.firstPauseMs;
    for (int i = 1; i < failures_ && pause < settings_.maxPauseMs; ++i) pause *= 2;
    pause = std::min(pause, settings_.maxPauseMs);
    const auto until = clock_.Now() + std::chrono::milliseconds(pause);
    while (clock_.Now() < until) {
        if (events_.RunStopping()) return false;
        clock_.SleepFor(std::chrono::milliseconds(std::min(pause, 50)));
    }
    return true;
}

bool ForwardDestination::Connected() {
    while (connection_ == nullptr) {
        if (failed_) return false;
        std::string error;
        NetFailure failure = NetFailure::None;
        connection_ = Connect(settings_.net, error, failure);
        if (connection_ != nullptr) {
            if (everConnected_) {
                // Everything not yet recorded goes out again on the new connection.
                ++generation_;
                Note("connected again to " + settings_.url + ": sending again " + std::to_string(frames_.size()) +
                     " bytes of " + std::to_string(NuggetFilesHeld()) + " Nugget Files not recorded yet");
            }
            everConnected_ = true;
            // sent_ back at zero makes Flush send the whole buffer again.
            sent_ = 0;
            return true;
        }
        if (failure == NetFailure::Permanent) {
            GiveUp(error);
            return false;
        }
        // failures_ is not reset by a successful connect, only by Flush getting further than ever
        // before, so a connection that keeps breaking still uses up the retries.
        ++failures_;
        if (failures_ > settings_.retries || events_.RunStopping()) {
            GiveUp(error + " (" + std::to_string(failures_) + " attempts)");
            return false;
        }
        Error("forwarding to " + settings_.url + ": " + error + "; trying again");
        if (!Pause()) {
            GiveUp(error + " (the run is stopping)");
            return false;
        }
    }
    return true;
}

bool ForwardDestination::Broken(const std::string& why) {
    // A connection the peer refused ends the destination at once, without retry.
    const bool refused = connection_ != nullptr && connection_->Refused();
    connection_.reset();
    if (refused) {
        GiveUp(why);
        return false;
    }
    ++failures_;
    if (!Replayable()) {
        GiveUp(why + " (lines sent since the last commit were no longer kept to be sent again)");
        return false;
    }
    if (failures_ > settings_.retries) {
        GiveUp(why + " (" + std::to_string(failures_) + " attempts)");
        return false;
    }
    Error("forwarding to " + settings_.url + ": " + why + "; connecting again");
    if (!Pause()) {
        GiveUp(why + " (the run is stopping)");
        return false;
    }
    // True tells the caller to try again on a new connection.
    return true;
}

// Sends every framed line not yet sent, over a new connection when the
// current one breaks. False when the lines cannot be sent.
bool ForwardDestination::Flush() {
    for (;;) {
        if (failed_ || !Connected()) return false;
        if (sent_ == frames_.size()) return true;
        std::string error;
        if (connection_->SendAll(frames_.data() + sent_, frames_.size() - sent_, error)) {
            sent_ = frames_.size();
            // Only bytes past the furthest ever sent reset the failure count; sending old bytes
            // again after a reconnect does not.
            if (base_ + sent_ > furthestSent_) {
                furthestSent_ = base_ + sent_;
                failures_ = 0;
            }
            if (frames_.size() > settings_.replayLimit) {
                // Too much to keep: what was sent is let go, and a break
                // before the next commit can no longer be repaired.
                Release(sent_);
            }
            return true;
        }
        if (!Broken(error)) return false;
    }
}

bool ForwardDestination::SendAndAcknowledge() {
    for (;;) {
        if (!Flush()) return false;
        std::string error;
        if (connection_->WaitAcknowledged(error)) return true;
        if (!Broken(error)) return false;
    }
}

// Example: a 300-byte buffer with base_ 0 and sent_ 300, released by 200, keeps 100 bytes with
// base_ 200 and sent_ 100; the relative offsets stop at zero.
void ForwardDestination::Release(size_t bytes) {
    frames_.erase(0, bytes);
    base_ += bytes;
    sent_ -= std::min(sent_, bytes);
    nuggetStart_ -= std::min(nuggetStart_, bytes);
    // The Nugget File that the first byte left belongs to stays counted.
    while (nuggetStarts_.size() > 1 && nuggetStarts_[1] <= base_) nuggetStarts_.pop_front();
}

// Counts the starts inside the held range, plus one when the first byte held lies inside a Nugget
// File begun earlier. Example: base_ 1000, 500 bytes held and starts 900 and 1200 give 2.
size_t ForwardDestination::NuggetFilesHeld() const {
    if (frames_.empty()) return 0;
    size_t held = 0;
    bool headStarts = false;  // whether the first byte held begins a Nugget File
    for (uint64_t start : nuggetStarts_) {
        if (start >= base_ && start < base_ + frames_.size()) ++held;
        headStarts = headStarts || start == base_;
    }
    return held + (headStarts ? 0 : 1);
}

bool ForwardDestination::WriteLine(const char* line, size_t length) {
    if (failed_) return false;
    if (settings_.framing == Framing::LineFeed) {
        // A refused line returns true: it is counted and reported, and the lines around it can
        // still be sent and committed.
        if (std::memchr(line, '\n', length) != nullptr) {
            ++refused_;
            ++refusedTotal_;
            Error("a message of \"" + archivePath_ +
                  "\" holds a line feed and is not forwarded: line-feed framing cannot carry it (use -framing octet)");
            return true;
        }
        frames_.append(line, length).push_back('\n');
    } else {
        // Twenty-four bytes hold any size_t in decimal.
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, length).ptr;
        frames_.append(digits, static_cast<size_t>(end - digits)).push_back(' ');
        frames_.append(line, length);
    }
    ++lines_;
    // Sending waits until sendBlock unsent bytes gather; Commit or Close sends a smaller rest.
    if (frames_.size() - sent_ < settings_.sendBlock) return true;
    return Flush();
}

void ForwardDestination::BeginNuggetFile() {
    // Without commits, the lines of the Nugget Files before are let go once
    // sent: a break repeats only the current one.
    if (!commitPoints_) {
        Release(sent_);
        recordedUpTo_ = base_;
    }
    // nuggetStart_ counts from base_, for CutBackNuggetFile; the stream offset goes to
    // nuggetStarts_ for NuggetFilesHeld.
    nuggetStart_ = frames_.size();
    nuggetStarts_.push_back(base_ + frames_.size());
}

void ForwardDestination::CutBackNuggetFile() {
    // Bytes already sent cannot be taken back, so the cut stops at sent_ when the Nugget File
    // began before it.
    frames_.resize(std::max(nuggetStart_, sent_));
}

void ForwardDestination::CutBack() {
    frames_.resize(sent_);
    // Commit ends not yet recorded are forgotten along with the unsent bytes.
    commitEnds_.clear();
}

bool ForwardDestination::Commit(OutputSizes&) {
    if (failed_) return false;
    // With nothing held and no connection yet, nothing is sent and no connection is opened;
    // otherwise the commit waits for the peer to acknowledge every byte.
    if (!frames_.empty() || connection_ != nullptr) {
        if (!SendAndAcknowledge()) return false;
    }
    // Commit ends queue in order, and Committed takes them oldest first.
    commitEnds_.push_back(base_ + frames_.size());
    return true;
}

void ForwardDestination::Committed() {
    if (commitEnds_.empty()) return;
    const uint64_t end = commitEnds_.front();
    commitEnds_.pop_front();
    if (end > recordedUpTo_) recordedUpTo_ = end;
    // Lines let go past the replay limit are gone already.
    if (end > base_) Release(static_cast<size_t>(std::min<uint64_t>(end - base_, frames_.size())));
}

void ForwardDestination::Close() {
    archiveOpen_ = false;
    // Without commits, the thread's last lines are delivered before it ends.
    if (!failed_ && !commitPoints_ && (sent_ < frames_.size() || connection_ != nullptr)) {
        if (SendAndAcknowledge()) Release(frames_.size());
    }
    connection_.reset();
    // The counts reset after the note, so a second Close from the destructor reports nothing
    // again.
    if (lines_ != 0 || refused_ != 0) {
        Note("forwarded " + std::to_string(lines_) + " messages to " + settings_.url +
             (refused_ != 0 ? ", " + std::to_string(refused_) + " refused" : std::string()));
        lines_ = 0;
        refused_ = 0;
    }
}

}  // namespace zarn

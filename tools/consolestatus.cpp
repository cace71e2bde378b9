/*
 * Shows a running engine on standard error: on a terminal it redraws one progress line at most
 * every 250 ms, otherwise it prints the status texts as lines. The engine's callbacks drive it:
 * OnStatus and OnProgress only redraw, and OnDispatch also turns a closed standard output or an
 * interrupt into an abort request. Started must come first, since elapsed time, rate and time left
 * are measured from it, and Finished draws the line a last time and ends it.
 */
#include "tools/consolestatus.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/console.h"

namespace zarn::exporter {

namespace {

// The terminal's progress line is redrawn at most this often.
constexpr auto kRedrawInterval = std::chrono::milliseconds(250);

// Example: 1234567 gives "1.2M", 45000 gives "45k", 999 gives "999".
std::string CountText(double value) {
    char buffer[32];
    if (value >= 1e6) {
        std::snprintf(buffer, sizeof buffer, "%.1fM", value / 1e6);
    } else if (value >= 1e4) {
        std::snprintf(buffer, sizeof buffer, "%.0fk", value / 1e3);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    }
    return buffer;
}

}  // namespace

// Counts one column per byte that is not a UTF-8 continuation byte, so a multi-byte character is
// kept whole or dropped whole; each character counts as one column. Control bytes and DEL become
// '?'.
std::string FitColumns(const std::string& text, size_t columns) {
    std::string fitted;
    size_t used = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool continuation = (c & 0xC0) == 0x80;
        if (!continuation) {
            if (used == columns) break;
            ++used;
        }
        fitted.push_back(c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c));
    }
    return fitted;
}

ConsoleStatus::ConsoleStatus(ZARNConverterUtils& engine, Verbosity verbosity, StandardOutputSink* sink)
    : engine_(engine), verbosity_(verbosity), sink_(sink), terminal_(StatusLineTerminal()) {}

void ConsoleStatus::Started() { started_ = Clock::Native().Now(); }

// The share of archive bytes done; below 100 until the run has ended.
int ConsoleStatus::RunningPercent() const {
    const RunResults& r = engine_.results();
    if (r.totalArchiveBytes <= 0) return 0;
    int64_t done = 0;
    for (const ThreadProgress& p : r.threadProgress) done += p.archiveBytesDone.load(std::memory_order_relaxed);
    return std::clamp(static_cast<int>(done * 100 / r.totalArchiveBytes), 0, 99);
}

void ConsoleStatus::DrawProgressLine(bool final, int percent) {
    const RunResults& r = engine_.results();
    double elapsed = std::chrono::duration<double>(Clock::Native().Now() - started_).count();
    int64_t messages = 0;
    int64_t done = 0;
    for (const ThreadProgress& p : r.threadProgress) {
        messages += p.messagesRead.load(std::memory_order_relaxed);
        done += p.archiveBytesDone.load(std::memory_order_relaxed);
    }
    char head[96];
    // Rate and time left wait for half a second of elapsed time.
    std::string rate = elapsed > 0.5 ? CountText(static_cast<double>(messages) / elapsed) : std::string("-");
    std::string left = "--:--";
    const int64_t total = r.totalArchiveBytes;
    if (!final && done > 0 && total > done && elapsed > 0.5) {
        // Extrapolates the pace so far: 30 s for 250 of 1000 bytes leaves 30 * 750 / 250 = 90 s,
        // shown as "1:30".
        int64_t seconds = static_cast<int64_t>(elapsed * static_cast<double>(total - done) / static_cast<double>(done));
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%" PRId64 ":%02d", seconds / 60, static_cast<int>(seconds % 60));
        left = buffer;
    } else if (final) {
        left = "0:00";
    }
    std::snprintf(head, sizeof head, "%3d%% %s msg/s, %s left  ", percent, rate.c_str(), left.c_str());
    // One column short of the width, so that the cursor never wraps.
    size_t columns = static_cast<size_t>(std::max(StatusLineWidth() - 1, 1));
    std::string line = FitColumns(std::string(head) + status_, columns);
    // Carriage return goes back to the line's start; the escape clears what a longer earlier line
    // left.
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    lastDraw_ = Clock::Native().Now();
    drawn_ = true;
    lastPercent_ = percent;
}

void ConsoleStatus::MaybeRedraw() {
    if (!terminal_ || verbosity_ == Verbosity::Quiet || pipeClosed_) return;
    auto now = Clock::Native().Now();
    if (drawn_ && now - lastDraw_ < kRedrawInterval) return;
    // Never shows a smaller share than last time.
    DrawProgressLine(false, std::max(lastPercent_, RunningPercent()));
}

void ConsoleStatus::OnStatus(const char* text) {
    // Compared before the overwrite, so a repeated text is recognized.
    bool same = status_ == text;
    status_ = text;
    if (verbosity_ == Verbosity::Quiet || pipeClosed_) return;
    if (terminal_) {
        if (verbosity_ == Verbosity::Verbose && !same) {
            // Each new text gets its own line; the byte length as column limit only replaces
            // control bytes. Clearing drawn_ lets the progress line be redrawn at once, past the
            // interval.
            std::fprintf(stderr, "\r\x1b[K%s\n", FitColumns(text, std::string(text).size()).c_str());
            drawn_ = false;
        }
        MaybeRedraw();
    } else if (!same || verbosity_ == Verbosity::Verbose) {
        std::fprintf(stderr, "%s\n", text);
    }
}

void ConsoleStatus::OnProgress(int32_t) { MaybeRedraw(); }

// Called by the engine's progress loop where a window would handle its events.
void ConsoleStatus::OnDispatch() {
    // A closed sink is handled once: EPIPE means the reader went away and is logged as a message,
    // any other error as an output error; both end the run.
    if (sink_ != nullptr && sink_->closed() && !pipeClosed_ && !engine_.aborted) {
        pipeClosed_ = sink_->error() == EPIPE;
        if (pipeClosed_) {
            engine_.LogMessage("Standard output was closed by its reader: ending the run", false, true);
        } else {
            std::string text = "ERROR writing the lines to standard output: " + std::string(std::strerror(sink_->error()));
            engine_.LogErrorText(ErrorKind::OutputWrite, text.c_str(), true);
        }
        engine_.RequestAbort();
    }
    // Asks for the abort only once per run, however many interrupts arrive.
    if (InterruptCount() > 0 && !abortRequested_ && engine_.running && !engine_.aborted) {
        abortRequested_ = true;
        engine_.RequestAbort();
    }
    MaybeRedraw();
}

void ConsoleStatus::Finished() {
    if (!terminal_ || verbosity_ == Verbosity::Quiet || pipeClosed_) return;
    // 100% only if nothing ended the run early.
    bool complete = !abortRequested_ && !pipeClosed_ && !(sink_ != nullptr && sink_->closed());
    DrawProgressLine(true, complete ? 100 : std::max(lastPercent_, RunningPercent()));
    std::fputc('\n', stderr);
}

}  // namespace zarn::exporter

/*
 * Formats one decoded message into a line in one of three layouts: a bracketed Tidebridge line
 * carrying the raw time, an RFC 5424 line with a priority and structured data, or a plain line
 * that starts with the date. SetSource must run before FormatSourceLine, because it sets the
 * format and builds the text shared by every line of a source; FormatLine does both steps.
 * LineBuilder writes into the caller's buffer, drops whatever passes kMaxLineLength and
 * zero-terminates the result. The date text of the last second formatted is kept across calls.
 */
#include "output/lineformat.h"

#include <charconv>
#include <cstring>

#include "platform/civiltime.h"

namespace zarn {
namespace {

// Appends `value` as an RFC 5424 parameter value: '"', '\\' and ']' are
// escaped with a backslash, every other byte stays as it is.
void AppendParamValue(std::string& out, const char* value, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = value[i];
        if (c == '"' || c == '\\' || c == ']') out.push_back('\\');
        out.push_back(c);
    }
}

// Times outside 1970-01-01T00:00:00.000 .. 3000-12-31T23:59:59.999 are written
// as the nearer end; the raw fields still show the value as read.
constexpr uint64_t kLastFormattedMs = static_cast<uint64_t>(kLastFormattedSecond) * 1000 + 999;

// Appends to the line and drops whatever no longer fits, so the cut to
// kMaxLineLength needs no second pass.
class LineBuilder {
public:
    explicit LineBuilder(char* buffer) : buffer_(buffer) {}

    void Put(const char* bytes, size_t count) {
        // used_ never exceeds kMaxLineLength, so room cannot underflow; once the line is full,
        // every later Put copies nothing.
        size_t room = kMaxLineLength - used_;
        if (count > room) {
            count = room;
        }
        if (count != 0) {
            std::memcpy(buffer_ + used_, bytes, count);
            used_ += count;
        }
    }
    template <size_t N>
    void PutLiteral(const char (&literal)[N]) {
        // N - 1 leaves out the literal's terminating zero.
        Put(literal, N - 1);
    }
    void PutSigned(int64_t value) {
        // Any int64 needs at most 20 characters with its sign, so 24 bytes are always enough for
        // to_chars.
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        Put(digits, static_cast<size_t>(end - digits));
    }
    void PutMilliseconds(unsigned ms) {
        // ms is shownMs % 1000, so it is below 1000; for example, 7 is written as "007".
        char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10)};
        Put(digits, 3);
    }
    size_t Finish() {
        // used_ is at most kMaxLineLength, one less than the kMessageBufferSize buffer, so the
        // terminator always fits.
        buffer_[used_] = '\0';
        return used_;
    }

private:
    char* buffer_;
    size_t used_ = 0;
};

}  // namespace

void LineFormatter::SetSource(int32_t format, const char* appName, const char* host, const char* archiveStem) {
    // A null part is written as empty text.
    auto text = [](const char* part) { return part != nullptr ? part : ""; };
    format_ = format;
    sourceText_.clear();
    if (format == Tidebridge) {
        sourceText_.append("[").append(text(appName)).append("] [").append(text(host)).append("] [");
        sourceText_.append(text(archiveStem)).append("] [");
        return;
    }
    sourceText_.append("Z ").append(text(archiveStem)).append(" ").append(text(appName)).append(" - - ");
    if (format == Syslog5424) {
        // The lc.ctime value is left open here; FormatSourceLine appends the raw time and closes
        // the structured data.
        sourceText_.append("[lc@36807 lc.cid=\"");
        AppendParamValue(sourceText_, text(host), std::strlen(text(host)));
        sourceText_.append("\" lc.ctime=\"");
    }
}

size_t LineFormatter::FormatSourceLine(char* buffer, uint64_t timeMs, int32_t pri, const char* messageText,
                                       size_t messageLength) {
    const int64_t rawTime = static_cast<int64_t>(timeMs);
    LineBuilder line(buffer);

    if (format_ == Tidebridge) {
        line.Put(sourceText_.data(), sourceText_.size());
        line.PutSigned(rawTime);
        line.PutLiteral("] [] ");
        line.Put(messageText, messageLength);
        return line.Finish();
    }

    // A timeMs with its top bit set is negative as int64 and is shown as 1970; values past
    // kLastFormattedMs are shown as the last millisecond of 3000. For example, 1500 gives second 1
    // and ms 500.
    uint64_t shownMs = rawTime < 0 ? 0 : timeMs > kLastFormattedMs ? kLastFormattedMs : timeMs;
    int64_t second = static_cast<int64_t>(shownMs / 1000);
    unsigned ms = static_cast<unsigned>(shownMs % 1000);
    // cachedSecond_ starts at -1 and second is never negative, so the first line always fills the
    // cache.
    if (second != cachedSecond_) {
        PutUtcText(second, "%Y-%m-%dT%H:%M:%S", cachedDate_, sizeof cachedDate_);
        cachedSecond_ = second;
    }

    if (format_ == Syslog5424) {
        line.PutLiteral("<");
        line.PutSigned(pri);
        line.PutLiteral(">1 ");
    }
    // Copies the 19 characters of the date, without its terminator.
    line.Put(cachedDate_, sizeof cachedDate_ - 1);
    line.PutLiteral(".");
    line.PutMilliseconds(ms);
    line.Put(sourceText_.data(), sourceText_.size());
    if (format_ == Syslog5424) {
        // The raw time is written unclamped, so it still shows the value as read.
        line.PutSigned(rawTime);
        if (!idPrefix_.empty()) {
            line.PutLiteral("\" lc.mid=\"");
            line.Put(idPrefix_.data(), idPrefix_.size());
            line.PutSigned(static_cast<int64_t>(record_));
        }
        line.PutLiteral("\"] ");
    }
    line.Put(messageText, messageLength);
    return line.Finish();
}

void LineFormatter::SetMessageIdSource(const std::string& archiveKey, int64_t memberOffset) {
    idPrefix_.clear();
    if (archiveKey.empty()) return;
    AppendParamValue(idPrefix_, archiveKey.data(), archiveKey.size());
    // memberOffset needs no escaping, because it is written as digits and an optional sign only.
    idPrefix_.append(":").append(std::to_string(memberOffset)).append(":");
}

size_t LineFormatter::FormatLine(char* buffer, int32_t format, uint64_t timeMs, int32_t pri,
                                 const char* messageText, size_t messageLength, const char* appName,
                                 const char* host, const char* archiveStem) {
    SetSource(format, appName, host, archiveStem);
    return FormatSourceLine(buffer, timeMs, pri, messageText, messageLength);
}

}  // namespace zarn

// Turns one decoded message into a line of the run's format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "output/exportformat.h"

namespace zarn {

// Every text of a thread (log lines, output lines) is built in a buffer of
// this size and cut to one byte less.
inline constexpr size_t kMessageBufferSize = 16384;
inline constexpr size_t kMaxLineLength = kMessageBufferSize - 1;

// Last second whose calendar time is written as is: 3000-12-31T23:59:59Z.
inline constexpr int64_t kLastFormattedSecond = 32535215999;

class LineFormatter {
public:
    // Writes the line for `format` into `buffer` (kMessageBufferSize bytes),
    // zero-terminated, cut to kMaxLineLength characters; returns its length.
    // `timeMs` is written as a signed number where a format shows it raw.
    size_t FormatLine(char* buffer, int32_t format, uint64_t timeMs, int32_t pri,
                      const char* messageText, size_t messageLength, const char* appName,
                      const char* host, const char* archiveStem);

    // The same in two steps for a run of lines from one source: SetSource
    // builds the text every line of the source shares once, FormatSourceLine
    // writes one line with it.
    void SetSource(int32_t format, const char* appName, const char* host, const char* archiveStem);
    size_t FormatSourceLine(char* buffer, uint64_t timeMs, int32_t pri, const char* messageText,
                            size_t messageLength);

    // RFC 5424 lines of the Nugget File at `memberOffset` of the archive
    // `archiveKey` carry the parameter lc.mid="archiveKey:memberOffset:record"
    // in their structured data, the record number set by SetRecordNumber
    // before each line: an id that stays the same from run to run, so that a
    // receiver can drop a line it has seen. Off again with an empty key.
    void SetMessageIdSource(const std::string& archiveKey, int64_t memberOffset);
    void SetRecordNumber(uint64_t record) { record_ = record; }

private:
    int32_t format_ = Simple;
    // The message id's text before the record number; empty: no id.
    std::string idPrefix_;
    uint64_t record_ = 0;
    // Tidebridge: everything before the raw time; the others: from the "Z"
    // that ends the date up to the raw time (RFC 5424) or the message.
    std::string sourceText_;

    // The date-time text of the last second formatted, reused while the
    // messages stay within that second.
    int64_t cachedSecond_ = -1;
    char cachedDate_[20] = {};
};

}  // namespace zarn

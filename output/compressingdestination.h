// Kept lines compressed on their way to a LineSink (standard output): the
// lines gather into text, and at each member end the text becomes one whole
// gzip member or zstd frame, handed to the sink in one piece. The members of
// several threads then follow one another whole, and all of them together
// read as one stream (gzip readers take a row of members, zstd readers a row
// of frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "output/compression.h"
#include "output/destination.h"

namespace zarn {

// A member ends once kCompressionBlockSize bytes of text are together, when
// the thread's lines end, and, when asked, where a Nugget File starts; it
// always ends with a whole line. Nothing to open, commit or cut back.
class CompressingDestination final : public LineDestination {
public:
    // Members are made with `compressor`; `events` hears of a member that
    // could not be made. `memberPerNuggetFile`: every Nugget File starts a
    // member.
    CompressingDestination(LineSink& sink, std::unique_ptr<BlockCompressor> compressor, DestinationEvents& events,
                           bool memberPerNuggetFile);
    // Hands over the lines still waiting.
    ~CompressingDestination() override;

    // False once a member could not be made: its lines, and all that follow,
    // are lost (reported already, and the run stops).
    bool WriteLine(const char* line, size_t length) override;
    void BeginNuggetFile() override;
    // Hands over the lines still waiting. A destination that handed over no
    // member yet hands over one of no lines, so that the sink's bytes are a
    // whole compressed stream even when the run keeps no line.
    void Close() override;

private:
    // The text becomes a member for the sink, unless nothing more goes there.
    void HandOver();

    LineSink& sink_;
    const std::unique_ptr<BlockCompressor> compressor_;
    DestinationEvents& events_;
    const bool memberPerNuggetFile_;
    std::string text_;  // whole lines waiting for their member
    uint64_t lines_ = 0;  // in text_
    std::vector<char> member_;
    uint64_t members_ = 0;  // handed over
    bool sinkClosed_ = false;  // the sink takes no more: the rest is dropped
    bool failed_ = false;      // a member could not be made
};

}  // namespace zarn

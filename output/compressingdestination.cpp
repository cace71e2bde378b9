/*
 * Whole lines gather in text_, each followed by a line feed, and HandOver turns the text into one
 * member that goes to the sink's WriteMember together with its line count. A failed compression
 * sets failed_, reports and stops the run; a sink that refuses a member sets sinkClosed_, after
 * which lines are taken and dropped. Either way the text and its line count are cleared after
 * every handover.
 */
#include "output/compressingdestination.h"

#include <utility>

namespace zarn {

namespace {

// Room for a block of text and the line that fills it, as a rule.
constexpr size_t kTextRoom = kCompressionBlockSize + (64u << 10);

}  // namespace

CompressingDestination::CompressingDestination(LineSink& sink, std::unique_ptr<BlockCompressor> compressor,
                                               DestinationEvents& events, bool memberPerNuggetFile)
    : sink_(sink), compressor_(std::move(compressor)), events_(events), memberPerNuggetFile_(memberPerNuggetFile) {}

CompressingDestination::~CompressingDestination() {
    if (!text_.empty()) HandOver();
}

bool CompressingDestination::WriteLine(const char* line, size_t length) {
    if (failed_) return false;
    // Once the sink takes no more, lines still count as written, not lost: only failed_ makes
    // WriteLine return false.
    if (sinkClosed_) return true;
    if (text_.capacity() < kTextRoom) text_.reserve(kTextRoom);
    text_.append(line, length);
    text_.push_back('\n');
    ++lines_;
    if (text_.size() >= kCompressionBlockSize) HandOver();
    return !failed_;
}

void CompressingDestination::BeginNuggetFile() {
    if (memberPerNuggetFile_ && !text_.empty()) HandOver();
}

void CompressingDestination::Close() {
    if (!text_.empty() || members_ == 0) HandOver();
}

void CompressingDestination::HandOver() {
    if (!failed_ && !sinkClosed_) {
        // A null compressor counts as a failed compression.
        if (compressor_ == nullptr || !compressor_->Compress(text_.data(), text_.size(), member_)) {
            failed_ = true;
            events_.DestinationError("compressing the kept lines failed (out of memory): the lines from here on are "
                                     "lost, and the run stops");
            events_.DestinationStopsRun();
        } else if (sink_.WriteMember(member_.data(), member_.size(), lines_)) {
            ++members_;
        } else {
            sinkClosed_ = true;
        }
    }
    text_.clear();
    lines_ = 0;
}

}  // namespace zarn

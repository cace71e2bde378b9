#include "output/standardoutput.h"

#include <algorithm>

#include "platform/console.h"

namespace zarn {

bool StandardOutputSink::Write(const char* data, size_t length) { return Take(data, length, nullptr); }

bool StandardOutputSink::WriteMember(const char* data, size_t length, uint64_t lines) {
    return Take(data, length, &lines);
}

bool StandardOutputSink::Take(const char* data, size_t length, const uint64_t* lines) {
    if (closed_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // What the reader took counts, also of a block it took part of; the lines
    // of a member only when it took the member whole.
    size_t written = 0;
    const bool whole = WriteAll(fd_, data, length, error_, &written);
    bytes_ += written;
    if (lines == nullptr) {
        lines_ += static_cast<uint64_t>(std::count(data, data + written, '\n'));
    } else if (whole) {
        lines_ += *lines;
    }
    if (!whole) closed_.store(true, std::memory_order_relaxed);
    return whole;
}

int StandardOutputSink::error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

uint64_t StandardOutputSink::bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

uint64_t StandardOutputSink::lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

}  // namespace zarn

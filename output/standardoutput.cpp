#include "output/standardoutput.h"

#include <algorithm>

#include "platform/console.h"

namespace zarn {

bool StandardOutputSink::Write(const char* data, size_t length) {
    if (closed_.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // What the reader took counts, also of a block it took part of.
    size_t written = 0;
    const bool whole = WriteAll(fd_, data, length, error_, &written);
    bytes_ += written;
    lines_ += static_cast<uint64_t>(std::count(data, data + written, '\n'));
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

/*
 * Blocks of text become self-contained gzip members through libdeflate, or zstd frames through
 * libzstd, behind BlockCompressor; Create picks the method and settles the level. The free
 * functions map method names, suffixes and level ranges for option parsing and the run log.
 * CompressionThread runs one BlockCompressor on a worker thread: Start swaps the text in under the
 * mutex, the worker compresses without holding the lock, and Finish waits for done_ and swaps the
 * member out, so each Start must be matched by a Finish before the next Start.
 */
#include "output/compression.h"

#include <algorithm>
#include <utility>

#include <libdeflate.h>

#if ZARN_HAVE_ZSTD
#include <zstd.h>
#endif

namespace zarn {

namespace {

class GzipCompressor final : public BlockCompressor {
public:
    // libdeflate_alloc_compressor returns null when it cannot allocate; the object still exists,
    // but Compress then fails and Bound falls back to the input size.
    explicit GzipCompressor(int level) : compressor_(libdeflate_alloc_compressor(level)) {}
    ~GzipCompressor() override {
        if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
    }

    bool Compress(const char* data, size_t size, std::vector<char>& member) override {
        if (compressor_ == nullptr) return false;
        // The buffer is first sized to the library's bound, then shrunk to what was written;
        // libdeflate reports 0 when the output did not fit, which becomes a false return with an
        // empty member.
        member.resize(libdeflate_gzip_compress_bound(compressor_, size));
        const size_t written = libdeflate_gzip_compress(compressor_, data, size, member.data(), member.size());
        member.resize(written);
        return written != 0;
    }

    size_t Bound(size_t size) const override {
        return compressor_ == nullptr ? size : libdeflate_gzip_compress_bound(compressor_, size);
    }

private:
    libdeflate_compressor* compressor_;
};

#if ZARN_HAVE_ZSTD
class ZstdCompressor final : public BlockCompressor {
public:
    explicit ZstdCompressor(int level) : context_(ZSTD_createCCtx()) {
        if (context_ == nullptr) return;
        ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
        // The frame states its content size and a checksum, so that a
        // reader can tell a damaged frame from a whole one.
        ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
    }
    ~ZstdCompressor() override { ZSTD_freeCCtx(context_); }

    bool Compress(const char* data, size_t size, std::vector<char>& member) override {
        if (context_ == nullptr) return false;
        member.resize(ZSTD_compressBound(size));
        // ZSTD_compress2 uses the parameters set on the context, so every frame gets the
        // constructor's level and checksum flag.
        const size_t written = ZSTD_compress2(context_, member.data(), member.size(), data, size);
        if (ZSTD_isError(written)) {
            member.clear();
            return false;
        }
        member.resize(written);
        return true;
    }

    size_t Bound(size_t size) const override { return ZSTD_compressBound(size); }

private:
    ZSTD_CCtx* context_;
};
#endif

}  // namespace

// Any value other than Gzip and Zstd, None included, reads as "none".
const char* CompressionName(Compression compression) {
    switch (compression) {
        case Compression::Gzip: return "gzip";
        case Compression::Zstd: return "zstd";
        default: return "none";
    }
}

const char* CompressionSuffix(Compression compression) {
    switch (compression) {
        case Compression::Gzip: return ".gz";
        case Compression::Zstd: return ".zst";
        default: return "";
    }
}

// The parameter goes unused when zstd is built in, since then every method is available.
bool CompressionAvailable([[maybe_unused]] Compression compression) {
#if ZARN_HAVE_ZSTD
    return true;
#else
    return compression != Compression::Zstd;
#endif
}

bool ParseCompression(const std::string& name, Compression& compression) {
    // None is tried too, so "none" parses; "zstd" fails here in a build without zstd, which
    // ParseCompressionOptions tells apart from an unknown name by comparing names.
    for (Compression c : {Compression::None, Compression::Gzip, Compression::Zstd}) {
        if (name == CompressionName(c) && CompressionAvailable(c)) {
            compression = c;
            return true;
        }
    }
    return false;
}

int CompressionMinLevel(Compression compression) { return compression == Compression::None ? 0 : 1; }

int CompressionMaxLevel(Compression compression) {
    // libdeflate goes up to 12; zstd's levels above 19 need far more memory.
    switch (compression) {
        case Compression::Gzip: return 12;
        case Compression::Zstd: return 19;
        default: return 0;
    }
}

int CompressionDefaultLevel(Compression compression) {
    switch (compression) {
        case Compression::Gzip: return 6;
        case Compression::Zstd: return 3;
        default: return 0;
    }
}

bool ParseCompressionOptions(const std::string& method, const std::string& level, Compression& compression,
                             int32_t& levelOut, std::string& error) {
    Compression parsed = Compression::None;
    if (!ParseCompression(method, parsed)) {
        error = method == CompressionName(Compression::Zstd)
                    ? "-compress zstd is not available in this build (it was built without libzstd)"
                    : "-compress takes gzip, zstd or none, not '" + method + "'";
        return false;
    }
    int32_t value = CompressionDefaultLevel(parsed);
    if (!level.empty()) {
        const int lowest = CompressionMinLevel(parsed);
        const int highest = CompressionMaxLevel(parsed);
        // At most three digits keeps std::stoi far from overflow; anything else, a sign included,
        // becomes -1 and fails the range check. Example: gzip with "013" gives 13, above 12, and
        // is refused; zstd with "007" gives 7.
        bool digits = level.size() <= 3 && std::all_of(level.begin(), level.end(), [](char c) { return c >= '0' && c <= '9'; });
        value = digits ? std::stoi(level) : -1;
        // With None any level at all is refused, even "0"; the outputs are written only after
        // every check passes.
        if (parsed == Compression::None || value < lowest || value > highest) {
            error = parsed == Compression::None
                        ? "-compress-level needs -compress gzip or zstd"
                        : std::string("-compress-level for ") + CompressionName(parsed) + " takes a number from " +
                              std::to_string(lowest) + " to " + std::to_string(highest) + ", not '" + level + "'";
            return false;
        }
    }
    compression = parsed;
    levelOut = value;
    return true;
}

std::string CompressionSettingLine(Compression compression, int32_t level) {
    return std::string("compress=") + CompressionName(compression) + " level=" + std::to_string(level);
}

std::unique_ptr<BlockCompressor> BlockCompressor::Create(Compression compression, int level) {
    if (compression == Compression::None) return nullptr;
    // An out-of-range level falls back to the method's default instead of failing: gzip at level 0
    // becomes 6.
    if (level < CompressionMinLevel(compression) || level > CompressionMaxLevel(compression))
        level = CompressionDefaultLevel(compression);
    if (compression == Compression::Gzip) return std::make_unique<GzipCompressor>(level);
#if ZARN_HAVE_ZSTD
    if (compression == Compression::Zstd) return std::make_unique<ZstdCompressor>(level);
#endif
    // Reached for zstd in a build without it.
    return nullptr;
}

CompressionThread::CompressionThread(std::unique_ptr<BlockCompressor> compressor)
    : compressor_(std::move(compressor)), thread_([this] { Run(); }) {}

// Stop wins over a queued job, since Run checks stop_ first; a compression already running
// finishes before join returns.
CompressionThread::~CompressionThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void CompressionThread::Start(std::string& text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap hands the caller the worker's previous text buffer, whose capacity is reused;
        // text.clear below empties it.
        text_.swap(text);
        job_ = true;
        done_ = false;
    }
    // pending_ is set outside the lock because only the calling thread reads or writes it.
    pending_ = true;
    changed_.notify_all();
    text.clear();
}

bool CompressionThread::Finish(std::vector<char>& member) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Must follow a Start: with no job, done_ stays false and the wait never ends.
    changed_.wait(lock, [this] { return done_; });
    done_ = false;
    pending_ = false;
    // The caller's old vector goes to the worker, whose next Compress replaces its contents.
    member.swap(member_);
    return made_;
}

void CompressionThread::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return job_ || stop_; });
        if (stop_) return;
        job_ = false;
        // The caller touches neither text_ nor member_ until done_ is set.
        lock.unlock();
        // Compression runs without the lock, so Start and Finish wait on the mutex only briefly;
        // made_ and done_ are published after relocking.
        const bool made = compressor_ != nullptr && compressor_->Compress(text_.data(), text_.size(), member_);
        lock.lock();
        made_ = made;
        done_ = true;
        changed_.notify_all();
    }
}

// A fresh compressor is built for each call and compresses zero bytes, giving a member that
// decompresses to nothing.
bool EmptyMember(Compression compression, int level, std::vector<char>& member) {
    std::unique_ptr<BlockCompressor> compressor = BlockCompressor::Create(compression, level);
    return compressor != nullptr && compressor->Compress("", 0, member);
}

}  // namespace zarn

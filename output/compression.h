// Compression of output files: blocks of whole lines become one gzip member
// or one zstd frame each, so that a file is a row of self-contained members.
// Appending adds members, and a file cut back to a member's end stays whole.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn {

enum class Compression : int32_t {
    None = 0,
    Gzip = 1,
    Zstd = 2,
};

// Lines gather up to this many bytes of text before they become a member.
inline constexpr size_t kCompressionBlockSize = 1u << 20;

// The name in settings and options ("none", "gzip", "zstd") and the file
// name suffix (".gz", ".zst", "" for none).
const char* CompressionName(Compression compression);
const char* CompressionSuffix(Compression compression);
// Parses a name as CompressionName gives it; false for anything else and for
// a method this build leaves out (see CompressionAvailable).
bool ParseCompression(const std::string& name, Compression& compression);
// Whether this build can write the method.
bool CompressionAvailable(Compression compression);
// The levels a method takes and its default level.
int CompressionMinLevel(Compression compression);
int CompressionMaxLevel(Compression compression);
int CompressionDefaultLevel(Compression compression);

// Reads the method named by the -compress option and the level of
// -compress-level (empty: the method's default). False with `error` set (one
// line) for an unknown or unavailable method or a level out of its range.
bool ParseCompressionOptions(const std::string& method, const std::string& level, Compression& compression,
                             int32_t& levelOut, std::string& error);
// The run log's settings line: "compress=zstd level=3".
std::string CompressionSettingLine(Compression compression, int32_t level);

// Turns blocks of text into self-contained members of one method and level.
class BlockCompressor {
public:
    virtual ~BlockCompressor() = default;
    // Compresses `size` bytes into one member in `member` (replacing its
    // contents). False only when the library fails (out of memory).
    virtual bool Compress(const char* data, size_t size, std::vector<char>& member) = 0;
    // The most bytes a member of `size` bytes of text can take.
    virtual size_t Bound(size_t size) const = 0;

    // A compressor for the method and level; null for None or a method this
    // build leaves out.
    static std::unique_ptr<BlockCompressor> Create(Compression compression, int level);
};

// Makes members on a thread of its own, one at a time, while the thread that
// hands the text over goes on gathering the next block.
class CompressionThread {
public:
    explicit CompressionThread(std::unique_ptr<BlockCompressor> compressor);
    ~CompressionThread();
    CompressionThread(const CompressionThread&) = delete;
    CompressionThread& operator=(const CompressionThread&) = delete;

    // Takes `text` to make a member of; `text` gets an empty buffer in
    // exchange. The member made before must have been taken (Finish).
    void Start(std::string& text);
    // Whether a member was started and not yet taken.
    bool Pending() const { return pending_; }
    // Waits for the member started last and swaps it into `member`. False
    // when it could not be made (the library's memory ran out).
    bool Finish(std::vector<char>& member);

private:
    void Run();

    std::unique_ptr<BlockCompressor> compressor_;
    bool pending_ = false;  // the caller's own view: started, not yet taken
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_.
    std::string text_;
    std::vector<char> member_;
    bool job_ = false;   // text_ waits to be compressed
    bool done_ = false;  // member_ is made
    bool made_ = false;  // and the library did not fail
    bool stop_ = false;
    // Last: it starts once everything it uses is made.
    std::thread thread_;
};

// The member of no lines that begins every compressed file, at `level`;
// false for None or a method this build leaves out.
bool EmptyMember(Compression compression, int level, std::vector<char>& member);

}  // namespace zarn

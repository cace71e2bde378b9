// zarn-write-only: the writing limit of an export. Writes BYTES bytes into
// FOLDER, shared evenly among N files that N threads write at the same time,
// as N Processing Threads write their own output files. Writes bypass the
// page cache (O_DIRECT) in aligned blocks of BLOCK bytes; a last piece shorter
// than the file system's alignment is written through the cache, as an
// output file's tail is. Where the file system refuses direct I/O (tmpfs,
// some network file systems) every write goes through the cache and the
// printed line says so.
//
//   zarn-write-only [-threads N] [-block BYTES] [-commit-log] BYTES FOLDER
//
// -commit-log: while the files are written, a line is appended to
// FOLDER/write-only.log and committed to the disk (fdatasync) every 20 ms, as
// an export's run log commits its lines. A commit makes everything written
// before it durable, the big files' data included, so this shows what writing
// costs when it must reach the disk itself rather than a write cache.
//
// Files are named write-only.<thread> and replaced when present. Prints one
// line "bytes=... files=N block=... direct=yes|no (reason)" (and " commits=K"
// with -commit-log); exits 1 when a write fails.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Direct I/O wants buffers, offsets and sizes in multiples of the logical
// block size; 4 KiB covers the disks in use.
constexpr size_t kAlignment = 4096;

struct Shared {
    std::mutex lock;
    std::string fallback;  // why direct I/O was not used, when it was not
    bool failed = false;

    void Note(const std::string& why) {
        std::lock_guard<std::mutex> guard(lock);
        if (fallback.empty()) fallback = why;
    }
    void Fail(const std::string& what) {
        std::lock_guard<std::mutex> guard(lock);
        std::fprintf(stderr, "zarn-write-only: %s\n", what.c_str());
        failed = true;
    }
};

bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool DropDirect(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) == 0;
}

void WriteFile(const std::string& path, uint64_t bytes, const char* block, size_t blockSize, Shared& shared) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_DIRECT, 0644);
    bool direct = fd >= 0;
    if (fd < 0 && errno == EINVAL) {
        shared.Note(std::string("O_DIRECT refused at open: ") + std::strerror(EINVAL));
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        shared.Fail(path + ": " + std::strerror(errno));
        return;
    }
    uint64_t left = bytes;
    while (left > 0) {
        size_t size = left < blockSize ? static_cast<size_t>(left) : blockSize;
        if (direct && size % kAlignment != 0) {
            // The aligned part goes direct, the rest through the cache.
            if (size >= kAlignment) size -= size % kAlignment;
            else if (!DropDirect(fd)) {
                shared.Fail(path + ": cannot leave direct I/O: " + std::strerror(errno));
                break;
            } else {
                direct = false;
            }
        }
        if (!WriteAll(fd, block, size)) {
            if (direct && errno == EINVAL && DropDirect(fd)) {
                // Accepted at open, refused at the first write.
                shared.Note(std::string("O_DIRECT refused at write: ") + std::strerror(EINVAL));
                direct = false;
                continue;
            }
            shared.Fail(path + ": " + std::strerror(errno));
            break;
        }
        left -= size;
    }
    if (::close(fd) != 0) shared.Fail(path + ": " + std::strerror(errno));
}

// Appends and commits a line every 20 ms until `done`; the number of commits.
uint64_t CommitLog(const std::string& path, const std::atomic<bool>& done, Shared& shared) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        shared.Fail(path + ": " + std::strerror(errno));
        return 0;
    }
    static const char kLine[] = "20240106T09:00:00.000Z Processing Thread[0] ... a line of the run log\n";
    uint64_t commits = 0;
    while (!done.load()) {
        if (!WriteAll(fd, kLine, sizeof kLine - 1) || ::fdatasync(fd) != 0) {
            shared.Fail(path + ": " + std::strerror(errno));
            break;
        }
        ++commits;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The last commit, after the files' last bytes, as a run's log has one at its end.
    if (WriteAll(fd, kLine, sizeof kLine - 1) && ::fdatasync(fd) == 0) ++commits;
    ::close(fd);
    return commits;
}

int Usage() {
    std::fprintf(stderr, "Usage: zarn-write-only [-threads N] [-block BYTES] [-commit-log] BYTES FOLDER\n");
    return 2;
}

bool ParseCount(const char* text, uint64_t& value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-') return false;
    value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    uint64_t blockSize = 1 << 20;
    bool commitLog = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
            if (threads < 1 || threads > 64) return Usage();
        } else if (arg == "-block" && i + 1 < argc) {
            if (!ParseCount(argv[++i], blockSize) || blockSize == 0 || blockSize % kAlignment != 0 ||
                blockSize > (uint64_t{1} << 30))
                return Usage();
        } else if (arg == "-commit-log") {
            commitLog = true;
        } else if (!arg.empty() && arg[0] != '-') {
            words.push_back(arg);
        } else {
            return Usage();
        }
    }
    uint64_t bytes = 0;
    if (words.size() != 2 || !ParseCount(words[0].c_str(), bytes)) return Usage();
    const std::string& folder = words[1];

    void* memory = nullptr;
    if (posix_memalign(&memory, kAlignment, blockSize) != 0) {
        std::fprintf(stderr, "zarn-write-only: no memory for a block of %llu bytes\n",
                     static_cast<unsigned long long>(blockSize));
        return 2;
    }
    // Text-like bytes, so that no file system can store them as holes or compress them away.
    char* block = static_cast<char*>(memory);
    static const char kLine[] = "<134>1 2024-01-06T09:00:00.000Z 10.0.0.1 fwlog - - action=allow rule=14 len=512\n";
    for (size_t i = 0; i < blockSize; ++i) block[i] = kLine[i % (sizeof kLine - 1)];

    Shared shared;
    std::atomic<bool> done{false};
    uint64_t commits = 0;
    std::thread committer;
    if (commitLog) committer = std::thread([&] { commits = CommitLog(folder + "/write-only.log", done, shared); });
    std::vector<std::thread> running;
    const uint64_t share = bytes / static_cast<uint64_t>(threads);
    for (int t = 0; t < threads; ++t) {
        uint64_t mine = share + (t == 0 ? bytes % static_cast<uint64_t>(threads) : 0);
        std::string path = folder + "/write-only." + std::to_string(t);
        running.emplace_back(WriteFile, path, mine, block, static_cast<size_t>(blockSize), std::ref(shared));
    }
    for (std::thread& t : running) t.join();
    if (committer.joinable()) {
        done = true;
        committer.join();
    }
    std::free(memory);

    std::printf("bytes=%llu files=%d block=%llu direct=%s", static_cast<unsigned long long>(bytes), threads,
                static_cast<unsigned long long>(blockSize),
                shared.fallback.empty() ? "yes" : ("no (" + shared.fallback + ")").c_str());
    if (commitLog) std::printf(" commits=%llu", static_cast<unsigned long long>(commits));
    std::printf("\n");
    return shared.failed ? 1 : 0;
}

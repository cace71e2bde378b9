// zarn-inflate-only: the decompression limit of an export. Walks every ".dat"
// archive below a data folder and decompresses every member into a buffer it
// discards: nothing is split, filtered, formatted or written. Devices (the
// folders two levels above their archives) are handed out to the threads one
// at a time, as the exporter does.
//
//   zarn-inflate-only [-threads N] [-mode zlib|reader|libdeflate] DATA
//   zarn-inflate-only -has-reader-mode
//
// zlib (the default) streams every member through the project's archive
// reader with zlib inflate into the 1 MiB read buffer, CRC-32 checked on
// close; a one-call path of the reader is switched off. reader reads the same
// way with the reader's own settings, whole-member path included.
// libdeflate reads each member's compressed bytes whole and decompresses them
// in one call into a buffer of the header's uncompressed size, CRC-32 checked
// too. Prints one line of totals; exits 1 when any archive or member failed.
// -has-reader-mode exits 0 when the reader has a path that reader mode adds.
#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/nuggetfile.h"
#include "store/unzarchive.h"

namespace {

struct Totals {
    int64_t archives = 0;
    int64_t members = 0;
    int64_t compressed = 0;
    int64_t uncompressed = 0;
    int64_t errors = 0;
};

// A byte buffer that grows to the largest member seen and never zeroes.
class Buffer {
public:
    unsigned char* Reserve(size_t size) {
        if (size > capacity_) {
            data_.reset(new unsigned char[size]);
            capacity_ = size;
        }
        return data_.get();
    }

private:
    std::unique_ptr<unsigned char[]> data_;
    size_t capacity_ = 0;
};

bool ReadAt(int fd, unsigned char* to, size_t size, int64_t position) {
    while (size > 0) {
        ssize_t got = pread(fd, to, size, position);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        to += got;
        size -= static_cast<size_t>(got);
        position += got;
    }
    return true;
}

enum class Mode { Zlib, Reader, Libdeflate };

#ifdef ZARN_READER_HAS_WHOLE_MEMBER_LIMIT
constexpr bool kReaderHasWholeMemberPath = true;
#else
constexpr bool kReaderHasWholeMemberPath = false;
#endif

class Worker {
public:
    explicit Worker(Mode mode) : mode_(mode), libdeflate_(mode == Mode::Libdeflate) {
        if (libdeflate_) {
            decompressor_ = libdeflate_alloc_decompressor();
            if (decompressor_ == nullptr) {
                std::fprintf(stderr, "zarn-inflate-only: libdeflate_alloc_decompressor failed\n");
                std::exit(2);
            }
        } else {
            readBuffer_.reset(new char[zarn::kReadBufferSize + 1]);
        }
    }
    ~Worker() {
        if (decompressor_ != nullptr) libdeflate_free_decompressor(decompressor_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Archive(const std::string& path) {
        unzArchive* archive = unzOpen(path.c_str());
        if (archive == nullptr) {
            Fail(path, "cannot open archive");
            return;
        }
#ifdef ZARN_READER_HAS_WHOLE_MEMBER_LIMIT
        if (mode_ == Mode::Zlib) unzSetWholeMemberLimit(archive, 0);
#endif
        int fd = -1;
        if (libdeflate_) {
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                Fail(path, std::strerror(errno));
                unzCloseArchive(archive);
                return;
            }
        }
        ++totals.archives;
        do {
            unzMemberInfo info;
            int64_t position = 0;
            if (unzGetCurrentMemberInfo(archive, &info, &position, nullptr, 0) != UNZ_OK) {
                Fail(path, "unreadable member header");
                break;
            }
            ++totals.members;
            totals.compressed += info.compressedSize;
            totals.uncompressed += info.uncompressedSize;
            if (libdeflate_) {
                WholeMember(fd, path, info, position);
            } else {
                StreamMember(archive, path);
            }
        } while (unzGoToNextMember(archive) == UNZ_OK);
        if (fd >= 0) close(fd);
        unzCloseArchive(archive);
    }

    Totals totals;

private:
    void Fail(const std::string& path, const char* what) {
        std::fprintf(stderr, "zarn-inflate-only: %s: %s\n", path.c_str(), what);
        ++totals.errors;
    }

    void StreamMember(unzArchive* archive, const std::string& path) {
        if (unzOpenCurrentMember(archive) != UNZ_OK) {
            Fail(path, "cannot open member");
            return;
        }
        int count;
        while ((count = unzReadCurrentMember(archive, readBuffer_.get(), zarn::kReadBufferSize)) > 0) {
        }
        if (count < 0) Fail(path, "member read failed");
        if (unzCloseCurrentMember(archive) != UNZ_OK && count == 0) Fail(path, "member CRC mismatch");
    }

    void WholeMember(int fd, const std::string& path, const unzMemberInfo& info, int64_t position) {
        const int64_t dataAt = position + static_cast<int64_t>(kLocalHeaderSize) + info.nameLength + info.extraLength;
        unsigned char* out = output_.Reserve(std::max<size_t>(info.uncompressedSize, 1));
        size_t produced = 0;
        if (info.compressionMethod == 0) {
            // A stored member: its bytes are the data.
            produced = std::min(info.compressedSize, info.uncompressedSize);
            if (!ReadAt(fd, out, produced, dataAt)) {
                Fail(path, "member read failed");
                return;
            }
        } else {
            unsigned char* in = input_.Reserve(std::max<size_t>(info.compressedSize, 1));
            if (!ReadAt(fd, in, info.compressedSize, dataAt)) {
                Fail(path, "member read failed");
                return;
            }
            libdeflate_result result = libdeflate_deflate_decompress(decompressor_, in, info.compressedSize, out,
                                                                     info.uncompressedSize, &produced);
            if (result != LIBDEFLATE_SUCCESS) {
                Fail(path, "member does not decompress");
                return;
            }
        }
        if (libdeflate_crc32(0, out, produced) != info.crc) Fail(path, "member CRC mismatch");
    }

    Mode mode_;
    bool libdeflate_;
    libdeflate_decompressor* decompressor_ = nullptr;
    std::unique_ptr<char[]> readBuffer_;
    Buffer input_;
    Buffer output_;
};

int Usage() {
    std::fprintf(stderr,
                 "Usage: zarn-inflate-only [-threads N] [-mode zlib|reader|libdeflate] DATA\n"
                 "       zarn-inflate-only -has-reader-mode\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 1;
    Mode mode = Mode::Zlib;
    std::string data;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
            if (threads < 1 || threads > 64) return Usage();
        } else if (arg == "-mode" && i + 1 < argc) {
            std::string name = argv[++i];
            if (name == "zlib") {
                mode = Mode::Zlib;
            } else if (name == "reader") {
                mode = Mode::Reader;
            } else if (name == "libdeflate") {
                mode = Mode::Libdeflate;
            } else {
                return Usage();
            }
        } else if (arg == "-has-reader-mode") {
            return kReaderHasWholeMemberPath ? 0 : 1;
        } else if (!arg.empty() && arg[0] != '-' && data.empty()) {
            data = arg;
        } else {
            return Usage();
        }
    }
    if (data.empty()) return Usage();

    // Device folder -> its archives, both in name order.
    std::map<std::string, std::vector<std::string>> byDevice;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(data, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        if (it->is_regular_file() && path.extension() == ".dat")
            byDevice[path.parent_path().parent_path().string()].push_back(path.string());
    }
    if (ec) {
        std::fprintf(stderr, "zarn-inflate-only: %s: %s\n", data.c_str(), ec.message().c_str());
        return 2;
    }
    std::vector<std::vector<std::string>> devices;
    for (auto& [device, archives] : byDevice) {
        std::sort(archives.begin(), archives.end());
        devices.push_back(std::move(archives));
    }
    if (devices.empty()) {
        std::fprintf(stderr, "zarn-inflate-only: no .dat archives below %s\n", data.c_str());
        return 2;
    }

    std::atomic<size_t> next{0};
    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < threads; ++t) workers.push_back(std::make_unique<Worker>(mode));
    auto work = [&](Worker& worker) {
        for (size_t d; (d = next.fetch_add(1)) < devices.size();)
            for (const std::string& archive : devices[d]) worker.Archive(archive);
    };
    std::vector<std::thread> running;
    for (int t = 1; t < threads; ++t) running.emplace_back(work, std::ref(*workers[t]));
    work(*workers[0]);
    for (std::thread& t : running) t.join();

    Totals all;
    for (const auto& worker : workers) {
        all.archives += worker->totals.archives;
        all.members += worker->totals.members;
        all.compressed += worker->totals.compressed;
        all.uncompressed += worker->totals.uncompressed;
        all.errors += worker->totals.errors;
    }
    std::printf("devices=%zu archives=%lld members=%lld compressed=%lld uncompressed=%lld errors=%lld\n",
                devices.size(), static_cast<long long>(all.archives), static_cast<long long>(all.members),
                static_cast<long long>(all.compressed), static_cast<long long>(all.uncompressed),
                static_cast<long long>(all.errors));
    return all.errors == 0 ? 0 : 1;
}

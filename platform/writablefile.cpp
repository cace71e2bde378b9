/*
 * Wraps a C stdio stream as a WritableFile that answers with errno-style codes. Append uses the
 * unlocked stream writes. Truncate, WriteAt and Close all call Flush first, and Flush clears the
 * stream's error flag so each failure is reported once. size_ tracks the end of the file, buffered
 * bytes included, and WriteAt seeks back to it after writing in place. Sync and Truncate work on
 * the descriptor or Windows handle beneath the stream.
 */
#include "platform/writablefile.h"

#include <cerrno>
#include <memory>

#include "platform/streamio.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zarn {

namespace {

class StreamFile final : public WritableFile {
public:
    StreamFile(FILE* stream, uint64_t size, bool positional)
        : stream_(stream), size_(size), positional_(positional) {}
    ~StreamFile() override { Close(); }

    int Append(const char* data, size_t size) override {
        if (stream_ == nullptr) return EBADF;
        // The size is counted when bytes are handed over, so Size includes bytes still waiting in
        // the stream buffer.
        size_ += size;
        // The file belongs to its owner alone: no stream locking needed.
        if (WriteUnlocked(data, 1, size, stream_) == size) return 0;
        // Returns the errno left by the failed write, or EIO when the stream set none.
        return errno != 0 ? errno : EIO;
    }

    int Flush() override {
        if (stream_ == nullptr) return EBADF;
        // errno is cleared so that a value left over from before the flush is not taken as this
        // flush's error.
        errno = 0;
        if (FlushUnlocked(stream_) == 0 && std::ferror(stream_) == 0) return 0;
        // An error flag left by an earlier write keeps no error number.
        const int error = errno != 0 ? errno : EIO;
        // Clearing the flag is what makes Flush forget an error once it has reported it.
        std::clearerr(stream_);
        return error;
    }

    int Sync() override {
        if (stream_ == nullptr) return EBADF;
#ifdef _WIN32
        // _get_osfhandle gives the Win32 handle beneath the CRT descriptor, and FlushFileBuffers
        // writes the system's cached data for it to disk.
        HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(StreamDescriptor(stream_)));
        if (handle != INVALID_HANDLE_VALUE && ::FlushFileBuffers(handle)) return 0;
        return handle == INVALID_HANDLE_VALUE ? EBADF : EIO;
#else
        // fdatasync skips metadata that is not needed to read the data back.
        return ::fdatasync(StreamDescriptor(stream_)) == 0 ? 0 : errno;
#endif
    }

    int Truncate(uint64_t size) override {
        // Buffered bytes must reach the file first, or a later flush would write them past the new
        // end.
        if (int error = Flush(); error != 0) return error;
#ifdef _WIN32
        HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(StreamDescriptor(stream_)));
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size);
        if (handle == INVALID_HANDLE_VALUE) return EBADF;
        // SetEndOfFile cuts the file at the handle's position, hence the seek to `size` first.
        if (!::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle)) return EIO;
#else
        if (::ftruncate(StreamDescriptor(stream_), static_cast<off_t>(size)) != 0) return errno;
#endif
        size_ = size;
        return 0;
    }

    int Close() override {
        if (stream_ == nullptr) return 0;
        int error = Flush();
        errno = 0;
        // A flush error takes precedence over a close error. The stream is released either way, so
        // later calls see a null stream and fail with EBADF, while a second Close returns 0.
        if (std::fclose(stream_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
        stream_ = nullptr;
        return error;
    }

    uint64_t Size() const override { return size_; }

    int WriteAt(const char* data, size_t size, uint64_t offset) override {
        if (stream_ == nullptr) return EBADF;
        if (!positional_) return ENOTSUP;
        // Only bytes already counted may be overwritten: 5 bytes at offset 10 need size_ of at
        // least 15.
        if (offset + size > size_) return EINVAL;
        if (int error = Flush(); error != 0) return error;
        errno = 0;
        // Flushing right after the write makes the bytes land at `offset` before the stream seeks
        // back.
        bool written = Seek(offset) && std::fwrite(data, 1, size, stream_) == size && FlushUnlocked(stream_) == 0;
        int error = written ? 0 : (errno != 0 ? errno : EIO);
        // Seeking back to size_ puts later appends at the end again, even when the write failed.
        if (!Seek(size_) && error == 0) error = errno != 0 ? errno : EIO;
        std::clearerr(stream_);
        return error;
    }

    void SetBuffer(size_t size) override {
        if (stream_ == nullptr) return;
        buffer_.reset(size > 0 ? new char[size] : nullptr);
        // A size of 0 makes the stream unbuffered; otherwise the stream buffers fully in the
        // memory held by buffer_.
        std::setvbuf(stream_, buffer_.get(), size > 0 ? _IOFBF : _IONBF, size);
    }

#ifdef _WIN32
    // Direct writes and cache advice are not used here.
    int Descriptor() const override { return -1; }
#else
    int Descriptor() const override { return stream_ != nullptr ? StreamDescriptor(stream_) : -1; }
#endif

private:
    // The 64-bit forms _fseeki64 and fseeko are used because plain fseek takes a long.
    bool Seek(uint64_t offset) {
#ifdef _WIN32
        return ::_fseeki64(stream_, static_cast<__int64>(offset), SEEK_SET) == 0;
#else
        return ::fseeko(stream_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    }

    FILE* stream_;
    uint64_t size_;
    // When false, WriteAt returns ENOTSUP, because a stream opened for appending writes at the end
    // wherever it was seeked to.
    bool positional_;
    std::unique_ptr<char[]> buffer_;  // the stream's, until the destructor's Close
};

}  // namespace

std::unique_ptr<WritableFile> StreamWritableFile(FILE* stream, uint64_t size, bool positional) {
    return std::make_unique<StreamFile>(stream, size, positional);
}

}  // namespace zarn

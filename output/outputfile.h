// The output files of a thread: one open file at a time, named after the
// message source, the archive and the thread, split below 4 GB on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "output/compression.h"
#include "output/destination.h"
#include "platform/writablefile.h"
#include "platform/writebehind.h"

namespace zarn {

class FileSystem;

// Output files are written through a buffer of this size.
inline constexpr size_t kOutputBufferSize = 1 << 20;

// What the run behind a thread's output files learns of them.
class OutputFileEvents {
public:
    // A line was written (for the preview).
    virtual void OnOutputLine(const char* line, size_t length) = 0;
    // Buffered lines for the file at `path` could not be written: lines
    // were lost. A closed file was cut back to its last whole line.
    virtual void OnOutputWriteError(const std::string& path, int error) = 0;
    // A file was closed after `bytes` in `lines` were appended to it.
    virtual void OnOutputFileClosed(const std::string& /*path*/, uint64_t /*bytes*/, uint64_t /*lines*/) {}
    // The output file for the current archive was opened (at `path`), or
    // could not be (`error`: its error number, -1 for an empty name part).
    virtual void OnOutputOpened(const std::string& /*path*/) {}
    virtual void OnOutputOpenFailed(const std::string& /*path*/, int /*error*/) {}
    // An output file could not be cut back to `size`: lines stay in it that
    // should not.
    virtual void OnOutputCutBackFailed(const std::string& /*path*/, int /*error*/) {}

protected:
    ~OutputFileEvents() = default;
};

// One thread's output: the settings that name its files and the file it has open.
struct ThreadOutput {
    std::string output;  // the output folder
    int32_t format = 0;
    int32_t threadIndex = 0;
    bool limit = false;
    FileSystem* outputFileSystem = nullptr;  // null: the native one
    OutputFileEvents* outputEvents = nullptr;

    // Compressed files: lines gather in compressedText and go to the file as
    // one member each time kCompressionBlockSize bytes are together, when the
    // file closes and when it is flushed. outputFileSize then counts the
    // bytes on the disk (members written), not the text waiting.
    // Incremental runs: a new compressed file's first member is made durable
    // before the state records the file.
    bool syncStarts = false;
    Compression compression = Compression::None;
    int32_t compressionLevel = 0;
    // Full blocks become members on a thread beside this one (a core would
    // otherwise stay idle); the members that end a file, a flush or a
    // boundary are made here, after the one in the making is written.
    bool compressBeside = false;
    std::unique_ptr<BlockCompressor> compressor;
    std::unique_ptr<CompressionThread> compressionThread;
    std::string compressedText;
    std::vector<char> compressedMember;
    // A member boundary asked for in the middle of compressedText (the start
    // of a Nugget File): the next member ends there. Once it is written,
    // boundaryResolved is set and boundarySize holds the file's size there.
    size_t boundaryAt = std::string::npos;
    bool boundaryResolved = false;
    uint64_t boundarySize = 0;
    // A member could not be made (the library's memory ran out): lines were lost.
    int compressionError = 0;

    std::unique_ptr<WritableFile> outputFile;
    std::string outputPath;  // of outputFile; else of the file last closed or that last failed to open
    uint64_t outputFileSize = 0;  // bytes in outputFile, buffered ones included
    uint64_t outputOpenedSize = 0;  // outputFileSize when it was opened
    uint64_t outputLines = 0;       // lines appended since then
    bool outputFlushFailed = false;  // lines of the open file were lost at a flush
    // A flush on the way (handing the file to the disk) failed: lines were
    // lost, answered at the next FlushOutputFile or CloseOutputFile.
    int outputWriteError = 0;
    WriteBehind outputWriteBehind;
    // Where the file system takes direct writes, outputFile's stream is left
    // idle and the lines go through this instead.
    DirectWriter outputDirect;
};

// Files stop growing at 4 GiB less 16 KiB, so that one more line of at most
// 16 KiB never takes a file past 4 GiB.
inline constexpr uint64_t kOutputFileLimit = 0xFFFFC000ull;
// A compressed file stops growing this far below 4 GiB: the next member
// (at most kCompressionBlockSize of text and a line, each of which may grow
// a little when compressed) then still ends below 4 GiB.
inline constexpr uint64_t kCompressedFileLimit = 0x100000000ull - (2u << 20);
// Opening a file is tried this many times in a row before it fails.
inline constexpr int kOutputOpenAttempts = 6;

// Opens the output file for the given name parts into out.outputFile: 0 on
// success, -1 when an input is empty, or the error number of the last failed open.
int OpenOutputFile(ThreadOutput& out, const char* host, const char* appName, const char* archiveStem);
// Queues a copy for the preview and appends the line and a line feed.
void WriteOutputLine(ThreadOutput& out, const char* line, size_t length);
// Closes the output file. When lines were lost, the file is cut back to its
// last whole line, and its size and the lines reported are those on disk.
void CloseOutputFile(ThreadOutput& out);
// Hands every line written so far to the file system, so that a sync of the
// file makes them durable. False, with the error number, when lines were
// lost; that failure is then not reported again when the file closes.
bool FlushOutputFile(ThreadOutput& out, int& error);
// The size at which the file stops growing: kOutputFileLimit, or
// kCompressedFileLimit for compressed files.
uint64_t OutputFileLimit(const ThreadOutput& out);
// Compressed files of `folder` whose first member a run left unfinished (a
// file shorter than a member of no lines: a run stopped between creating the
// file and writing that member) start again with that member, so that no file
// stays that its tools refuse. Returns the names of the files started again.
std::vector<std::string> RepairCompressedFileStarts(FileSystem& fs, const std::string& folder, Compression compression);
// Compressed files: the next member ends here (the lines written so far).
// The file's size at that point is in boundarySize once boundaryResolved.
void MarkMemberBoundary(ThreadOutput& out);

// The thread's output files as its destination: an archive's lines go into
// the file named after it, opened at its first kept line. With commit points
// (the incremental mode) it knows, for every file written since the last
// commit, the size to cut it back to, and a commit makes every file written
// since the last one durable at once.
class FileDestination final : public LineDestination, private OutputFileEvents {
public:
    // Works on `out`, whose events it passes on; `commitPoints`: Commit and
    // the cut-backs are used.
    FileDestination(ThreadOutput& out, bool commitPoints);
    ~FileDestination() override;

    void BeginArchive(const std::string& archivePath, const std::string& stem) override;
    bool IsOpen() const override { return out_.outputFile != nullptr; }
    bool Open(const char* host, const char* appName, OutputSizes& opened) override;
    bool WriteLine(const char* line, size_t length) override;
    void BeginNuggetFile() override;
    void CutBackNuggetFile() override;
    bool Commit(OutputSizes& sizes) override;
    void Committed() override;
    void CutBack() override;
    void EndArchive() override;
    void Close() override;

private:
    void OnOutputLine(const char* line, size_t length) override;
    void OnOutputWriteError(const std::string& path, int error) override;
    void OnOutputFileClosed(const std::string& path, uint64_t bytes, uint64_t lines) override;
    FileSystem& fileSystem();
    // The open file was closed (at the size limit or the archive's end):
    // the next commit records its size and makes it durable.
    void NoteClosed();
    // Cuts each file back to its size; true when every one was.
    bool CutBackTo(const std::vector<std::pair<std::string, uint64_t>>& files, OutputSizes* cutTo);

    ThreadOutput& out_;
    OutputFileEvents* events_;
    const bool commitPoints_;
    std::string stem_;
    // Files written since the last commit -> their committed size.
    std::vector<std::pair<std::string, uint64_t>> sinceCommit_;
    // Sizes the next commit records besides the open file's.
    OutputSizes toRecord_;
    // Files closed since the last commit, made durable by the next.
    std::vector<std::string> unsynced_;
    // The current Nugget File's first line in each file it was written to.
    std::vector<std::pair<std::string, uint64_t>> nuggetFileStart_;
    // The first of those is a member boundary of a compressed file, whose
    // size is settled when the member before it is written.
    bool nuggetStartAtBoundary_ = false;
    // Lines were lost since the last commit.
    bool lost_ = false;
};

// Kept lines for a LineSink (standard output): gathered in blocks of whole
// lines, each handed to the sink at once, so that the lines of several
// threads never mix. Nothing to open, commit or cut back.
class SinkDestination final : public LineDestination {
public:
    explicit SinkDestination(LineSink& sink) : sink_(sink) {}
    ~SinkDestination() override { Close(); }

    bool WriteLine(const char* line, size_t length) override;
    void Close() override;

private:
    LineSink& sink_;
    std::string block_;
    bool closed_ = false;
};

// A name part from archive contents made safe for a file name: separators and
// control characters become '_'.
std::string SanitizeNamePart(const char* part);

}  // namespace zarn

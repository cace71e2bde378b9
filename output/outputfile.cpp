#include "output/outputfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "output/exportformat.h"
#include "platform/filesystem.h"

namespace zarn {

std::string SanitizeNamePart(const char* part) {
    std::string safe(part);
    for (char& c : safe) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
    }
    return safe;
}

namespace {

// Room for a block of text and the line that fills it, as a rule.
constexpr size_t kCompressedTextRoom = kCompressionBlockSize + kOutputBufferSize / 16;

// After lines were lost the file may end within a line: it is cut back to its
// last whole line (never below `from`, where this opening began), so that
// nothing appended later is glued to a partial one. Sets `size` to the bytes
// on disk and returns the lines from `from` to there; false where the file
// cannot be read back.
bool CutToLastWholeLine(FileSystem& fs, const std::string& path, uint64_t from, uint64_t& size, uint64_t& lines) {
    int error = 0;
    if (!fs.RegularFileSize(path, size, error)) return false;
    std::unique_ptr<ReadableFile> file = fs.OpenShared(path, error);
    if (!file || size < from) return false;
    uint64_t whole = from;
    lines = 0;
    std::vector<char> buffer(1 << 20);
    if (file->Seek(static_cast<int64_t>(from), SeekOrigin::Begin, error) < 0) return false;
    for (uint64_t at = from; at < size;) {
        const int64_t n = file->Read(buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - at)), error);
        if (n <= 0) break;
        for (int64_t i = 0; i < n; ++i) {
            if (buffer[static_cast<size_t>(i)] != '\n') continue;
            ++lines;
            whole = at + static_cast<uint64_t>(i) + 1;
        }
        at += static_cast<uint64_t>(n);
    }
    file.reset();
    if (whole < size && fs.TruncateFile(path, whole, error)) size = whole;
    return true;
}

// Appends bytes to the open file: through the direct writer where it took the
// file, else through the stream.
void AppendToFile(ThreadOutput& out, const char* data, size_t size) {
    if (out.outputDirect.Active()) {
        out.outputDirect.Append(data, size);
    } else {
        out.outputFile->Append(data, size);
    }
}

// Appends the member in compressedMember to the file, when it was made;
// else notes that its lines were lost.
void AppendMember(ThreadOutput& out, bool made) {
    if (!made) {
        out.compressionError = ENOMEM;
        return;
    }
    AppendToFile(out, out.compressedMember.data(), out.compressedMember.size());
    out.outputFileSize += out.compressedMember.size();
}

// Writes `size` bytes of text into the file as one member.
void WriteMember(ThreadOutput& out, const char* text, size_t size) {
    if (size == 0) return;
    AppendMember(out, out.compressor->Compress(text, size, out.compressedMember));
}

// Writes the member being made beside this thread, if any, once it is made.
// (The file is still open: it closes only after that member is written.)
void TakeMemberMadeBeside(ThreadOutput& out) {
    if (out.compressionThread == nullptr || !out.compressionThread->Pending()) return;
    AppendMember(out, out.compressionThread->Finish(out.compressedMember));
}

// The lines waiting become a member (two, when a boundary was asked for
// inside them). The file's size then is a member boundary.
void EndMember(ThreadOutput& out) {
    if (out.compressor == nullptr) return;
    TakeMemberMadeBeside(out);
    std::string& text = out.compressedText;
    if (out.outputFile != nullptr) {
        size_t at = out.boundaryAt;
        if (at != std::string::npos && at <= text.size()) {
            WriteMember(out, text.data(), at);
            out.boundarySize = out.outputFileSize;
            out.boundaryResolved = true;
            WriteMember(out, text.data() + at, text.size() - at);
        } else {
            WriteMember(out, text.data(), text.size());
        }
    }
    out.boundaryAt = std::string::npos;
    text.clear();
}

// A full block of lines (of an open file) becomes a member: beside this
// thread where the run has a thread for it, unless a boundary lies inside the
// block or the file is so near its size limit that only the finished member's
// size tells whether it closes. The file then closes at the same member
// either way.
void EndFullMember(ThreadOutput& out) {
    TakeMemberMadeBeside(out);
    if (out.compressionThread == nullptr || out.boundaryAt != std::string::npos ||
        (out.limit && out.outputFileSize + out.compressor->Bound(out.compressedText.size()) >= OutputFileLimit(out))) {
        EndMember(out);
        return;
    }
    out.compressionThread->Start(out.compressedText);
    // The buffer given back is the one of the member before (once there was one).
    out.compressedText.reserve(kCompressedTextRoom);
}

// Takes the error of a member that could not be made; 0 when there was none.
int TakeCompressionError(ThreadOutput& out) {
    int error = out.compressionError;
    out.compressionError = 0;
    return error;
}

// Closes the file without a word: it failed before it took a line.
void DiscardOutputFile(ThreadOutput& out) {
    int ignored = 0;
    if (out.outputDirect.Active()) out.outputDirect.Close(ignored);
    out.outputWriteBehind.Close(out.outputFileSize);
    out.outputFile->Close();
    out.outputFile.reset();
    out.outputWriteError = 0;
}

// A new compressed file starts with a member of no lines, on the disk (made
// durable where files are synced) before anything records the file's size:
// the file is then never empty, which the tools that read it refuse, even
// when a cut-back takes every line out again. 0, or the error number.
int StartCompressedFile(ThreadOutput& out) {
    if (!out.compressor->Compress("", 0, out.compressedMember)) return ENOMEM;
    AppendMember(out, true);
    int error = 0;
    bool written;
    if (out.outputDirect.Active()) {
        written = out.outputDirect.Flush(error);
    } else {
        error = out.outputFile->Flush();
        written = error == 0;
    }
    if (written && out.syncStarts) {
        error = out.outputFile->Sync();
        written = error == 0;
    }
    return written ? 0 : (error != 0 ? error : EIO);
}

}  // namespace

uint64_t OutputFileLimit(const ThreadOutput& out) {
    return out.compression == Compression::None ? kOutputFileLimit : kCompressedFileLimit;
}

std::vector<std::string> RepairCompressedFileStarts(FileSystem& fs, const std::string& folder, Compression compression) {
    std::vector<std::string> repaired;
    std::vector<char> empty;
    if (!EmptyMember(compression, CompressionDefaultLevel(compression), empty)) return repaired;
    const std::string suffix = std::string(".log") + CompressionSuffix(compression);
    std::vector<FolderEntry> entries;
    fs.ListFolder(folder, entries);
    for (const FolderEntry& entry : entries) {
        if (entry.isLink || entry.name.size() < suffix.size() ||
            entry.name.compare(entry.name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string path = JoinPath(folder, entry.name);
        uint64_t size = 0;
        int error = 0;
        if (!fs.RegularFileSize(path, size, error) || size >= empty.size()) continue;
        std::unique_ptr<WritableFile> file = fs.OpenAppend(path, error);
        if (file == nullptr) continue;
        bool written = (size == 0 || file->Truncate(0) == 0) && file->Append(empty.data(), empty.size()) == 0 &&
                       file->Flush() == 0 && file->Sync() == 0;
        written = file->Close() == 0 && written;
        if (written) repaired.push_back(entry.name);
    }
    return repaired;
}

void MarkMemberBoundary(ThreadOutput& out) {
    out.boundaryAt = std::string::npos;
    out.boundaryResolved = false;
    if (out.compressor == nullptr || out.outputFile == nullptr) return;
    // The size there counts the member in the making.
    TakeMemberMadeBeside(out);
    if (out.compressedText.empty()) {
        out.boundarySize = out.outputFileSize;
        out.boundaryResolved = true;
    } else {
        out.boundaryAt = out.compressedText.size();
    }
}

void CloseOutputFile(ThreadOutput& out) {
    if (out.outputFile == nullptr) return;
    EndMember(out);
    // Lines are buffered, so a full disk mostly shows only here: lines were
    // lost, and the run must not report success.
    bool failed;
    int error = 0;
    if (out.outputDirect.Active()) {
        failed = !out.outputDirect.Close(error);
    } else {
        error = out.outputFile->Flush();
        failed = error != 0;
    }
    // A flush on the way (to hand the file to the disk) failed before.
    if (!failed && out.outputWriteError != 0) {
        failed = true;
        error = out.outputWriteError;
    }
    out.outputWriteError = 0;
    if (!failed && out.compressionError != 0) {
        failed = true;
        error = TakeCompressionError(out);
    }
    FileSystem& fs = out.outputFileSystem != nullptr ? *out.outputFileSystem : FileSystem::Native();
    out.outputWriteBehind.Close(out.outputFileSize);
    if (const int closing = out.outputFile->Close(); closing != 0 && !failed) {
        failed = true;
        error = closing;
    }
    out.outputFile.reset();
    // (A compressed file's text is not searched for line ends: its members
    // are what a cut-back keeps whole.)
    if ((failed || out.outputFlushFailed) && out.compression == Compression::None) {
        uint64_t size = 0;
        uint64_t lines = 0;
        if (CutToLastWholeLine(fs, out.outputPath, out.outputOpenedSize, size, lines)) {
            out.outputFileSize = size;
            out.outputLines = lines;
        }
    }
    out.outputFlushFailed = false;
    if (out.outputEvents != nullptr)
        out.outputEvents->OnOutputFileClosed(out.outputPath, out.outputFileSize - out.outputOpenedSize, out.outputLines);
    if (failed) {
        // An error flag left by an earlier write keeps no error number.
        if (error == 0) error = EIO;
        if (out.outputEvents != nullptr) out.outputEvents->OnOutputWriteError(out.outputPath, error);
    }
}

int OpenOutputFile(ThreadOutput& out, const char* host, const char* appName, const char* archiveStem) {
    CloseOutputFile(out);
    if (out.output.empty() || host == nullptr || *host == '\0' || appName == nullptr || *appName == '\0' ||
        archiveStem == nullptr || *archiveStem == '\0') {
        return -1;
    }
    FileSystem& fs = out.outputFileSystem != nullptr ? *out.outputFileSystem : FileSystem::Native();
    std::string folder = FormatFolderOf(out.output, out.format);
    if (!fs.IsDirectory(folder)) fs.CreateFolder(folder);

    if (out.compression != Compression::None && out.compressor == nullptr) {
        out.compressor = BlockCompressor::Create(out.compression, out.compressionLevel);
        if (out.compressor == nullptr) return ENOTSUP;
        out.compressedText.reserve(kCompressedTextRoom);
        if (out.compressBeside) {
            std::unique_ptr<BlockCompressor> beside = BlockCompressor::Create(out.compression, out.compressionLevel);
            if (beside == nullptr) return ENOTSUP;
            out.compressionThread = std::make_unique<CompressionThread>(std::move(beside));
        }
    }
    std::string prefix = JoinPath(folder, SanitizeNamePart(host) + "__" + SanitizeNamePart(appName) + "__" +
                                              SanitizeNamePart(archiveStem) + "__" +
                                              std::to_string(out.threadIndex) + ".");
    for (int sequence = 1;; ++sequence) {
        CloseOutputFile(out);
        out.outputPath = prefix + std::to_string(sequence) + ".log" + CompressionSuffix(out.compression);
        int error = 0;
        for (int attempt = 0; attempt < kOutputOpenAttempts && out.outputFile == nullptr; ++attempt) {
            out.outputFile = fs.OpenAppend(out.outputPath, error);
            // A link, folder or special file at the name stays one: no retry.
            if (error == ELOOP || error == ENXIO || error == EISDIR) break;
        }
        if (out.outputFile == nullptr) return error;
        if (out.outputDirect.Open(fs, out.outputFile->DirectDescriptor(), out.outputFileSize)) {
            // Nothing goes through the file's own writes: it needs no buffer.
            out.outputFile->SetBuffer(0);
            out.outputWriteBehind.Open(-1, out.outputFileSize);
        } else {
            out.outputFile->SetBuffer(kOutputBufferSize);
            out.outputFileSize = out.outputFile->Size();
            out.outputWriteBehind.Open(out.outputFile->Descriptor(), out.outputFileSize);
        }
        out.outputOpenedSize = out.outputFileSize;
        out.outputLines = 0;
        if (out.limit && out.outputFileSize >= OutputFileLimit(out)) continue;
        if (out.compressor != nullptr && out.outputFileSize == 0) {
            const int error = StartCompressedFile(out);
            if (error != 0) {
                DiscardOutputFile(out);
                return error;
            }
        }
        return 0;
    }
}

bool FlushOutputFile(ThreadOutput& out, int& error) {
    if (out.outputFile == nullptr) return true;
    EndMember(out);
    if (out.compressionError != 0) {
        error = TakeCompressionError(out);
        out.outputFlushFailed = true;
        return false;
    }
    if (out.outputDirect.Active()) {
        if (out.outputDirect.Flush(error)) return true;
        out.outputFlushFailed = true;
        return false;
    }
    error = out.outputFile->Flush();
    if (error == 0) error = out.outputWriteError;
    out.outputWriteError = 0;
    if (error == 0) return true;
    out.outputFlushFailed = true;
    return false;
}

void WriteOutputLine(ThreadOutput& out, const char* line, size_t length) {
    if (out.outputEvents != nullptr) out.outputEvents->OnOutputLine(line, length);
    if (out.outputFile == nullptr) return;
    if (out.compressor != nullptr) {
        out.compressedText.append(line, length);
        out.compressedText.push_back('\n');
        if (out.compressedText.size() >= kCompressionBlockSize) EndFullMember(out);
    } else if (out.outputDirect.Active()) {
        out.outputDirect.Append(line, length);
        out.outputDirect.Append('\n');
    } else {
        // (A failed append is answered by the next flush.)
        out.outputFile->Append(line, length);
        out.outputFile->Append("\n", 1);
    }
    ++out.outputLines;
    // The file is only ever appended to by this thread, so its size is known
    // without asking the file system after every line.
    if (out.compressor == nullptr) out.outputFileSize += length + 1;
    if (out.limit && out.outputFileSize >= OutputFileLimit(out)) {
        CloseOutputFile(out);
    } else if (out.outputWriteBehind.Due(out.outputFileSize)) {
        // A failed flush is answered at the next flush or the close.
        const int error = out.outputFile->Flush();
        if (error != 0 && out.outputWriteError == 0) out.outputWriteError = error;
        out.outputWriteBehind.Advance(out.outputFileSize);
    }
}

// ---- The output files as a destination ----

FileDestination::FileDestination(ThreadOutput& out, bool commitPoints)
    : out_(out), events_(out.outputEvents), commitPoints_(commitPoints) {
    out_.outputEvents = this;
}

FileDestination::~FileDestination() {
    CloseOutputFile(out_);
    out_.outputEvents = events_;
}

FileSystem& FileDestination::fileSystem() {
    return out_.outputFileSystem != nullptr ? *out_.outputFileSystem : FileSystem::Native();
}

void FileDestination::OnOutputLine(const char* line, size_t length) {
    if (events_ != nullptr) events_->OnOutputLine(line, length);
}

void FileDestination::OnOutputWriteError(const std::string& path, int error) {
    if (commitPoints_) lost_ = true;
    if (events_ != nullptr) events_->OnOutputWriteError(path, error);
}

void FileDestination::OnOutputFileClosed(const std::string& path, uint64_t bytes, uint64_t lines) {
    if (events_ != nullptr) events_->OnOutputFileClosed(path, bytes, lines);
}

void FileDestination::BeginArchive(const std::string&, const std::string& stem) { stem_ = stem; }

bool FileDestination::Open(const char* host, const char* appName, OutputSizes& opened) {
    const int code = OpenOutputFile(out_, host, appName, stem_.c_str());
    if (code != 0) {
        if (events_ != nullptr) events_->OnOutputOpenFailed(out_.outputPath, code);
        return false;
    }
    if (commitPoints_) {
        const bool known = std::any_of(sinceCommit_.begin(), sinceCommit_.end(),
                                       [&](const auto& file) { return file.first == out_.outputPath; });
        if (!known) sinceCommit_.emplace_back(out_.outputPath, out_.outputFileSize);
        nuggetFileStart_.emplace_back(out_.outputPath, out_.outputFileSize);
    }
    opened[LastPathComponent(out_.outputPath)] = out_.outputFileSize;
    if (events_ != nullptr) events_->OnOutputOpened(out_.outputPath);
    return true;
}

void FileDestination::NoteClosed() {
    toRecord_[LastPathComponent(out_.outputPath)] = out_.outputFileSize;
    if (std::find(unsynced_.begin(), unsynced_.end(), out_.outputPath) == unsynced_.end())
        unsynced_.push_back(out_.outputPath);
}

bool FileDestination::WriteLine(const char* line, size_t length) {
    WriteOutputLine(out_, line, length);
    if (IsOpen() || !commitPoints_) return true;
    // Closed at the size limit: its size is committed with the Nugget File
    // that filled it, unless closing it lost lines.
    if (lost_) return false;
    NoteClosed();
    return true;
}

void FileDestination::BeginNuggetFile() {
    if (!commitPoints_) return;
    nuggetFileStart_.clear();
    nuggetStartAtBoundary_ = false;
    if (!IsOpen()) return;
    // In a compressed file the Nugget File's first line starts a member; the
    // size there is known once that member is written.
    MarkMemberBoundary(out_);
    nuggetStartAtBoundary_ = out_.compressor != nullptr;
    nuggetFileStart_.emplace_back(out_.outputPath, out_.outputFileSize);
}

bool FileDestination::CutBackTo(const std::vector<std::pair<std::string, uint64_t>>& files, OutputSizes* cutTo) {
    CloseOutputFile(out_);
    bool whole = true;
    for (const auto& [path, size] : files) {
        int error = 0;
        if (!fileSystem().TruncateFile(path, size, error)) {
            if (events_ != nullptr) events_->OnOutputCutBackFailed(path, error);
            whole = false;
            continue;
        }
        if (cutTo != nullptr) (*cutTo)[LastPathComponent(path)] = size;
    }
    return whole;
}

void FileDestination::CutBackNuggetFile() {
    if (nuggetStartAtBoundary_ && !nuggetFileStart_.empty()) {
        // Lines of the Nugget File still waiting for their member are dropped
        // there; closing writes the rest and so settles the boundary.
        if (IsOpen() && out_.boundaryAt != std::string::npos) out_.compressedText.resize(out_.boundaryAt);
        CloseOutputFile(out_);
        if (out_.boundaryResolved) nuggetFileStart_.front().second = out_.boundarySize;
    }
    nuggetStartAtBoundary_ = false;
    CutBackTo(nuggetFileStart_, &toRecord_);
    nuggetFileStart_.clear();
}

bool FileDestination::Commit(OutputSizes& sizes) {
    // Lines lost when a file was closed: reported then.
    if (lost_) return false;
    int error = 0;
    if (IsOpen()) {
        bool failed = !FlushOutputFile(out_, error);
        if (!failed) {
            error = out_.outputFile->Sync();
            failed = error != 0;
        }
        if (failed) {
            OnOutputWriteError(out_.outputPath, error);
            return false;
        }
    }
    if (!unsynced_.empty() && !fileSystem().SyncClosedFiles(unsynced_, error)) {
        OnOutputWriteError(unsynced_.front(), error);
        return false;
    }
    for (const auto& [name, size] : toRecord_) sizes[name] = size;
    if (IsOpen()) sizes[LastPathComponent(out_.outputPath)] = out_.outputFileSize;
    return true;
}

void FileDestination::Committed() {
    toRecord_.clear();
    unsynced_.clear();
    sinceCommit_.clear();
    if (IsOpen()) sinceCommit_.emplace_back(out_.outputPath, out_.outputFileSize);
}

void FileDestination::CutBack() {
    CutBackTo(sinceCommit_, nullptr);
    sinceCommit_.clear();
    toRecord_.clear();
    unsynced_.clear();
    nuggetFileStart_.clear();
    lost_ = false;
}

void FileDestination::EndArchive() {
    if (!IsOpen()) return;
    CloseOutputFile(out_);
    if (commitPoints_) NoteClosed();
}

void FileDestination::Close() { CloseOutputFile(out_); }

// ---- Standard output as a destination ----

bool SinkDestination::WriteLine(const char* line, size_t length) {
    if (closed_) return true;
    if (block_.capacity() < kOutputBufferSize) block_.reserve(kOutputBufferSize);
    if (!block_.empty() && block_.size() + length + 1 > kOutputBufferSize) {
        if (!sink_.Write(block_.data(), block_.size())) closed_ = true;
        block_.clear();
    }
    block_.append(line, length);
    block_.push_back('\n');
    return true;
}

void SinkDestination::Close() {
    if (block_.empty()) return;
    if (!closed_ && !sink_.Write(block_.data(), block_.size())) closed_ = true;
    block_.clear();
}

}  // namespace zarn

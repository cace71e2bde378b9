// The private working state of one thread of a run: the run's settings,
// its counters, its buffers, and the archive and output file it has open.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/exportsettings.h"
#include "engine/runreport.h"
#include "engine/exportstate.h"
#include "output/lineformat.h"
#include "platform/filesystem.h"
#include "output/destination.h"
#include "output/outputfile.h"
#include "output/regexfilter.h"
#include "store/nuggetfile.h"

struct unzArchive;

namespace zarn {

class FileSystem;
class ZARNConverterUtils;

// The output part (folder, format, thread number, limit and the open output
// file) lives in ThreadOutput, which the output files work on.
class ThreadContext : public ThreadOutput, public OutputFileEvents, public DestinationEvents {
public:
    ThreadContext(ZARNConverterUtils* engine, int32_t threadIndex);
    ~ThreadContext();
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;

    bool IsRunning() const;
    bool IsAborted() const;
    bool IsPaused() const;
    // Returns once the run is not paused, looking every kPausePollMs.
    void WaitWhilePaused();

    // Formats into messageBuffer and appends it to the run log.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Logs an error line and counts it under `kind` in the run's outcome.
    void LogError(ErrorKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // An error line that explains the error logged after it: counted in the
    // run's outcome, not again in this thread's errors.
    void LogErrorDetail(ErrorKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void SetErrorsOccurred();
    // Zeros the read buffer and forgets the record position.
    void ResetBuffers();
    // Records that the first `bytes` of the read buffer were written outside
    // the record reader (the text header), so that ResetBuffers clears them.
    void NoteReadBufferUse(size_t bytes) { readBufferDirty_ = std::max(readBufferDirty_, bytes); }

    // Compiles regexFilter for this thread; false with the library's text.
    bool CompileFilter(std::string& errorText);
    // Whether the message is to be written; logs the matcher giving up.
    bool MatchesRegexFilter(const char* messageText, size_t length);

    FileSystem& fileSystem();
    // Whether the device walk may enter this folder: once per run.
    bool EnterFolder(const FolderId& id);

    void OnOutputLine(const char* line, size_t length) override;
    void OnOutputWriteError(const std::string& path, int error) override;
    void OnOutputFileClosed(const std::string& path, uint64_t bytes, uint64_t lines) override;
    void OnOutputOpened(const std::string& path) override;
    void OnOutputOpenFailed(const std::string& path, int error) override;
    void OnOutputCutBackFailed(const std::string& path, int error) override;

    void DestinationError(const char* text) override;
    void DestinationNote(const char* text) override;
    void DestinationStopsRun() override;
    bool RunStopping() const override { return IsAborted(); }

    // Publishes the thread's progress for the run's thread.
    void PublishProgress(int64_t archiveBytesDone);

    // The run's settings (output, format, limit and compression also in
    // ThreadOutput, for the output files).
    ExportSettings settings;

    ZARNConverterUtils* engine;
    bool regexCompiled = false;
    MessageFilter regex;
    int64_t threadTotalMessages = 0;
    int64_t threadMatchingMessages = 0;
    int64_t regexGiveUps = 0;  // messages on which the matcher gave up

    int64_t errorCount = 0;
    std::vector<DeviceReport> deviceReports;
    std::map<std::string, OutputFileReport> outputFileReports;
    // Archive bytes this thread has finished, and the counts of the archive
    // ExportArchive worked on last.
    int64_t archiveBytesDone = 0;
    ArchiveReport lastArchive;

    std::unique_ptr<char[]> readBuffer;  // kReadBufferSize + 1
    NuggetRecordReader records;

    unzArchive* archive = nullptr;
    // The archive ExportArchive works on, and its level, for the lines of
    // the destination's events.
    std::string archivePath;
    int archiveLevel = 0;
    // Where the kept lines go: the output files, or the run's line sink.
    std::unique_ptr<LineDestination> destination;
    // Set in incremental runs only.
    std::unique_ptr<IncrementalProgress> incremental;

    char messageBuffer[kMessageBufferSize] = {};
    LineFormatter formatter;

private:
    // Only what was written since the last reset needs zeroing: a Nugget File
    // rarely fills the whole megabyte, and clearing it all costs as much as
    // inflating a small Nugget File.
    size_t readBufferDirty_ = 0;
    void LogErrorLine(ErrorKind kind, const char* format, va_list args);

public:
    static constexpr const char* indentStrings[10] = {
        "", ".", "..", "...", "....", ".....", "......", ".......", "........", "........."};
};

}  // namespace zarn

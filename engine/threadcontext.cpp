/*
 * Holds one Processing Thread's working state and routes its events back to the engine. The
 * constructor copies either the running run's settings or the engine's normalised settings. It
 * also builds the destination and, for a running incremental run, the commit progress. Output and
 * destination callbacks become log lines, error counts, per-file reports and progress. Log texts
 * are formatted into this context's own messageBuffer before they are handed on. With a null
 * engine, the context writes to a FileDestination and logs nothing.
 */
#include "engine/threadcontext.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "engine/devicewalk.h"
#include "engine/zarnconverterutils.h"
#include "output/outputfile.h"
#include "platform/filesystem.h"
#include "store/unzarchive.h"

namespace zarn {

ThreadContext::ThreadContext(ZARNConverterUtils* engine_, int32_t threadIndex_)
    : engine(engine_), readBuffer(new char[kReadBufferSize + 1]()), records(readBuffer.get(), kReadBufferSize) {
    threadIndex = threadIndex_;
    // The context receives its own output events through the On… methods below.
    outputEvents = this;
    if (engine == nullptr) {
        destination = std::make_unique<FileDestination>(*this, false);
        return;
    }
    // Outside a run (a check, a test), the engine's settings as they stand.
    settings = engine->running ? engine->run_.settings : Normalised(engine->settings);
    output = settings.output;
    format = settings.format;
    limit = settings.limit;
    compression = settings.compression;
    compressionLevel = settings.compressionLevel;
    compressBeside = CompressesBeside(settings);
    outputFileSystem = &engine->fileSystem();
    // A state read for a check (a plan) is no run's to commit to.
    if (engine->running && engine->run_.exportState) {
        incremental = std::make_unique<IncrementalProgress>(*engine->runClock);
        incremental->state = engine->run_.exportState.get();
        incremental->commitBytes = settings.incremental.commitBytes;
        incremental->commitInterval = std::chrono::seconds(settings.incremental.commitSeconds);
        syncStarts = true;
    }
    // The flag tells the destination whether incremental progress exists for this context.
    destination = engine->MakeDestination(*this, *this, incremental != nullptr);
}

ThreadContext::~ThreadContext() {
    // The destination goes first because it was made with references to this context; the output
    // file and the archive are closed after it.
    destination.reset();
    CloseOutputFile(*this);
    if (archive != nullptr) unzCloseArchive(archive);
}

// All three report false without an engine, and read their flags with relaxed loads.
bool ThreadContext::IsRunning() const { return engine != nullptr && engine->running.load(std::memory_order_relaxed); }
bool ThreadContext::IsAborted() const { return engine != nullptr && engine->aborted.load(std::memory_order_relaxed); }
bool ThreadContext::IsPaused() const { return engine != nullptr && engine->paused.load(std::memory_order_relaxed); }

// Polls every kPausePollMs, and returns at once when there is no engine.
void ThreadContext::WaitWhilePaused() {
    while (IsPaused()) engine->runClock->SleepFor(std::chrono::milliseconds(kPausePollMs));
}

void ThreadContext::Log(const char* format_, ...) {
    if (engine == nullptr) return;
    va_list args;
    va_start(args, format_);
    // Longer texts are cut to messageBuffer's size.
    std::vsnprintf(messageBuffer, sizeof messageBuffer, format_, args);
    va_end(args);
    engine->LogMessage(messageBuffer, false, true);
}

// Shared by LogError and LogErrorDetail, which differ only in whether errorCount is raised.
void ThreadContext::LogErrorLine(ErrorKind kind, const char* format_, va_list args) {
    if (engine == nullptr) return;
    std::vsnprintf(messageBuffer, sizeof messageBuffer, format_, args);
    engine->LogErrorText(kind, messageBuffer);
}

void ThreadContext::LogError(ErrorKind kind, const char* format_, ...) {
    ++errorCount;
    va_list args;
    va_start(args, format_);
    LogErrorLine(kind, format_, args);
    va_end(args);
}

// For lines that explain an error counted on another line: errorCount is not raised.
void ThreadContext::LogErrorDetail(ErrorKind kind, const char* format_, ...) {
    va_list args;
    va_start(args, format_);
    LogErrorLine(kind, format_, args);
    va_end(args);
}

void ThreadContext::SetErrorsOccurred() {
    ++errorCount;
    if (engine != nullptr) engine->SetErrorsOccurred();
}

void ThreadContext::ResetBuffers() {
    // For example, 300 bytes noted as dirty and a splitter high water of 5000 clear 5000 bytes,
    // capped at kReadBufferSize.
    size_t dirty = std::min(std::max(readBufferDirty_, records.HighWater()), kReadBufferSize);
    std::memset(readBuffer.get(), 0, dirty);
    readBufferDirty_ = 0;
    records.Reset();
}

void ThreadContext::OnOutputLine(const char* line, size_t length) {
    if (engine != nullptr) engine->QueuePreviewLine(line, length);
}

void ThreadContext::OnOutputWriteError(const std::string& path, int error) {
    // Only the first of the two lines raises errorCount; the second names the file whose lines
    // were lost.
    LogError(ErrorKind::OutputWrite, "Processing Thread[%d] ERROR [(%d)%s] Writing Output File", threadIndex, error,
             ErrorNumberText(error).c_str());
    LogErrorDetail(ErrorKind::OutputWrite, "Processing Thread[%d] ERROR the lines lost were for Output File \"%s\"",
                   threadIndex, path.c_str());
}

void ThreadContext::OnOutputOpened(const std::string&) {
    Log("Processing Thread[%d] %s Opening Output File for archive \"%s\"", threadIndex, indentStrings[archiveLevel + 1],
        archivePath.c_str());
}

void ThreadContext::OnOutputOpenFailed(const std::string& path, int error) {
    // The reason, on a line of its own before the error it explains.
    if (error == ELOOP || error == ENXIO || error == EISDIR)
        LogErrorDetail(ErrorKind::OutputOpen,
                       "Processing Thread[%d] ERROR Output File \"%s\" is a link, a folder or not a regular file: refused",
                       threadIndex, path.c_str());
    LogError(ErrorKind::OutputOpen, "Processing Thread[%d] ERROR [(%d)%s] Opening Output File for archive\"%s\"",
             threadIndex, error, ErrorNumberText(error).c_str(), archivePath.c_str());
}

void ThreadContext::OnOutputCutBackFailed(const std::string& path, int error) {
    LogError(ErrorKind::OutputCutBack, "Processing Thread[%d] ERROR [(%d)%s] Cutting back Output File %s", threadIndex,
             error, ErrorNumberText(error).c_str(), path.c_str());
}

void ThreadContext::DestinationError(const char* text) {
    // Lines that a receiver did not get, else lines lost on their way out.
    LogError(settings.forward ? ErrorKind::Forward : ErrorKind::OutputWrite, "Processing Thread[%d] ERROR %s",
             threadIndex, text);
}

void ThreadContext::DestinationNote(const char* text) { Log("Processing Thread[%d] %s", threadIndex, text); }

void ThreadContext::DestinationStopsRun() {
    // Setting the engine's abort flag makes IsAborted true for every context of that engine.
    if (engine != nullptr) engine->aborted = true;
}

void ThreadContext::OnOutputFileClosed(const std::string& path, uint64_t bytes, uint64_t lines) {
    if (!settings.collectReports) return;
    // Keyed by path, so a file closed more than once in a run adds up into one report.
    OutputFileReport& report = outputFileReports[path];
    report.path = path;
    report.bytesWritten += bytes;
    report.linesWritten += lines;
}

void ThreadContext::PublishProgress(int64_t archiveBytes) {
    // Thread indexes outside the progress array are ignored.
    if (engine == nullptr || threadIndex < 0 || threadIndex >= kMaxThreads) return;
    ThreadProgress& progress = engine->run_.results.threadProgress[threadIndex];
    // Totals are stored, not increments, so a reader always sees the latest values.
    progress.archiveBytesDone.store(archiveBytes, std::memory_order_relaxed);
    progress.messagesRead.store(threadTotalMessages, std::memory_order_relaxed);
}

FileSystem& ThreadContext::fileSystem() {
    // Without an engine, the native file system is used.
    return engine != nullptr ? engine->fileSystem() : FileSystem::Native();
}

bool ThreadContext::EnterFolder(const FolderId& id) {
    // Without an engine, every folder may be entered.
    return engine == nullptr || engine->run_.walkedFolders.Enter(id);
}

// An empty filter succeeds with no regex compiled; a failed compile leaves regexCompiled false and
// fills errorText.
bool ThreadContext::CompileFilter(std::string& errorText) {
    regexCompiled = false;
    if (settings.regexFilter.empty()) return true;
    if (!regex.Compile(settings.regexFilter, settings.exclude, errorText)) return false;
    regexCompiled = true;
    return true;
}

bool ThreadContext::MatchesRegexFilter(const char* messageText, size_t length) {
    if (!regexCompiled) return true;
    bool gaveUp = false;
    std::string errorText;
    bool keep = regex.Matches(messageText, length, gaveUp, errorText);
    // When the matcher gives up, the message is kept and a Regex error is counted.
    if (gaveUp) {
        ++regexGiveUps;
        LogError(ErrorKind::Regex, "Processing Thread[%d] ERROR Regex %s, Exception: %s", threadIndex,
                 settings.regexFilter.c_str(), errorText.c_str());
        return true;
    }
    return keep;
}

}  // namespace zarn

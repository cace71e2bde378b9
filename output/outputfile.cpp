#include "output/outputfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/filesystem.h"
#include "engine/threadcontext.h"
#include "engine/zarnconverterutils.h"
#include "output/exportformat.h"

namespace zarn {

std::string SanitizeNamePart(const char* part) {
    std::string safe(part);
    for (char& c : safe) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
    }
    return safe;
}

void CloseOutputFile(ThreadContext& ctx) {
    if (ctx.outputFile == nullptr) return;
    // Lines are buffered, so a full disk mostly shows only here: lines were
    // lost, and the run must not report success.
    errno = 0;
    bool failed = std::fflush(ctx.outputFile) != 0 || std::ferror(ctx.outputFile) != 0;
    int error = errno;
    ctx.outputWriteBehind.Close(ctx.outputFileSize);
    if (std::fclose(ctx.outputFile) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    ctx.outputFile = nullptr;
    if (failed) {
        // An error flag left by an earlier write keeps no error number.
        if (error == 0) error = EIO;
        ctx.Log("Processing Thread[%d] ERROR [(%d)%s] Writing Output File", ctx.threadIndex, error,
                ErrorNumberText(error).c_str());
        ctx.SetErrorsOccurred();
    }
}

int OpenOutputFile(ThreadContext& ctx, const char* host, const char* appName, const char* archiveStem) {
    CloseOutputFile(ctx);
    if (ctx.output.empty() || host == nullptr || *host == '\0' || appName == nullptr || *appName == '\0' ||
        archiveStem == nullptr || *archiveStem == '\0') {
        return -1;
    }
    FileSystem& fs = ctx.fileSystem();
    int32_t format = ctx.format >= 0 && ctx.format <= 2 ? ctx.format : Simple;
    std::string folder = JoinPath(ctx.output, kFormatFolderNames[format]);
    if (!fs.IsDirectory(folder)) fs.CreateFolder(folder);

    std::string prefix = JoinPath(folder, SanitizeNamePart(host) + "__" + SanitizeNamePart(appName) + "__" +
                                              SanitizeNamePart(archiveStem) + "__" +
                                              std::to_string(ctx.threadIndex) + ".");
    if (!ctx.outputBuffer) ctx.outputBuffer.reset(new char[kOutputBufferSize]);
    for (int sequence = 1;; ++sequence) {
        CloseOutputFile(ctx);
        std::string path = prefix + std::to_string(sequence) + ".log";
        int error = 0;
        for (int attempt = 0; attempt < kOutputOpenAttempts && ctx.outputFile == nullptr; ++attempt) {
            ctx.outputFile = fs.OpenAppend(path, error);
        }
        if (ctx.outputFile == nullptr) return error;
        std::setvbuf(ctx.outputFile, ctx.outputBuffer.get(), _IOFBF, kOutputBufferSize);
        std::fseek(ctx.outputFile, 0, SEEK_END);
        long size = std::ftell(ctx.outputFile);
        ctx.outputFileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
        ctx.outputWriteBehind.Open(fileno(ctx.outputFile), ctx.outputFileSize);
        if (!ctx.limit || ctx.outputFileSize < kOutputFileLimit) return 0;
    }
}

void WriteOutputLine(ThreadContext& ctx, const char* line, size_t length) {
    if (ctx.engine != nullptr) ctx.engine->QueuePreviewLine(line, length);
    if (ctx.outputFile == nullptr) return;
    // The file belongs to this thread alone: no stream locking needed.
    fwrite_unlocked(line, 1, length, ctx.outputFile);
    putc_unlocked('\n', ctx.outputFile);
    // The file is only ever appended to by this thread, so its size is known
    // without asking the file system after every line.
    ctx.outputFileSize += length + 1;
    if (ctx.limit && ctx.outputFileSize >= kOutputFileLimit) {
        CloseOutputFile(ctx);
    } else if (ctx.outputWriteBehind.Due(ctx.outputFileSize)) {
        // A failed flush leaves its error on the stream for CloseOutputFile.
        fflush_unlocked(ctx.outputFile);
        ctx.outputWriteBehind.Advance(ctx.outputFileSize);
    }
}

}  // namespace zarn

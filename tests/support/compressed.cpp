/*
 * Runs zcat, zstdcat or cat on a file through a shell pipe, taking its standard output as the
 * decompressed text and sending its standard error to a scratch file so a failing tool's complaint
 * can be reported. ReadTreeDecompressed reads a folder with ReadTree, picks the compression by
 * each name's suffix and decompresses those files, keeping the others as read.
 */
#include "support/compressed.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "platform/filesystem.h"
#include "support/datafolder.h"
#include "support/tempdir.h"

namespace zarn::test {

namespace {

// The path between single quotes for the shell.
std::string Quoted(const std::string& path) {
    // Each single quote in the path closes the quoted run, adds an escaped quote and reopens it,
    // so a'b becomes 'a'\''b' and the shell takes every character literally.
    std::string quoted = "'";
    for (char c : path) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool Decompress(const std::string& path, Compression compression, std::string& text, std::string& error) {
    text.clear();
    // Any compression other than gzip or zstd falls to cat, which passes the bytes through
    // unchanged.
    const char* tool = compression == Compression::Gzip ? "zcat" : compression == Compression::Zstd ? "zstdcat" : "cat";
    // The scratch folder lives until the function returns, so the stderr file is still there when
    // a failure reads it below.
    TempDir scratch;
    const std::string errors = scratch.Path("stderr");
    // The "--" ends option parsing, so a path that starts with a dash is still taken as a file
    // name.
    const std::string command = std::string(tool) + " -- " + Quoted(path) + " 2>" + Quoted(errors);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        error = std::string("cannot run ") + tool + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // pclose gives a wait status; death by a signal and a nonzero exit both count as failure, and
    // `text` may then hold partial output.
    const int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = std::string(tool) + " failed on " + path + ": " + ReadFile(errors);
        return false;
    }
    return true;
}

std::map<std::string, std::string> ReadTreeDecompressed(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (auto& [name, contents] : ReadTree(folder)) {
        Compression compression = Compression::None;
        for (Compression c : {Compression::Gzip, Compression::Zstd}) {
            if (EndsWith(name, CompressionSuffix(c))) compression = c;
        }
        if (compression == Compression::None) {
            files[name] = std::move(contents);
            continue;
        }
        std::string text;
        std::string error;
        // A failed decompression marks the test failed but goes on, storing whatever partial text
        // the tool produced.
        EXPECT_TRUE(Decompress(JoinPath(folder, name), compression, text, error)) << error;
        // The key drops the suffix by its length, so the decompressed text stands under the plain
        // file name.
        files[name.substr(0, name.size() - std::strlen(CompressionSuffix(compression)))] = std::move(text);
    }
    return files;
}

}  // namespace zarn::test

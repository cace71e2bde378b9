// libFuzzer entry point; the target's body is FuzzExport in targets.cpp. Every
// input is exported by the same engine and thread context into the same
// temporary folder, removed at exit.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/targets.h"

namespace {

std::string& Folder() {
    static std::string folder;
    return folder;
}

void RemoveFolder() {
    std::error_code ec;
    std::filesystem::remove_all(Folder(), ec);
}

zarn::fuzz::ExportHarness& Harness() {
    static zarn::fuzz::ExportHarness harness(Folder());
    return harness;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (std::filesystem::temp_directory_path() / "zarn-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    Folder() = pattern;
    std::atexit(RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = zarn::fuzz::FuzzExport(Harness(), data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "export: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

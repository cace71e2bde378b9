// libFuzzer entry point; the target's body is FuzzCommandLine in targets.cpp.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string failure = zarn::fuzz::FuzzCommandLine(data, size);
    if (!failure.empty()) {
        std::fprintf(stderr, "commandline: %s\n", failure.c_str());
        std::abort();
    }
    return 0;
}

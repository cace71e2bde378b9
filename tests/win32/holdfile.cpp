// zarn-hold-file PATH READY RELEASE: opens PATH without sharing it with
// anyone, creates the file READY, and holds PATH until the file RELEASE
// appears (at most 120 s). For the sharing-violation test under Wine.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: zarn-hold-file PATH READY RELEASE\n", stderr);
        return 2;
    }
    HANDLE held = ::CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "zarn-hold-file: cannot open: %lu\n", ::GetLastError());
        return 1;
    }
    HANDLE ready = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    ::CloseHandle(ready);
    for (int waited = 0; waited < 120000; waited += 10) {
        if (::GetFileAttributesW(argv[3]) != INVALID_FILE_ATTRIBUTES) break;
        ::Sleep(10);
    }
    ::CloseHandle(held);
    return 0;
}

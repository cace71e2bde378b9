#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace zarn {

// A program started without a console or with redirected handles closed has
// no handle behind 0, 1 or 2; Windows has no SIGPIPE to ignore.
void PrepareProcess() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::_get_osfhandle(fd) >= 0) continue;
        int opened = ::_open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (opened < 0) continue;
        if (opened != fd) {
            ::_dup2(opened, fd);
            ::_close(opened);
        }
    }
}

int UsableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    int count = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system)) {
        for (; process != 0; process &= process - 1) ++count;
    }
    if (count > 0) return count;
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

}  // namespace zarn

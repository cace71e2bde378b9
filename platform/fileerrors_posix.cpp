#include "platform/fileerrors.h"

#include <cerrno>

namespace zarn {

bool IsLockError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EDEADLK; }

// Open errors that no amount of waiting clears; ENXIO is a FIFO, device or
// socket where an archive was listed.
bool IsPermanentOpenError(int error) {
    return error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENAMETOOLONG || error == ELOOP ||
           error == EACCES || error == EPERM || error == ENXIO;
}

}  // namespace zarn

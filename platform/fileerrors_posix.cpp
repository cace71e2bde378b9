#include "platform/fileerrors.h"

#include <cerrno>

namespace zarn {

bool IsLockError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EDEADLK; }

bool IsPermanentOpenError(int error) {
    return error == ENOENT || error == ENOTDIR || error == EISDIR || error == ENAMETOOLONG || error == ELOOP ||
           error == EACCES || error == EPERM;
}

}  // namespace zarn

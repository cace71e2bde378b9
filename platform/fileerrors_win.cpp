#include "platform/fileerrors.h"

#include <windows.h>

namespace zarn {

// A read of a locked range reports a lock violation; file systems and
// redirectors also answer access denied or locked for it.
bool IsLockError(int error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION || error == ERROR_LOCKED;
}

// Sharing and lock violations are retried. Given up at once: not found and
// path not found, and what waiting cannot mend either: access denied (also a
// folder opened as a file), a name too long or malformed, a link loop.
bool IsPermanentOpenError(int error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_ACCESS_DENIED:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_DIRECTORY:
        case ERROR_CANT_RESOLVE_FILENAME:
            return true;
        default:
            return false;
    }
}

}  // namespace zarn

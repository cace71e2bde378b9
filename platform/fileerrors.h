// How the archive reader treats the error codes of the file layer: which
// failed opens are worth waiting for and which failed reads are locked ranges.
// The codes are the platform's own (errno values, or GetLastError codes on
// Windows), so each platform answers for its codes.
#pragma once

namespace zarn {

// A read that failed on a byte range another process holds locked.
bool IsLockError(int error);

// Open errors that no amount of waiting clears (not found, path not found and
// their kin); every other failed open is tried again.
bool IsPermanentOpenError(int error);

}  // namespace zarn

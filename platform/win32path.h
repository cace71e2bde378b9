// Windows: between the program's UTF-8 paths and texts and the system's UTF-16.
#pragma once

#include <string>

namespace zarn {

// The path as the wide-character calls take it: absolute, with the "\\?\"
// prefix ("\\?\UNC\" for a share) so that no length limit applies, separators
// made backslashes and "." and ".." resolved. Empty when `path` is empty or
// not valid UTF-8.
std::wstring ToSystemPath(const std::string& path);

// UTF-16 from the system as UTF-8.
std::string FromSystemText(const wchar_t* text);

// The system's message text for an error code in the user's language, at
// most 1,023 bytes (never a character cut in half); empty when there is none.
std::string SystemErrorText(unsigned long error);

}  // namespace zarn

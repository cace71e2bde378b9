/*
 * Converts between the program's UTF-8 and the UTF-16 of Windows. Widen feeds ToSystemPath, which
 * makes the path absolute and gives it an extended-length prefix. FromSystemText narrows system
 * text, and SystemErrorText uses it for message texts.
 */
#include "platform/win32path.h"

#include <windows.h>

#include <cwchar>

namespace zarn {

namespace {

std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    // This first call only measures the length. MB_ERR_INVALID_CHARS makes invalid UTF-8 return 0,
    // so the result is empty instead of holding replacement characters.
    int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    return wide;
}

}  // namespace

std::wstring ToSystemPath(const std::string& path) {
    std::wstring wide = Widen(path);
    // An embedded NUL would cut the path short at the system call, so such a path is refused by
    // returning empty.
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return {};
    // A path that already has the "\\?\" prefix is returned as it is, without being resolved.
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    // With no buffer, GetFullPathNameW returns the size needed including the terminating NUL. The
    // second call returns the length without the NUL, so a length at or above size means the
    // buffer was too small.
    DWORD size = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0) return {};
    std::wstring full(size, L'\0');
    DWORD length = ::GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (length == 0 || length >= size) return {};
    full.resize(length);
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device, named as such
    // "\\server\share\x" becomes "\\?\UNC\server\share\x".
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

std::string FromSystemText(const wchar_t* text) {
    // With -1 the input is read up to its NUL and the count includes that NUL, so a count of 1
    // means empty text; the resize below then drops the NUL.
    int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string narrow(static_cast<size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(length - 1));
    return narrow;
}

std::string SystemErrorText(unsigned long error) {
    wchar_t* buffer = nullptr;
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                        FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer != nullptr) text = FromSystemText(buffer);
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.size() > 1023) {
        size_t cut = 1023;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

}  // namespace zarn

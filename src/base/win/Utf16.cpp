/*
 * Converts text with two system calls: the first measures, the second fills a string of that size.
 */
#include "base/win/Utf16.h"

#include <windows.h>

#include <climits>

namespace tz {

std::wstring utf8ToWide(std::string_view text) {
    // The API takes int lengths and treats a length of 0 as an error.
    if (text.empty() || text.size() > size_t(INT_MAX)) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    if (n <= 0) return {};
    // With an explicit input length no terminator is counted, so n is exactly the string's size.
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
    return out;
}

std::string wideToUtf8(std::wstring_view text) {
    if (text.empty() || text.size() > size_t(INT_MAX)) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace tz

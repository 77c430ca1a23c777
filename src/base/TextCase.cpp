/*
 * Compares UTF-8 strings without regard to case, either for ASCII letters only or also for common
 * Latin, Greek and Cyrillic ones. The wider comparison decodes both strings in step, one code
 * point at a time, and compares their capitals. Nothing is allocated, and malformed input is
 * compared too instead of being rejected.
 */
#include "base/TextCase.h"

#include <algorithm>
#include <cstdint>

namespace tz {
namespace {

// Bytes offset by this can't collide with a real character, and upper() leaves them unchanged, so
// an invalid byte matches only itself.
constexpr uint32_t kInvalidBase = 0x110000; // above every code point

// Decodes one code point at `i` and advances; an invalid byte becomes
// kInvalidBase + byte.
uint32_t nextCodePoint(std::string_view s, size_t& i) {
    auto byte = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    }
    // Stray continuation bytes and impossible lead bytes leave len at 0; the other case is a
    // sequence cut off by the end of the string.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return kInvalidBase + b0;
    }
    for (size_t k = 1; k < len; ++k) {
        uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded
            // afresh.
            ++i;
            return kInvalidBase + b0;
        }
        // For C3 A9: (0x03 << 6) | 0x29 = 0xE9, which is é.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past Unicode's
    // end.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kInvalidBase + b0;
    }
    i += len;
    return cp;
}

// Maps one code point to one, so ß stays as it is and doesn't equal "ss".
uint32_t upper(uint32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0x80) return c;
    // Latin-1: à..þ except ÷; ÿ goes to Ÿ.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if (c == 0xB5) return 0x39C; // micro sign → Greek capital mu
    // Latin Extended-A: mostly capital/small pairs.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return c & ~1u;
    // Here the capitals are odd: 0x13A becomes 0x139.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1u) ? c : c - 1;
    if (c == 0x17F) return 'S';
    // Greek.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    // Final sigma shares its capital with the ordinary one, so the two match.
    if (c == 0x3C2) return 0x3A3;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
    if (c == 0x3CC) return 0x38C;
    if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
    // Cyrillic.
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if (c >= 0x460 && c <= 0x481) return c & ~1u;
    if (c >= 0x48A && c <= 0x4BF) return c & ~1u;
    return c;
}

} // namespace

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    // The size check must come first, because std::equal takes no end for `b`.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (upper(nextCodePoint(a, i)) != upper(nextCodePoint(b, j))) return false;
    }
    // Byte lengths may differ in equal strings (ſ takes two bytes, S one), so the test is that
    // both ended together.
    return i == a.size() && j == b.size();
}

} // namespace tz

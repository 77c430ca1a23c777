#include "base/TextCase.h"

#include <gtest/gtest.h>

using namespace tz;

// Names compare code point by code point ignoring case; addresses fold only ASCII letters.
TEST(TextCase, ComparesNamesAndAddressesIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        bool sameName;
        bool sameAddress;
    };
    const Case cases[] = {
        {"chrome.exe", "CHROME.EXE", true, true},
        {"", "", true, true},
        {"a", "", false, false},
        {"abc", "abd", false, false},
        {"ação.exe", "AÇÃO.EXE", true, false},
        {"ÿ", "Ÿ", true, false},
        {"ß", "SS", false, false},           // no multi-letter folding, as an ordinal comparison
        {"÷", "×", false, false},
        {"łódź", "ŁÓDŹ", true, false},
        {"σ", "Σ", true, false},
        {"ёж", "ЁЖ", true, false},
        {"https://x", "httpſ://x", true, false}, // the long s is an S only for names
        {"HTTP://Sala.Example:8787", "http://sala.example:8787", true, true},
        {"a\xff", "A\xff", true, true},          // invalid bytes compare as themselves
        {"a\xff", "a\xfe", false, false},
        {"a\xc3", "a\xc3\xa9", false, false},
        {"e\xcc\x81", "\xc3\xa9", false, false}, // no normalisation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.sameName);
        EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.sameName);
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.sameAddress);
        EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.sameAddress);
    }
}

#include "base/TextCase.h"

#include <gtest/gtest.h>

using namespace tz;

TEST(TextCase, ComparesCodePointsIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"chrome.exe", "CHROME.EXE", true},
        {"", "", true},
        {"a", "", false},
        {"abc", "abd", false},
        {"ação.exe", "AÇÃO.EXE", true},
        {"ÿ", "Ÿ", true},
        {"ß", "SS", false},           // no multi-letter folding, as an ordinal comparison
        {"÷", "×", false},
        {"łódź", "ŁÓDŹ", true},
        {"σ", "Σ", true},
        {"ёж", "ЁЖ", true},
        {"a\xff", "A\xff", true},     // invalid bytes compare as themselves
        {"a\xff", "a\xfe", false},
        {"a\xc3", "a\xc3\xa9", false},
        {"e\xcc\x81", "\xc3\xa9", false}, // no normalisation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
        EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal);
    }
}

TEST(TextCase, AddressesMatchOnlyAsciiLettersIgnoringCase) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    const Case cases[] = {
        {"HTTP://Sala.Example:8787", "http://sala.example:8787", true},
        {"http://a", "http://a/", false},
        {"ação", "AÇÃO", false},          // only ASCII letters fold
        {"https://x", "httpſ://x", false}, // the long s is an S only for names
        {"a\xff", "A\xff", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal);
        EXPECT_EQ(equalsIgnoringAsciiCase(c.b, c.a), c.equal);
    }
}

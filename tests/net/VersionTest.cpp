/*
 * Checks that version strings parse only as three plain numbers and that the newer-than test
 * compares them numerically.
 */
#include "net/Version.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

TEST(Version, Parse) {
    EXPECT_EQ(parseVersion("0.6.2"), (VersionNumbers{0, 6, 2}));
    EXPECT_EQ(parseVersion("99999.0.12345"), (VersionNumbers{99999, 0, 12345}));
    // The limit on a part is five digits here: 99999 parses above, 100000 fails.
    for (const char* bad : {"0.7", "0.6.2.1", "", "..", "0..2", "0.6.", ".6.2", "+0.6.2",
                            "0.-6.2", "0.6.2 ", " 0.6.2", "0.6.2b", "100000.0.0", "0.6.x"})
        EXPECT_FALSE(parseVersion(bad)) << bad;
}

TEST(Version, IsNewer) {
    // As text, "10" would sort before "2".
    EXPECT_TRUE(isNewerVersion("0.6.10", "0.6.2"));
    EXPECT_TRUE(isNewerVersion("1.0.0", "0.99.99"));
    EXPECT_TRUE(isNewerVersion("0.7.0", "0.6.2"));
    EXPECT_FALSE(isNewerVersion("0.6.2", "0.6.2"));
    EXPECT_FALSE(isNewerVersion("0.6.1", "0.6.2"));
    EXPECT_FALSE(isNewerVersion("0.5.99", "0.6.2"));
    // Malformed input on either side gives false.
    EXPECT_FALSE(isNewerVersion("0.7", "0.6.2"));
    EXPECT_FALSE(isNewerVersion("0.7.0", "bad"));
}

} // namespace
} // namespace tz

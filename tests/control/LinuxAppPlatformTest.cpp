// The Linux application platform without an X server, and the UTF-16 measure of the
// paste limit.
#include "control/AppPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tz {
namespace {

TEST(LinuxClipboard, WithoutADisplayNothingIsReadOrWritten) {
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    unsetenv("DISPLAY");
    auto platform = createAppPlatform(0);
    EXPECT_EQ(platform->readClipboardText(), "");
    EXPECT_FALSE(platform->writeClipboardText("x"));
    if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

TEST(LinuxAppPlatform, UserNameAndUtf16Length) {
    EXPECT_FALSE(createAppPlatform(0)->userName().empty());
    EXPECT_EQ(utf16Length("abc"), 3u);
    EXPECT_EQ(utf16Length("\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80"), 4u); // ç € 😀
    EXPECT_EQ(utf16Length("\xFF\xC3"), 2u);                            // invalid bytes: one unit each
}

} // namespace
} // namespace tz

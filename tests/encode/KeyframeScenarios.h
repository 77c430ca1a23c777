#pragma once
// Key-frame scenarios every hardware family must pass the same way, each family
// scripting its own runtime's failure.
#include "video/IEncoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace tz::test {

// A newcomer's key frame ignores the one-second spacing; one whose picture failed stays
// just as urgent; an ordinary request still counts from the newcomer's IDR. The
// encoder is open; `failPictures(true)` makes the runtime fail pictures until
// `failPictures(false)`.
inline void expectNewcomerKeyFrameAtOnce(IEncoder& encoder, VideoSurface input, int64_t ticksPerSecond,
                                         const std::function<void(bool)>& failPictures) {
    auto at = [&](double seconds) { return int64_t(seconds * double(ticksPerSecond)); };
    EncodedFrame out;
    ASSERT_TRUE(encoder.encode(input, at(10.0), out));
    encoder.requestKeyframeNow();
    failPictures(true);
    EXPECT_FALSE(encoder.encode(input, at(10.1), out));
    failPictures(false);
    ASSERT_TRUE(encoder.encode(input, at(10.2), out));
    EXPECT_TRUE(out.keyframe);
    encoder.requestKeyframe();
    std::vector<bool> keyframes;
    for (double t : {10.3, 11.1, 11.2}) {
        ASSERT_TRUE(encoder.encode(input, at(t), out));
        keyframes.push_back(out.keyframe);
    }
    EXPECT_EQ(keyframes, (std::vector<bool>{false, false, true}));
}

} // namespace tz::test

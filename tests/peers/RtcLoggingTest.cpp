// The bridge's own rules, whatever WebRTC library calls it.
#include "peers/RtcLogging.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tz;
using tz::test::LogCapture;

TEST(RtcLogging, AFailureInsideTheBridgeStaysThere) {
    // The observer throws while the bridge is forwarding a line, so the exception passes through
    // logRtcMessage unless that function catches it.
    setLogObserver([](std::string_view) { throw std::runtime_error("observer broke"); });
    EXPECT_NO_THROW(logRtcMessage(rtc::LogLevel::Error, "qualquer"));
    setLogObserver(nullptr);

    // Capture starts after the failed call, so one line is expected.
    LogCapture log;
    logRtcMessage(rtc::LogLevel::Warning, "depois");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"rtc [aviso]: depois"});
}

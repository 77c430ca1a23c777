// The bridge as libs/rtc calls it: through the library's own logging entry, at every level.
#include "peers/RtcLogging.h"

#include "LogCapture.h"
#include "logger.hpp" // the library's own logging entry, to speak as the library does

#include <gtest/gtest.h>

using namespace tz;
using tz::test::LogCapture;

TEST(RtcLogging, WarningsAndErrorsReachTheLog) {
    LogCapture log;
    initRtcLogging();
    rtc::impl::log(rtc::LogLevel::Warning, "candidato ignorado");
    rtc::impl::log(rtc::LogLevel::Error, "DTLS falhou");
    rtc::impl::log(rtc::LogLevel::Fatal, "sem memória");
    rtc::impl::log(rtc::LogLevel::Info, "informação");
    rtc::impl::log(rtc::LogLevel::Debug, "detalhe");
    rtc::InitLogger(rtc::LogLevel::None);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"rtc [aviso]: candidato ignorado", "rtc [erro]: DTLS falhou",
                                                     "rtc [erro]: sem memória"}));
}

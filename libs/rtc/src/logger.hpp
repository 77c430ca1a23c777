#pragma once
// The library's own logging, routed to the callback given to InitLogger.
#include "rtc/global.hpp"

namespace rtc::impl {

bool logEnabled(LogLevel level);
void log(LogLevel level, const string& message);

} // namespace rtc::impl

#define RTC_LOG(level, text)                                                          \
    do {                                                                              \
        if (::rtc::impl::logEnabled(::rtc::LogLevel::level))                          \
            ::rtc::impl::log(::rtc::LogLevel::level, (text));                         \
    } while (0)

#pragma once
// Routes the WebRTC library's warnings and errors into the program log.
#include <rtc/global.hpp>

#include <string>

namespace tz {

// Registers the bridge with the library's logger at the warning level.
void initRtcLogging();

// The bridge itself: logs "rtc [aviso]: ..." or "rtc [erro]: ..."; never throws, as
// it runs on the library's threads.
void logRtcMessage(rtc::LogLevel level, const std::string& message) noexcept;

} // namespace tz

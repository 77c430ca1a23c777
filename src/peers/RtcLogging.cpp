/*
 * Passes the library's messages to the program log, labelling everything except a warning as an
 * error and swallowing any exception raised while formatting or writing.
 */
#include "peers/RtcLogging.h"

#include "base/Log.h"

namespace tz {

void logRtcMessage(rtc::LogLevel level, const std::string& message) noexcept {
    try {
        logLine(fmt::format("rtc [{}]: {}", level == rtc::LogLevel::Warning ? "aviso" : "erro", message));
    } catch (...) {
    }
}

void initRtcLogging() {
    rtc::InitLogger(rtc::LogLevel::Warning,
                    [](rtc::LogLevel level, std::string message) { logRtcMessage(level, message); });
}

} // namespace tz

#pragma once

#include "common.hpp"

#include <future>

namespace rtc {

enum class LogLevel { None = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Verbose = 6 };

using LogCallback = std::function<void(LogLevel level, string message)>;

// Messages at `level` and more severe go to `callback`, from any thread.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

// Stops the library's threads once every connection is gone.
std::shared_future<void> Cleanup();

} // namespace rtc

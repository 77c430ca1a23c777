#pragma once
// The few operating system services that settings and the log need. Each has one
// implementation per platform (linux/Platform.cpp, win/Platform.cpp).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tz {

// The user's roaming application data folder (Windows: FOLDERID_RoamingAppData;
// Linux: $XDG_CONFIG_HOME, else ~/.config). Empty when it cannot be resolved.
std::filesystem::path roamingFolder();

struct LocalTime {
    unsigned year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned millisecond = 0;
};

// The wall clock in local time, to the millisecond.
LocalTime localTimeNow();

unsigned long currentProcessId();

enum MoveFlags : unsigned {
    MoveReplaceExisting = 1u << 0,
    MoveWriteThrough = 1u << 1, // the data is on the disk when the call returns
    MoveCopyAllowed = 1u << 2,  // across volumes: copy, then delete the source
};

// Moves a file, replacing the target atomically where the flags say so. Returns 0
// on success, else the system's error code (GetLastError / errno).
uint32_t moveFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  unsigned flags);

// Opens a file for appending, shared with other programs that read or write it
// (Windows: text mode, so "\n" is written as CR LF). Null on failure.
std::FILE* openAppendShared(const std::filesystem::path& path);

// Paths to and from UTF-8 text, whatever the platform's native path encoding.
std::string pathToUtf8(const std::filesystem::path& path);
std::filesystem::path pathFromUtf8(std::string_view text);

} // namespace tz

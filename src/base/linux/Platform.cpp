/*
 * Answers platform questions with POSIX calls: the configuration folder, local time, process id,
 * file moves, log opening and path text. The file move has the most to it: it tries a hard link or
 * a rename first and falls back to a copy beside the target when the paths lie on different file
 * systems. Moves report an errno value, with 0 for success.
 */
#include "base/Platform.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/time.h>
#include <unistd.h>

namespace tz {
namespace fs = std::filesystem;

fs::path roamingFolder() {
    // XDG base directories: a relative XDG_CONFIG_HOME is invalid and ignored.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
    // An empty HOME counts as unset and the password database is asked instead. A relative one is
    // not replaced: it gives an empty path, which the caller has to handle.
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (!home || home[0] != '/') return {};
    return fs::path(home) / ".config";
}

LocalTime localTimeNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    LocalTime t;
    t.year = unsigned(tm.tm_year + 1900);
    t.month = unsigned(tm.tm_mon + 1);
    t.day = unsigned(tm.tm_mday);
    t.hour = unsigned(tm.tm_hour);
    t.minute = unsigned(tm.tm_min);
    t.second = unsigned(tm.tm_sec > 59 ? 59 : tm.tm_sec); // no leap second in a time stamp
    // Cut off, not rounded: 999,999,999 ns gives 999, so the field never reaches 1000.
    t.millisecond = unsigned(ts.tv_nsec / 1'000'000);
    return t;
}

unsigned long currentProcessId() { return static_cast<unsigned long>(getpid()); }

namespace {

bool syncPath(const fs::path& path, int openFlags) {
    int fd = ::open(path.c_str(), openFlags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Copy for a move across file systems; the copy replaces the target atomically too.
uint32_t copyThenDelete(const fs::path& from, const fs::path& to, unsigned flags) {
    std::error_code ec;
    if (!(flags & MoveReplaceExisting) && fs::exists(to, ec)) return EEXIST;
    // The temporary file lies in the target's folder, so that the rename below stays within one
    // file system.
    fs::path tmp = to;
    tmp += ".move-tmp";
    if (!fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec)) {
        fs::remove(tmp, ec);
        return uint32_t(ec.value() ? ec.value() : EIO);
    }
    if ((flags & MoveWriteThrough) && !syncPath(tmp, O_RDONLY)) {
        // Saved first, because removing the temporary file can change errno.
        int err = errno;
        fs::remove(tmp, ec);
        return uint32_t(err ? err : EIO);
    }
    if (::rename(tmp.c_str(), to.c_str()) != 0) {
        int err = errno;
        fs::remove(tmp, ec);
        return uint32_t(err);
    }
    // remove() returns false without an error when the source is already gone, and that counts as
    // success.
    if (!fs::remove(from, ec) && ec) return uint32_t(ec.value());
    return 0;
}

} // namespace

uint32_t moveFile(const fs::path& from, const fs::path& to, unsigned flags) {
    // The contents are flushed before the name changes, so that a crash does not leave the new
    // name on unwritten data.
    if ((flags & MoveWriteThrough) && !syncPath(from, O_RDONLY)) return uint32_t(errno ? errno : EIO);
    if (!(flags & MoveReplaceExisting)) {
        // rename() always replaces; link() + unlink() refuses an existing target.
        if (::link(from.c_str(), to.c_str()) != 0) {
            int err = errno;
            if (err == EXDEV && (flags & MoveCopyAllowed)) return copyThenDelete(from, to, flags);
            return uint32_t(err);
        }
        ::unlink(from.c_str());
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        if (err == EXDEV && (flags & MoveCopyAllowed)) return copyThenDelete(from, to, flags);
        return uint32_t(err);
    }
    if (flags & MoveWriteThrough) {
        fs::path dir = to.parent_path();
        // Flushes the new directory entry. The result is ignored, since the move has already
        // happened. A bare file name has an empty parent, hence ".".
        syncPath(dir.empty() ? fs::path(".") : dir, O_RDONLY | O_DIRECTORY);
    }
    return 0;
}

std::FILE* openAppendShared(const fs::path& path) {
    // "e": close on exec, so child processes (xdg-open) do not inherit the log.
    return std::fopen(path.c_str(), "ae");
}

std::string pathToUtf8(const fs::path& path) { return path.string(); }

fs::path pathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

} // namespace tz

#include "base/Log.h"
#include "base/LogText.h"

#include "base/DataFolder.h"
#include "base/Platform.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace tz {
namespace fs = std::filesystem;

namespace {

class LogFile {
public:
    void open(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        current_ = folder / "vazezizidar.log";
        previous_ = folder / "vazezizidar.old.log";
        limit_ = kLogRotateBytes;
        reopen();
        if (size_ >= limit_) rotate();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closeFile();
    }

    void write(const LocalTime& t, unsigned long pid, std::string_view text) {
        std::lock_guard lock(mutex_);
        if (observer_) observer_(text);
        if (!file_) return;
        int len = text.size() > size_t(INT_MAX) ? INT_MAX : int(text.size());
        int n = std::fprintf(file_, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%lu] %.*s\n", t.year, t.month,
                             t.day, t.hour, t.minute, t.second, t.millisecond, pid, len, text.data());
        std::fflush(file_);
        if (n > 0) size_ += uint64_t(n);
        if (size_ >= limit_) rotate();
    }

    void setObserver(std::function<void(std::string_view)> o) {
        std::lock_guard lock(mutex_);
        observer_ = std::move(o);
    }

    LogStatus status() {
        std::lock_guard lock(mutex_);
        return {file_ != nullptr, size_, limit_, current_, previous_};
    }

private:
    void closeFile() {
        if (file_) std::fclose(file_);
        file_ = nullptr;
    }

    void reopen() {
        closeFile();
        file_ = openAppendShared(current_);
        std::error_code ec;
        uintmax_t onDisk = fs::file_size(current_, ec);
        size_ = ec ? 0 : uint64_t(onDisk);
    }

    // One older generation is kept. When the move fails (another program holds the
    // previous log), the current log keeps growing and the next try comes later.
    void rotate() {
        closeFile();
        if (moveFile(current_, previous_, MoveReplaceExisting) == 0)
            limit_ = kLogRotateBytes;
        else
            limit_ = size_ + kLogRetryBytes;
        reopen();
    }

    std::mutex mutex_;
    fs::path current_;
    fs::path previous_;
    std::FILE* file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t limit_ = kLogRotateBytes;
    std::function<void(std::string_view)> observer_;
};

// Never destroyed: threads that outlive main (a detached update check, the WebRTC
// library's) may still log while the process exits. Every line is already flushed,
// and the system closes the file.
LogFile& theLog() {
    static LogFile* log = new LogFile;
    return *log;
}

} // namespace

void initLog() {
    fs::path data = dataFolder();
    if (data.empty()) return;
    fs::path folder = data / "logs";
    std::error_code ec;
    fs::create_directories(folder, ec); // a failure shows as a log that does not open
    theLog().open(folder);
}

void closeLog() { theLog().close(); }

LogStatus logStatus() { return theLog().status(); }

namespace {

// The longest prefix of at most `limit` bytes that does not split a UTF-8 sequence.
size_t utf8Cut(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    size_t cut = limit;
    while (cut > 0 && (uint8_t(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::string cutMark(size_t size) { return fmt::format("… ({} bytes)", size); }

} // namespace

void logLine(std::string_view text) {
    // The time is read before the lock, so lines from different threads may carry
    // slightly out-of-order milliseconds.
    LocalTime t = localTimeNow();
    if (text.size() > kLogLineMaxBytes) {
        std::string cut(text.substr(0, utf8Cut(text, kLogLineMaxBytes)));
        cut += cutMark(text.size());
        theLog().write(t, currentProcessId(), cut);
        return;
    }
    theLog().write(t, currentProcessId(), text);
}

std::string clipForLog(std::string_view text, size_t limit) {
    std::string out(text.substr(0, utf8Cut(text, limit)));
    for (char& c : out)
        if (uint8_t(c) < 0x20 || c == 0x7F) c = '?';
    if (out.size() < text.size()) out += cutMark(text.size());
    return out;
}

void setLogObserver(std::function<void(std::string_view)> o) { theLog().setObserver(std::move(o)); }

} // namespace tz

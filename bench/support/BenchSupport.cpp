/*
 * Counts memory allocations by standing in for malloc and operator new, and reads CPU times from
 * the kernel. An allocation is added to a process-wide total, to the calling thread's own total
 * and, if that thread is the one being watched, to a third pair of counters. Threads are found by
 * name in /proc/self/task, so a thread must be running and named before it can be watched. Apart
 * from the watched pair, nothing is reset: callers read before and after and subtract.
 */
#include "BenchSupport.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<uint64_t> gNewCalls{0};
std::atomic<uint64_t> gMallocCalls{0};
// Plain integers do, as each thread touches its own. They start from a constant and need no
// constructor, so malloc can use them however early it is called.
thread_local uint64_t tNewCalls = 0;
thread_local uint64_t tMallocCalls = 0;

// The thread whose allocations are counted apart (0: none) and its counts.
std::atomic<long> gWatchedTid{0};
std::atomic<uint64_t> gWatchedNew{0};
std::atomic<uint64_t> gWatchedMalloc{0};
// This thread's kernel id, fetched at first need; 0 means not asked yet, which no thread has as
// its id.
thread_local long tTid = 0;

// Runs inside malloc, so it must not allocate. The early return spares threads the system call
// while nobody is watched.
inline bool onWatchedThread() {
    const long watched = gWatchedTid.load(std::memory_order_relaxed);
    if (watched == 0) return false;
    if (tTid == 0) tTid = long(syscall(SYS_gettid));
    return tTid == watched;
}

inline void countMalloc() {
    gMallocCalls.fetch_add(1, std::memory_order_relaxed);
    ++tMallocCalls;
    if (onWatchedThread()) gWatchedMalloc.fetch_add(1, std::memory_order_relaxed);
}

// The ids of this process's threads named `name`.
std::vector<long> threadsNamed(std::string_view name) {
    // Linux keeps at most 15 characters of a thread's name, so a longer one finds nothing.
    // Building this list allocates, which counts for the calling thread.
    std::vector<long> ids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ids.push_back(std::stol(task.path().filename().string()));
    }
    return ids;
}
} // namespace

namespace tz::bench {

double processCpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

Allocations allAllocations() { return {gNewCalls.load(), gMallocCalls.load()}; }
Allocations threadAllocations() { return {tNewCalls, tMallocCalls}; }

// Adds up the threads that are alive now; when one ends between two readings, its time drops out
// of the second.
double namedThreadCpuMs(std::string_view name) {
    double ms = 0;
    for (long id : threadsNamed(name)) {
        // The first field: nanoseconds spent running.
        std::ifstream schedstat("/proc/self/task/" + std::to_string(id) + "/schedstat");
        unsigned long long ns = 0;
        if (schedstat >> ns) ms += double(ns) / 1e6;
    }
    return ms;
}

// With several matches, the first in directory order is taken. When none matches, an earlier
// choice and its counts stay as they were.
bool watchNamedThread(std::string_view name) {
    const auto ids = threadsNamed(name);
    if (ids.empty()) return false;
    // Cleared before the id is set, so that nothing the newly chosen thread counts is wiped.
    gWatchedNew = 0;
    gWatchedMalloc = 0;
    gWatchedTid = ids.front();
    return true;
}

Allocations watchedAllocations() { return {gWatchedNew.load(), gWatchedMalloc.load()}; }

} // namespace tz::bench

// ---- replacements that count, then hand over to glibc ------------------------------
extern "C" {
// glibc's own entry points: calling malloc by its usual name from the replacements would recurse
// without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    countMalloc();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
    countMalloc();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
    countMalloc();
    return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
    countMalloc();
    return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
    countMalloc();
    return __libc_memalign(align, n);
}
// Reports failure by its return value and leaves *out untouched then; the attempt is counted all
// the same.
int posix_memalign(void** out, size_t align, size_t n) {
    countMalloc();
    void* p = __libc_memalign(align, n);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

// Takes its memory from the malloc above, so one call adds to both counts, and the two must not be
// summed. Size 0 becomes 1 because malloc(0) may return null, which would look like a failure
// here.
void* operator new(size_t n) {
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    ++tNewCalls;
    if (onWatchedThread()) gWatchedNew.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Passes through the single-object form, so an array counts once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

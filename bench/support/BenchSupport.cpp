#include "BenchSupport.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <sys/resource.h>
#include <time.h>

namespace {
std::atomic<uint64_t> gNewCalls{0};
std::atomic<uint64_t> gMallocCalls{0};
thread_local uint64_t tNewCalls = 0;
thread_local uint64_t tMallocCalls = 0;

inline void countMalloc() {
    gMallocCalls.fetch_add(1, std::memory_order_relaxed);
    ++tMallocCalls;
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

} // namespace tz::bench

// ---- replacements that count, then hand over to glibc ------------------------------
extern "C" {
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
int posix_memalign(void** out, size_t align, size_t n) {
    countMalloc();
    void* p = __libc_memalign(align, n);
    if (!p) return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) { __libc_free(p); }
}

void* operator new(size_t n) {
    gNewCalls.fetch_add(1, std::memory_order_relaxed);
    ++tNewCalls;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

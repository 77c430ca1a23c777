#pragma once
// What the benchmarks measure themselves with: CPU time and allocation counts.
#include <cstdint>
#include <string_view>

namespace tz::bench {

// User and system CPU time of this process, in seconds.
double processCpuSeconds();
// CPU time of the calling thread, in milliseconds.
double threadCpuMs();

// Allocation calls counted by this library's malloc and operator new replacements:
// C++ operator new (our code and any C++ library) and every malloc-family call (which
// adds the C libraries).
struct Allocations {
    uint64_t operatorNew = 0;
    uint64_t malloc = 0;
};
inline Allocations operator-(Allocations a, Allocations b) {
    return {a.operatorNew - b.operatorNew, a.malloc - b.malloc};
}

// Since the program started, on every thread.
Allocations allAllocations();
// Since the calling thread started, on it alone.
Allocations threadAllocations();

// CPU time of this process's threads named `name` (pthread_setname_np), in milliseconds.
double namedThreadCpuMs(std::string_view name);
// From now on, counts the allocations of the first thread named `name`; false when none is.
bool watchNamedThread(std::string_view name);
// What the watched thread allocated since it was chosen.
Allocations watchedAllocations();

} // namespace tz::bench

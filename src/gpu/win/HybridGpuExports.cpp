// Hybrid-graphics drivers (NVIDIA Optimus, AMD PowerXpress) run a process on the
// discrete GPU when its executable exports these two values. Compile this file into
// the executable itself: from a static library the linker would drop the unreferenced
// symbols.
#include <windows.h>

extern "C" {
__declspec(dllexport) DWORD NvOptimusEnablement = 1;
__declspec(dllexport) DWORD AmdPowerXpressRequestHighPerformance = 1;
}

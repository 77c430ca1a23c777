/*
 * Looks RtlGetVersion up at run time, so a failed lookup or call yields 0.
 */
#include "base/win/WindowsBuild.h"

#include <windows.h>

namespace tz {

uint32_t windowsBuild() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // Takes no reference on the module, so there is nothing to free.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return 0;
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return 0;
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    return fn(&info) == 0 ? info.dwBuildNumber : 0;
}

} // namespace tz

/*
 * Answers the platform questions with Windows calls, keeping paths in UTF-16 and converting only
 * where text goes in or out. Moves return 0 or a Windows error code.
 */
#include "base/Platform.h"
#include "base/win/Utf16.h"

#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <share.h>
#include <shlobj.h>

namespace tz {
namespace fs = std::filesystem;

fs::path roamingFolder() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    fs::path result;
    if (SUCCEEDED(hr) && raw) result = fs::path(raw);
    // The buffer has to be freed whether or not the call succeeded; CoTaskMemFree accepts null.
    CoTaskMemFree(raw);
    return result;
}

LocalTime localTimeNow() {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    return t;
}

unsigned long currentProcessId() { return GetCurrentProcessId(); }

uint32_t moveFile(const fs::path& from, const fs::path& to, unsigned flags) {
    DWORD winFlags = 0;
    if (flags & MoveReplaceExisting) winFlags |= MOVEFILE_REPLACE_EXISTING;
    if (flags & MoveWriteThrough) winFlags |= MOVEFILE_WRITE_THROUGH;
    if (flags & MoveCopyAllowed) winFlags |= MOVEFILE_COPY_ALLOWED;
    if (MoveFileExW(from.c_str(), to.c_str(), winFlags)) return 0;
    DWORD err = GetLastError();
    // Zero means success to the caller, so a failure without an error code still has to return
    // something else.
    return err ? uint32_t(err) : uint32_t(ERROR_GEN_FAILURE);
}

std::FILE* openAppendShared(const fs::path& path) {
    // _SH_DENYNO lets other handles read and write the file while this one is open.
    return _wfsopen(path.c_str(), L"a", _SH_DENYNO);
}

std::string pathToUtf8(const fs::path& path) { return wideToUtf8(path.native()); }

fs::path pathFromUtf8(std::string_view text) { return fs::path(utf8ToWide(text)); }

} // namespace tz

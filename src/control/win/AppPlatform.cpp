// The Windows application platform: the Win32 clipboard, ShellExecuteW, GetUserNameW
// and the shell's association notice; sources through the capture subsystem.
#include "control/AppPlatform.h"

#include "base/win/Utf16.h"
#include "capture/CaptureSources.h"

#include <windows.h>
#include <lmcons.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>

namespace tz {

namespace {

class WinAppPlatform final : public IAppPlatform {
public:
    explicit WinAppPlatform(WindowHandle window) : window_(reinterpret_cast<HWND>(window)) {}

    std::vector<CaptureTarget> listSources(WindowHandle exclude) override { return listCaptureTargets(exclude); }
    bool windowExists(WindowHandle window) override { return IsWindow(reinterpret_cast<HWND>(window)) != FALSE; }
    uint32_t findProcess(const std::string& text, std::string& name) override { return tz::findProcess(text, name); }

    std::string readClipboardText() override {
        // Opening fails while another window holds the clipboard; the caller then sees an empty
        // text.
        if (!OpenClipboard(window_)) return {};
        std::string out;
        // The handle still belongs to the clipboard: it is locked and unlocked here, not freed.
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            const SIZE_T bytes = GlobalSize(data);
            if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
                // Bounded by the block's size: a text without a terminator is not read past it.
                const size_t units = wcsnlen(text, bytes / sizeof(wchar_t));
                // A text over the limit is dropped whole, not cut short.
                if (units <= kClipboardMaxUnits) out = wideToUtf8(std::wstring_view(text, units));
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        return out;
    }

    bool writeClipboardText(const std::string& text) override {
        const std::wstring wide = utf8ToWide(text);
        // SetClipboardData wants movable memory. The extra unit holds the terminator: "ab" takes 3
        // units, 6 bytes.
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
        if (!block) return false;
        if (void* p = GlobalLock(block)) {
            std::memcpy(p, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
            GlobalUnlock(block);
        }
        // The block is filled before the clipboard is opened, so other programs are kept out of it
        // only briefly.
        if (!OpenClipboard(window_)) {
            GlobalFree(block);
            return false;
        }
        EmptyClipboard();
        const bool ok = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
        CloseClipboard();
        // On success the system owns the block, and freeing it here would pull the text from under
        // the clipboard; after a failure it is still ours.
        if (!ok) GlobalFree(block);
        return ok;
    }

    std::optional<std::string> openUrl(const std::string& url) override {
        const std::wstring wide = utf8ToWide(url);
        const auto result = reinterpret_cast<INT_PTR>(
            ShellExecuteW(window_, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW reports success as a value above 32; a file not found, 2, becomes
        // "ShellExecute 2".
        if (result <= 32) return "ShellExecute " + std::to_string(result);
        return std::nullopt;
    }

    std::string userName() override {
        wchar_t buffer[UNLEN + 1];
        DWORD size = UNLEN + 1;
        if (!GetUserNameW(buffer, &size) || size == 0) return {};
        // On success size counts the terminator: "ana" gives 4, and 3 units are converted. A size
        // of 0 is turned away above because 0 - 1 would wrap around.
        return wideToUtf8(std::wstring_view(buffer, size - 1));
    }

    void notifyAssociationsChanged() override { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_FLUSH, nullptr, nullptr); }

private:
    // Opens the clipboard in its name and serves as the parent for anything ShellExecuteW shows.
    HWND window_;
};

} // namespace

std::unique_ptr<IAppPlatform> createAppPlatform(WindowHandle window) {
    return std::make_unique<WinAppPlatform>(window);
}

} // namespace tz

#pragma once
// The operating system services the application controller needs: the source list,
// the clipboard, the browser, the user's name. One implementation per platform
// (linux/AppPlatform.cpp, win/AppPlatform.cpp); tests script their own.
#include "video/CaptureTarget.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tz {

// The longest clipboard text the program reads, in UTF-16 units; a longer one reads
// as empty (a room link is never that long).
inline constexpr size_t kClipboardMaxUnits = 2000;

class IAppPlatform {
public:
    virtual ~IAppPlatform() = default;

    // Windows, then monitors, then the test patterns; `exclude` (the program's own
    // window) left out.
    virtual std::vector<CaptureTarget> listSources(WindowHandle exclude) = 0;
    virtual bool windowExists(WindowHandle window) = 0;
    // A pid in digits, or an executable name; 0 and an empty name when nothing matches.
    virtual uint32_t findProcess(const std::string& text, std::string& name) = 0;

    // The clipboard's text as UTF-8: empty when there is none, when it cannot be
    // read, or when it is longer than kClipboardMaxUnits UTF-16 units.
    virtual std::string readClipboardText() = 0;
    virtual bool writeClipboardText(const std::string& text) = 0;

    // Opens the URL in the user's browser. Nothing on success, else the failure's
    // detail for the log ("ShellExecute 2", "xdg-open: ...").
    virtual std::optional<std::string> openUrl(const std::string& url) = 0;

    // The login name of the user running the program; empty when unknown.
    virtual std::string userName() = 0;

    // Tells the shell that file associations changed, so it refreshes its icon cache.
    virtual void notifyAssociationsChanged() = 0;
};

// The platform's implementation. `window` owns the clipboard and the browser launch
// where the platform wants one (0 without a window).
std::unique_ptr<IAppPlatform> createAppPlatform(WindowHandle window);

// Number of UTF-16 units a UTF-8 text needs (invalid bytes count as one unit each).
size_t utf16Length(const std::string& utf8);

} // namespace tz

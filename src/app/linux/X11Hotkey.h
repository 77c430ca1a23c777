#pragma once
// The global pause hotkey on X11: a passive key grab on the root window, with the
// same grammar as on Windows (Part of the settings' `hotkey`). The grab holds under
// Caps Lock and Num Lock too. A thread of its own reads the presses and calls back;
// a held key counts once (no auto-repeat).
#include "settings/Hotkey.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace tz {

class X11Hotkey {
public:
    // `onPress` runs on the hotkey's thread.
    explicit X11Hotkey(std::function<void()> onPress);
    ~X11Hotkey();
    X11Hotkey(const X11Hotkey&) = delete;
    X11Hotkey& operator=(const X11Hotkey&) = delete;

    // Grabs the key on the display of $DISPLAY. 0 on success, else the X error code
    // (10, BadAccess, when another client holds the combination) or 1 when the display
    // or the key cannot be reached.
    uint32_t grab(const Hotkey& hotkey);

private:
    struct Impl;
    void run();

    std::function<void()> onPress_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

} // namespace tz

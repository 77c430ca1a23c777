#pragma once
// A connection to the X server through XCB. XCB hands protocol errors back as values
// of the request that caused them, so a window vanishing under our feet is an
// ordinary failure here; Xlib would route it to a process-wide error handler that
// other parts of the program (the window library) replace at will.
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tz::x11 {

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class XConnection {
public:
    // Connects to $DISPLAY; check ok() afterwards.
    XConnection();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }
    xcb_connection_t* get() const { return conn_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_ ? screen_->root : 0; }

    xcb_atom_t atom(const char* name);

    // The property's raw bytes (format 8) or 32-bit items (format 32); nothing when the
    // window or the property does not exist.
    std::optional<std::string> propertyBytes(xcb_window_t w, xcb_atom_t prop, xcb_atom_t* type = nullptr);
    std::optional<std::vector<uint32_t>> property32(xcb_window_t w, xcb_atom_t prop);

    // The window's title as UTF-8: _NET_WM_NAME, else WM_NAME (Latin-1 converted).
    std::string windowTitle(xcb_window_t w);
    // The process that owns the window: _NET_WM_PID, else the X-Resource extension's
    // client id query; 0 when neither tells.
    uint32_t windowPid(xcb_window_t w);
    // WM_STATE is Iconic or _NET_WM_STATE holds _NET_WM_STATE_HIDDEN.
    bool windowIconic(xcb_window_t w);
    bool windowExists(xcb_window_t w);

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    std::mutex atomsMutex_; // the capture thread and the GUI thread share a connection
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

// A monitor's rectangle on the root window.
struct MonitorRect {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
};
// The monitors in RandR's order (GetMonitors, active ones). Without RandR 1.5 the
// whole screen counts as the one monitor.
std::vector<MonitorRect> listMonitors(XConnection& x);

// Latin-1 → UTF-8; UTF-8 text with invalid sequences gets U+FFFD for each bad byte.
std::string latin1ToUtf8(const std::string& s);
std::string sanitizeUtf8(const std::string& s);

} // namespace tz::x11

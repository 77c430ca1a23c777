// The source list on X11.
//
// Windows: with a window manager, its client list in stacking order
// (_NET_CLIENT_LIST_STACKING, bottom first, so read backwards; _NET_CLIENT_LIST when
// the manager keeps no stacking list). Without one, the root window's children in
// XQueryTree order, which is the stacking order too, bottom first.
#include "capture/CaptureSources.h"
#include "capture/linux/XConnection.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace tz {
namespace {

using x11::Reply;
using x11::XConnection;

// One connection for the GUI thread's look-ups, made again when the server went away
// or DISPLAY now names another one.
std::mutex connMutex;
std::unique_ptr<XConnection> sharedConn;
std::string sharedDisplay;

std::string displayName() {
    const char* d = getenv("DISPLAY");
    return d ? d : "";
}

XConnection* connection() {
    const std::string display = displayName();
    if (!sharedConn || !sharedConn->ok() || display != sharedDisplay) {
        sharedConn.reset();
        sharedDisplay = display;
        if (display.empty()) return nullptr;
        sharedConn = std::make_unique<XConnection>();
    }
    return sharedConn->ok() && sharedConn->screen() ? sharedConn.get() : nullptr;
}

// Window types that are not something a user means by "a window" (desktop, panels,
// menus, tool palettes, splash screens, tooltips, notifications).
bool excludedType(XConnection& x, xcb_window_t w) {
    auto types = x.property32(w, x.atom("_NET_WM_WINDOW_TYPE"));
    if (!types || types->empty()) return false;
    static const std::array<const char*, 12> excluded = {
        "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
        "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
        "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
        "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
        "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND"};
    // The first type the window names is the one that applies.
    for (const char* name : excluded)
        if ((*types)[0] == x.atom(name)) return true;
    return false;
}

void appendWindows(XConnection& x, WindowHandle exclude, std::vector<CaptureTarget>& out) {
    xcb_connection_t* c = x.get();
    std::vector<uint32_t> order;
    bool managed = false;
    if (auto list = x.property32(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"))) {
        order = *list;
        managed = true;
    } else if (auto plain = x.property32(x.root(), x.atom("_NET_CLIENT_LIST"))) {
        order = *plain;
        managed = true;
    } else {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
        if (!tree) return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        order.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    // Windows on another virtual desktop are out of sight, like cloaked windows on Windows.
    std::optional<uint32_t> currentDesktop;
    if (managed) {
        if (auto d = x.property32(x.root(), x.atom("_NET_CURRENT_DESKTOP")); d && !d->empty()) currentDesktop = (*d)[0];
    }
    const xcb_atom_t wmDesktop = x.atom("_NET_WM_DESKTOP");
    // Top of the stack first.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const xcb_window_t w = *it;
        if (w == exclude) continue;
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_window_attributes_reply_t> attr(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), &err));
        free(err);
        if (!attr) continue; // gone meanwhile
        if (attr->_class == XCB_WINDOW_CLASS_INPUT_ONLY || attr->override_redirect) continue;
        // A minimised window is unmapped but still the user's window, as on Windows,
        // where minimised windows stay in the list; any other unmapped window is hidden.
        if (attr->map_state != XCB_MAP_STATE_VIEWABLE && !(managed && x.windowIconic(w))) continue;
        if (currentDesktop) {
            auto d = x.property32(w, wmDesktop);
            if (d && !d->empty() && (*d)[0] != 0xFFFFFFFFu /* all desktops */ && (*d)[0] != *currentDesktop) continue;
        }
        if (excludedType(x, w)) continue;
        std::string title = x.windowTitle(w);
        if (title.empty()) continue;

        CaptureTarget t;
        t.kind = CaptureKind::Window;
        t.hwnd = w;
        t.title = std::move(title);
        const uint32_t pid = x.windowPid(w);
        t.exeName = processExeName(pid);
        t.soundPid = pid;
        t.soundExeName = t.exeName;
        out.push_back(std::move(t));
    }
}

void appendMonitors(XConnection& x, std::vector<CaptureTarget>& out) {
    const auto monitors = x11::listMonitors(x);
    for (size_t i = 0; i < monitors.size(); ++i) {
        CaptureTarget t;
        t.kind = CaptureKind::Monitor;
        t.hmonitor = MonitorHandle(i + 1);
        t.title = fmt::format("Tela inteira - Monitor {} ({}x{})", i + 1, monitors[i].width, monitors[i].height);
        out.push_back(std::move(t));
    }
}

} // namespace

std::vector<CaptureTarget> listCaptureTargets(WindowHandle exclude) {
    std::vector<CaptureTarget> out;
    {
        std::lock_guard lock(connMutex);
        // A server that went away is noticed only on use: then connect again once.
        for (int attempt = 0; attempt < 2 && out.empty(); ++attempt) {
            XConnection* x = connection();
            if (!x) break;
            appendWindows(*x, exclude, out);
            appendMonitors(*x, out);
            if (x->ok()) break;
            out.clear();
        }
    }
    for (auto& t : testPatternTargets()) out.push_back(std::move(t));
    return out;
}

bool windowExists(WindowHandle window) {
    if (window == 0 || window > 0xFFFFFFFFu) return false;
    std::lock_guard lock(connMutex);
    XConnection* x = connection();
    return x && x->windowExists(xcb_window_t(window));
}

} // namespace tz

// The Linux application platform: X11 sources through the capture subsystem, the X11
// CLIPBOARD selection through XCB, the browser through xdg-open, the user from the
// password database.
#include "control/AppPlatform.h"

#include "base/Log.h"
#include "capture/CaptureSources.h"

#include <xcb/xcb.h>

#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

// POSIX leaves this declaration to the program; openUrl passes it on so that xdg-open runs with
// our environment.
extern char** environ;

namespace tz {

namespace {

constexpr int kSelectionWaitMs = 1000;

// The 0 lets the server create a name it does not know yet, so XCB_ATOM_NONE comes back when the
// request itself failed.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!r) return XCB_ATOM_NONE;
    xcb_atom_t atom = r->atom;
    std::free(r);
    return atom;
}

// One connection with a small unmapped window to talk selections through.
struct XSession {
    xcb_connection_t* conn = nullptr;
    xcb_window_t window = 0;
    xcb_atom_t clipboard = XCB_ATOM_NONE, utf8 = XCB_ATOM_NONE, targets = XCB_ATOM_NONE,
               text = XCB_ATOM_NONE, property = XCB_ATOM_NONE;

    bool open() {
        if (!std::getenv("DISPLAY")) return false;
        int screenNumber = 0;
        // xcb_connect returns an object even when it fails, so the error check is separate and the
        // destructor still has something to disconnect.
        conn = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(conn)) return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return false;
        window = xcb_generate_id(conn);
        const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, it.data->root_visual, XCB_CW_EVENT_MASK, &mask);
        clipboard = internAtom(conn, "CLIPBOARD");
        utf8 = internAtom(conn, "UTF8_STRING");
        targets = internAtom(conn, "TARGETS");
        text = internAtom(conn, "TEXT");
        property = internAtom(conn, "TZ_SELECTION");
        xcb_flush(conn);
        return clipboard != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE;
    }

    // The next event, waiting at most `ms`; null on time-out or a broken connection.
    xcb_generic_event_t* nextEvent(int ms) {
        // Asked before poll(): reading a reply can also pull events off the socket into XCB's
        // queue, and poll() would then wait for bytes that have already arrived.
        if (xcb_generic_event_t* e = xcb_poll_for_event(conn)) return e;
        pollfd p{xcb_get_file_descriptor(conn), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return nullptr;
        return xcb_poll_for_event(conn);
    }

    ~XSession() {
        if (conn) xcb_disconnect(conn);
    }
};

// Asks the owner of CLIPBOARD to store its text as UTF-8 in a property on our window, waits for
// its notice, then fetches the property. No display, a refusal, a time-out and a text that is too
// long give the same empty string.
std::string readSelection() {
    XSession x;
    if (!x.open()) return {};
    xcb_convert_selection(x.conn, x.window, x.clipboard, x.utf8, x.property, XCB_CURRENT_TIME);
    xcb_flush(x.conn);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSelectionWaitMs);
    for (;;) {
        // The time left is worked out again on each pass, so unrelated events cannot stretch the
        // wait: after 300 ms of them nextEvent gets about 700.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {};
        xcb_generic_event_t* e = x.nextEvent(int(left));
        if (!e) {
            if (xcb_connection_has_error(x.conn)) return {};
            continue;
        }
        // The top bit marks an event that another client sent through SendEvent. Selection notices
        // come that way, so without the mask the comparison would fail.
        const bool notify = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        const bool ok = notify && reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != XCB_ATOM_NONE;
        std::free(e);
        if (!notify) continue;
        if (!ok) return {};
        break;
    }
    // Up to 2000 UTF-16 units take at most 6000 bytes of UTF-8; anything beyond that
    // (or an incremental transfer) is too long by definition.
    const uint32_t words = (kClipboardMaxUnits * 3 + 3) / 4;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        x.conn, xcb_get_property(x.conn, 1, x.window, x.property, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr);
    if (!r) return {};
    std::string out;
    // A bytes_after above 0 means the text did not fit the request. An incremental transfer
    // carries the type INCR and fails the type test.
    if (r->format == 8 && r->bytes_after == 0 && (r->type == x.utf8 || r->type == XCB_ATOM_STRING)) {
        out.assign(static_cast<const char*>(xcb_get_property_value(r)), size_t(xcb_get_property_value_length(r)));
    }
    std::free(r);
    // The byte bound alone would let 6000 ASCII characters through, so the length is checked again
    // in UTF-16 units.
    if (utf16Length(out) > kClipboardMaxUnits) return {};
    return out;
}

// Owns the CLIPBOARD selection on a thread of its own and hands the text to whoever
// asks, until another program takes the selection or a new text replaces it.
class SelectionOwner {
public:
    ~SelectionOwner() { release(); }

    bool own(const std::string& text) {
        // The old thread must be joined first, since assigning to a joinable std::thread ends the
        // program. The previous text is given up here, even if a step below fails.
        release();
        auto x = std::make_unique<XSession>();
        if (!x->open()) return false;
        xcb_set_selection_owner(x->conn, x->window, x->clipboard, XCB_CURRENT_TIME);
        // Setting the owner has no reply, so the server is asked who owns the selection now.
        xcb_get_selection_owner_reply_t* r =
            xcb_get_selection_owner_reply(x->conn, xcb_get_selection_owner(x->conn, x->clipboard), nullptr);
        const bool owned = r && r->owner == x->window;
        std::free(r);
        if (!owned) return false;
        // release() left the flag true; serve() would return at once if it were not cleared before
        // the thread starts.
        stop_ = false;
        // The thread takes over the session, so leaving serve() closes the connection and destroys
        // the window that owned the selection.
        thread_ = std::thread([this, x = std::move(x), text] { serve(*x, text); });
        return true;
    }

private:
    void release() {
        // serve() looks at the flag between waits of at most 200 ms, so the join can hold the
        // caller for about that long.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    void serve(XSession& x, const std::string& text) {
        while (!stop_) {
            xcb_generic_event_t* e = x.nextEvent(200);
            if (!e) {
                if (xcb_connection_has_error(x.conn)) return;
                continue;
            }
            const uint8_t type = e->response_type & 0x7f;
            if (type == XCB_SELECTION_CLEAR) {
                std::free(e);
                return;
            }
            if (type == XCB_SELECTION_REQUEST) {
                answer(x, *reinterpret_cast<xcb_selection_request_event_t*>(e), text);
            }
            std::free(e);
        }
    }

    static void answer(XSession& x, const xcb_selection_request_event_t& req, const std::string& text) {
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.time = req.time;
        n.requestor = req.requestor;
        n.selection = req.selection;
        n.target = req.target;
        // Older requestors may leave the property as None; the convention is then to store the
        // answer under the target's name.
        n.property = req.property == XCB_ATOM_NONE ? req.target : req.property;
        // TARGETS asks which formats are on offer. The list has to match what the next branch can
        // answer.
        if (req.target == x.targets) {
            const xcb_atom_t list[] = {x.targets, x.utf8, XCB_ATOM_STRING, x.text};
            xcb_change_property(x.conn, XCB_PROP_MODE_REPLACE, req.requestor, n.property, XCB_ATOM_ATOM, 32,
                                uint32_t(std::size(list)), list);
        } else if (req.target == x.utf8 || req.target == XCB_ATOM_STRING || req.target == x.text) {
            // TEXT leaves the choice of encoding to the owner, so the type sent back has to name
            // it: UTF8_STRING.
            const xcb_atom_t type = req.target == XCB_ATOM_STRING ? xcb_atom_t(XCB_ATOM_STRING) : x.utf8;
            xcb_change_property(x.conn, XCB_PROP_MODE_REPLACE, req.requestor, n.property, type, 8,
                                uint32_t(text.size()), text.data());
        } else {
            n.property = XCB_ATOM_NONE;
        }
        xcb_send_event(x.conn, 0, req.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
        xcb_flush(x.conn);
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LinuxAppPlatform final : public IAppPlatform {
public:
    std::vector<CaptureTarget> listSources(WindowHandle exclude) override { return listCaptureTargets(exclude); }
    bool windowExists(WindowHandle window) override { return tz::windowExists(window); }
    uint32_t findProcess(const std::string& text, std::string& name) override { return tz::findProcess(text, name); }

    std::string readClipboardText() override { return readSelection(); }
    bool writeClipboardText(const std::string& text) override {
        // own() replaces the thread without locking of its own, so two writers must not overlap.
        // Reads open their own session and need no lock.
        std::lock_guard lock(mutex_);
        return owner_.own(text);
    }

    std::optional<std::string> openUrl(const std::string& url) override {
        // The URL is one argument of its own: no shell ever sees it.
        std::string program = "xdg-open";
        char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
        if (rc != 0) return "xdg-open: " + std::string(std::strerror(rc));
        // xdg-open hands the URL over and exits; reap it without holding anybody up.
        std::thread([pid] {
            int status = 0;
            // A signal can interrupt the wait, which then starts again. After another failure
            // status is still 0, which reads as a normal exit with code 0, so nothing is logged.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
                logFormat("Não foi possível abrir o navegador (xdg-open terminou com {})", WEXITSTATUS(status));
            }
        }).detach();
        return std::nullopt;
    }

    std::string userName() override {
        char buffer[4096];
        passwd entry{};
        passwd* found = nullptr;
        // A user without an entry gives a return of 0 with `found` null, so both are tested. The
        // name lies in `buffer`, and the returned string copies it before the buffer goes.
        if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name) return {};
        return found->pw_name;
    }

    void notifyAssociationsChanged() override {} // no icon cache to refresh here

private:
    std::mutex mutex_;
    SelectionOwner owner_;
};

} // namespace

std::unique_ptr<IAppPlatform> createAppPlatform(WindowHandle) { return std::make_unique<LinuxAppPlatform>(); }

} // namespace tz

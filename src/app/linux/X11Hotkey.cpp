/*
 * Grabs one key combination on the X server and calls back when it is pressed. grab does the setup
 * on the caller's thread, and hands the finished connection to a new thread only once every step
 * has succeeded. From then on run reads the events there, sleeping until the server or the wake
 * pipe has something. The destructor sets the stop flag, writes to the pipe and joins the thread
 * before the connection is closed.
 */
#include "app/linux/X11Hotkey.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace tz {

namespace {

constexpr uint32_t kNoDisplay = 1;
constexpr uint32_t kKeysymF1 = 0xFFBE;
// Grabbed as well, so that the key works with Caps Lock or Num Lock on.
constexpr std::array<uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// Letters become lower case, the keysym of the unshifted key: 'A' (0x41) gives 'a' (0x61). Digits
// are the same in both sets. Anything else is taken as a function key counted from F1, so a code
// four above kVkF1 gives 0xFFBE + 4 = 0xFFC2; callers must pass no other kinds of key.
uint32_t keysymFor(uint32_t vk) {
    if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
    if (vk >= '0' && vk <= '9') return vk;
    return kKeysymF1 + (vk - kVkF1);
}

// Alt and the Windows key go by the usual X11 layout, where they are modifiers 1 and 4.
uint16_t modifierMask(uint32_t modifiers) {
    uint16_t mask = 0;
    if (modifiers & HotkeyCtrl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & HotkeyShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & HotkeyAlt) mask |= XCB_MOD_MASK_1;
    if (modifiers & HotkeyWin) mask |= XCB_MOD_MASK_4;
    return mask;
}

} // namespace

// Owns the connection, the grabs and both pipe ends, so dropping a half-built one in grab releases
// whatever it had reached.
struct X11Hotkey::Impl {
    xcb_connection_t* conn = nullptr;
    xcb_window_t root = 0;
    xcb_keycode_t keycode = 0;
    uint16_t modifiers = 0;
    std::vector<uint16_t> grabbed;
    int wake[2] = {-1, -1};

    ~Impl() {
        if (conn) {
            for (uint16_t mods : grabbed) xcb_ungrab_key(conn, keycode, root, mods);
            // xcb only queues requests; without the flush the ungrabs might not be sent before the
            // connection closes.
            xcb_flush(conn);
            xcb_disconnect(conn);
        }
        for (int fd : wake) {
            if (fd >= 0) close(fd);
        }
    }

    // The keycode that produces `keysym` in any column; 0 when none does.
    xcb_keycode_t keycodeFor(uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        // With the common range of 8 to 255 this is 248, which still fits the 8-bit count.
        const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
        xcb_get_keyboard_mapping_reply_t* map = xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
        if (!map) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        const int perCode = map->keysyms_per_keycode;
        xcb_keycode_t found = 0;
        for (int code = 0; code < count && !found; ++code) {
            for (int column = 0; column < perCode; ++column) {
                // The reply is one flat table with perCode entries per key: with 7 columns, key 2
                // and column 1 are at index 15. The key's offset plus min_keycode is the keycode,
                // here 10 when the range starts at 8.
                if (syms[code * perCode + column] == keysym) {
                    found = xcb_keycode_t(setup->min_keycode + code);
                    break;
                }
            }
        }
        std::free(map);
        return found;
    }
};

X11Hotkey::X11Hotkey(std::function<void()> onPress) : onPress_(std::move(onPress)) {}

// The flag is set before the byte is written, so the woken thread sees it. The join means this
// must not run on the hotkey's own thread, that is, from inside onPress.
X11Hotkey::~X11Hotkey() {
    stop_ = true;
    if (impl_ && impl_->wake[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = write(impl_->wake[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
}

uint32_t X11Hotkey::grab(const Hotkey& hotkey) {
    // One grab per object: a call after a successful one returns 0 and keeps the first key.
    if (impl_) return 0;
    auto impl = std::make_unique<Impl>();
    if (!std::getenv("DISPLAY")) return kNoDisplay;
    int screenNumber = 0;
    impl->conn = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even on failure, and that too must be disconnected, which
    // Impl's destructor does.
    if (xcb_connection_has_error(impl->conn)) return kNoDisplay;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
    for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return kNoDisplay;
    impl->root = it.data->root;

    impl->keycode = impl->keycodeFor(keysymFor(hotkey.vk));
    if (!impl->keycode) return kNoDisplay;
    impl->modifiers = modifierMask(hotkey.modifiers);
    for (uint16_t lock : kLockVariants) {
        const uint16_t mods = uint16_t(impl->modifiers | lock);
        // The checked form waits for the server's answer, so a combination held by another client
        // is reported here and not later as an event.
        xcb_generic_error_t* error = xcb_request_check(
            impl->conn, xcb_grab_key_checked(impl->conn, 0, impl->root, mods, impl->keycode, XCB_GRAB_MODE_ASYNC,
                                             XCB_GRAB_MODE_ASYNC));
        if (error) {
            const uint32_t code = error->error_code;
            std::free(error);
            return code; // Impl's destructor lets go of the variants already grabbed
        }
        impl->grabbed.push_back(mods);
    }
    if (pipe2(impl->wake, O_CLOEXEC) != 0) return kNoDisplay;
    // The member must be set before the thread starts, since run uses it right away.
    impl_ = std::move(impl);
    thread_ = std::thread([this] { run(); });
    return 0;
}

void X11Hotkey::run() {
    Impl& x = *impl_;
    bool down = false;
    pollfd fds[2] = {{xcb_get_file_descriptor(x.conn), POLLIN, 0}, {x.wake[0], POLLIN, 0}};
    xcb_generic_event_t* pending = nullptr;
    while (!stop_) {
        // The queue is asked before sleeping: xcb may already have read events from the socket,
        // and poll would not report those.
        xcb_generic_event_t* event = pending ? pending : xcb_poll_for_event(x.conn);
        pending = nullptr;
        if (!event) {
            if (xcb_connection_has_error(x.conn)) return;
            poll(fds, 2, -1);
            continue;
        }
        // The top bit only marks events sent by another client, so it is removed before the type
        // is compared.
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
            if (reinterpret_cast<xcb_key_press_event_t*>(event)->detail == x.keycode && !down) {
                down = true;
                onPress_();
            }
        } else if (type == XCB_KEY_RELEASE) {
            const auto* release = reinterpret_cast<xcb_key_release_event_t*>(event);
            // Auto-repeat comes as a release and a press with the same time: the key is still held.
            xcb_generic_event_t* next = xcb_poll_for_event(x.conn);
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(next);
            // A release at time 500 followed by a press of the same key at 500 is auto-repeat and
            // both are dropped. A press at 620 is a new one.
            const bool repeat = next && (next->response_type & 0x7f) == XCB_KEY_PRESS &&
                                press->time == release->time && press->detail == release->detail;
            if (repeat) {
                std::free(next);
            } else {
                down = false;
                // The event read ahead was not part of a repeat, so it is handled in the next
                // round and not lost.
                pending = next;
            }
        }
        std::free(event);
    }
    // The loop can stop with an event still set aside; freeing null is harmless.
    std::free(pending);
}

} // namespace tz

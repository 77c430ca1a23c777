/*
 * Answers questions about windows and monitors over one XCB connection, and turns the text it
 * finds into valid UTF-8. Window look-ups go through atom(), which turns a name into the server's
 * number and caches it, and then through propertyBytes() or property32(), which fetch the value in
 * a blocking round trip. A vanished window or missing property comes back as an empty result, not
 * an exception. The atom cache is the only state changed after construction, and it has its own
 * mutex. A caller must see ok() and a non-null screen() before relying on root().
 */
#include "capture/linux/XConnection.h"

#include <xcb/randr.h>
#include <xcb/res.h>

#include <cstring>

namespace tz::x11 {

XConnection::XConnection() {
    // xcb_connect with no DISPLAY yields a connection in the error state, never null.
    int screenNumber = 0;
    conn_ = xcb_connect(nullptr, &screenNumber);
    // On failure conn_ is kept in its error state: ok() reports it and the destructor still
    // releases it.
    if (!conn_ || xcb_connection_has_error(conn_)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // XCB offers the screens only as a list, so the preferred one is found by counting. If the
    // number matches none, screen_ stays null even though ok() is true.
    for (int i = 0; it.rem; ++i, xcb_screen_next(&it)) {
        if (i == screenNumber) {
            screen_ = it.data;
            break;
        }
    }
}

XConnection::~XConnection() {
    // screen_ points into the connection's setup data, so it and every pointer handed out by get()
    // or screen() die here.
    if (conn_) xcb_disconnect(conn_);
}

// The mutex is not held during the round trip, so a slow server doesn't block threads that need a
// cached name. Two threads may therefore both ask for the same new name and store it twice; both
// entries hold the same atom, and the first one found serves.
xcb_atom_t XConnection::atom(const char* name) {
    {
        std::lock_guard lock(atomsMutex_);
        for (auto& [n, a] : atoms_)
            if (n == name) return a;
    }
    auto cookie = xcb_intern_atom(conn_, 0, uint16_t(strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookie, nullptr));
    xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // A failed request is not cached, so the next call asks again.
    if (a != XCB_ATOM_NONE) {
        std::lock_guard lock(atomsMutex_);
        atoms_.emplace_back(name, a);
    }
    return a;
}

std::optional<std::string> XConnection::propertyBytes(xcb_window_t w, xcb_atom_t prop, xcb_atom_t* type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    // Titles and lists are short; 64 KiB of property data is far beyond any real one.
    auto cookie = xcb_get_property(conn_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, cookie, &err));
    // XCB passes ownership of the error to the caller. Its details aren't needed, because a null
    // reply already means failure.
    free(err);
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    // Written only on success; after an empty result the caller's variable keeps its old value.
    if (type) *type = reply->type;
    int len = xcb_get_property_value_length(reply.get());
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, size_t(len));
}

std::optional<std::vector<uint32_t>> XConnection::property32(xcb_window_t w, xcb_atom_t prop) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_get_property(conn_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(conn_, cookie, &err));
    free(err);
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
    int len = xcb_get_property_value_length(reply.get());
    // The length is in bytes, so 12 bytes make 3 items. An existing but empty property gives an
    // empty vector, not nullopt, which is why callers test both before reading item 0.
    std::vector<uint32_t> items(size_t(len) / 4);
    if (!items.empty()) memcpy(items.data(), xcb_get_property_value(reply.get()), items.size() * 4);
    return items;
}

std::string XConnection::windowTitle(xcb_window_t w) {
    xcb_atom_t type = XCB_ATOM_NONE;
    const xcb_atom_t utf8 = atom("UTF8_STRING");
    if (auto name = propertyBytes(w, atom("_NET_WM_NAME"), &type); name && !name->empty() && type == utf8)
        return sanitizeUtf8(*name);
    if (auto name = propertyBytes(w, XCB_ATOM_WM_NAME, &type); name && !name->empty()) {
        // STRING is Latin-1; some programs put UTF-8 there anyway.
        if (type == utf8) return sanitizeUtf8(*name);
        return latin1ToUtf8(*name);
    }
    return {};
}

uint32_t XConnection::windowPid(xcb_window_t w) {
    if (auto pid = property32(w, atom("_NET_WM_PID")); pid && !pid->empty() && (*pid)[0] != 0) return (*pid)[0];
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_res_id);
    if (!ext || !ext->present) return 0;
    xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    auto cookie = xcb_res_query_client_ids(conn_, 1, &spec);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_res_query_client_ids_reply_t> reply(xcb_res_query_client_ids_reply(conn_, cookie, &err));
    free(err);
    if (!reply) return 0;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        // The length is checked before the value is read, since an entry may carry no data.
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return *xcb_res_client_id_value_value(it.data);
    }
    return 0;
}

bool XConnection::windowIconic(xcb_window_t w) {
    const xcb_atom_t wmState = atom("WM_STATE");
    if (auto state = property32(w, wmState); state && !state->empty() && (*state)[0] == 3 /* IconicState */)
        return true;
    if (auto states = property32(w, atom("_NET_WM_STATE"))) {
        const xcb_atom_t hidden = atom("_NET_WM_STATE_HIDDEN");
        for (uint32_t s : *states)
            if (s == hidden) return true;
    }
    return false;
}

bool XConnection::windowExists(xcb_window_t w) {
    if (w == 0 || !ok()) return false;
    auto cookie = xcb_get_window_attributes(conn_, w);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_get_window_attributes_reply_t> reply(xcb_get_window_attributes_reply(conn_, cookie, &err));
    free(err);
    // The server answers with an error for an unknown window id, which leaves the reply null.
    return reply != nullptr;
}

std::vector<MonitorRect> listMonitors(XConnection& x) {
    std::vector<MonitorRect> out;
    if (!x.ok() || !x.screen()) return out;
    xcb_connection_t* c = x.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    bool haveMonitors = false;
    if (ext && ext->present) {
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // GetMonitors came with RandR 1.5: 1.4 falls back to the whole screen, while 1.5 and 2.0
        // pass.
        haveMonitors = version && (version->major_version > 1 ||
                                   (version->major_version == 1 && version->minor_version >= 5));
    }
    if (!haveMonitors) {
        out.push_back({0, 0, x.screen()->width_in_pixels, x.screen()->height_in_pixels});
        return out;
    }
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x.root(), 1), &err));
    free(err);
    // A failed request yields an empty list, not the whole-screen fallback.
    if (!reply) return out;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it))
        out.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
    return out;
}

std::string latin1ToUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // Values from 0x80 to 0xFF always fit two bytes: 0xE9 becomes 0xC3 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string sanitizeUtf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        // The lead byte's high bits give the sequence length; 0 marks a byte that can't start one,
        // such as a stray continuation byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= s.size();
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; valid && k < len; ++k) {
            unsigned char cc = s[i + k];
            if ((cc & 0xC0) != 0x80) valid = false;
            // Each continuation byte adds six bits: 0xC3 0xA9 gives 0xE9. The overlong pair 0xC1
            // 0x81 gives 0x41, which the range check below rejects.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if (valid && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
                      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
            valid = false;
        if (valid) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a good character after a broken sequence survives: 0xE2
            // 0x82 0x41 becomes two replacement characters and then "A".
            ++i;
        }
    }
    return out;
}

} // namespace tz::x11

// What the end-to-end tests do to the running program's window that xdotool cannot:
//   tz_xwindow grab WINDOW-ID OUT.png   writes what the window shows as a PNG
//   tz_xwindow close WINDOW-ID          asks it to close, as a window manager's close
//                                       button does (WM_DELETE_WINDOW)
#include <stb_image_write.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* conn, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
}

int close(xcb_connection_t* conn, xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom(conn, "WM_PROTOCOLS");
    message.data.data32[0] = atom(conn, "WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    // A round trip before hanging up: a busy server may see the hang-up first and drop
    // the requests it has not read yet.
    std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    return 0;
}

int grab(xcb_connection_t* conn, xcb_window_t window, const char* out) {
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    if (!geometry) {
        std::fprintf(stderr, "no window %u\n", window);
        return 1;
    }
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, uint16_t(width), uint16_t(height), ~0u),
        nullptr);
    if (!image || xcb_get_image_data_length(image) < width * height * 4) {
        std::fprintf(stderr, "cannot read the window's pixels\n");
        return 1;
    }
    // 24-bit depth comes as 32 bits per pixel, blue first.
    const uint8_t* data = xcb_get_image_data(image);
    std::vector<uint8_t> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        rgba[i * 4 + 0] = data[i * 4 + 2];
        rgba[i * 4 + 1] = data[i * 4 + 1];
        rgba[i * 4 + 2] = data[i * 4 + 0];
        rgba[i * 4 + 3] = 255;
    }
    std::free(image);
    if (!stbi_write_png(out, width, height, 4, rgba.data(), width * 4)) {
        std::fprintf(stderr, "cannot write %s\n", out);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool grabbing = argc == 4 && std::strcmp(argv[1], "grab") == 0;
    const bool closing = argc == 3 && std::strcmp(argv[1], "close") == 0;
    if (!grabbing && !closing) {
        std::fprintf(stderr, "usage: %s grab WINDOW-ID OUT.png | close WINDOW-ID\n", argv[0]);
        return 2;
    }
    const xcb_window_t window = xcb_window_t(std::strtoul(argv[2], nullptr, 0));
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    const int status = grabbing ? grab(conn, window, argv[3]) : close(conn, window);
    xcb_disconnect(conn);
    return status;
}

// Writes what an X11 window shows as a PNG: the end-to-end tests' screenshot step for
// the running program's window.
//   tz_window_grab WINDOW-ID OUT.png
#include <stb_image_write.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Asks the X server for the window's size, fetches its pixels in one request and reorders them
// into RGBA for the PNG writer. The exit status is 2 for wrong arguments, 1 when the display, the
// window, its pixels or the output file fails, and 0 once the image is written.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s WINDOW-ID OUT.png\n", argv[0]);
        return 2;
    }
    // Base 0 accepts the id in decimal or as hexadecimal with a 0x prefix.
    const xcb_window_t window = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
    if (!geometry) {
        std::fprintf(stderr, "no window %s\n", argv[1]);
        return 1;
    }
    const int width = geometry->width;
    const int height = geometry->height;
    std::free(geometry);
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, uint16_t(width), uint16_t(height), ~0u),
        nullptr);
    // The loop below reads four bytes for each pixel, so a 100 by 50 window needs 20000 bytes; a
    // shorter reply would be read past its end.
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
        // At 24-bit depth the fourth byte carries no alpha, so the image is made opaque here.
        rgba[i * 4 + 3] = 255;
    }
    std::free(image);
    xcb_disconnect(conn);
    if (!stbi_write_png(argv[2], width, height, 4, rgba.data(), width * 4)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

/*
 * Runs the capture of one X11 window or one monitor by polling. start() opens a connection,
 * prepares the source and starts loop_ last; from then on acquire() takes one look per poll
 * interval. A look reads the source into back_, blends the pointer in, compares the result with
 * front_ and swaps the two when they differ. stop() ends the loop before release() frees the
 * buffers and the connection that acquire() works with. Other threads ask about the window through
 * a shared copy of the connection, and closed_ keeps the news that the source is gone.
 */
#include "capture/linux/X11Capture.h"

#include "base/Log.h"
#include "capture/linux/XConnection.h"
#include "video/linux/MemoryVideo.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/xfixes.h>
#include <xcb/shm.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tz {
namespace {

const char* const kPrefix = "X11:";
// Core X protocol error codes, matched against error_code to tell a vanished window from other
// failures.
constexpr uint8_t kBadWindow = 3;
constexpr uint8_t kBadDrawable = 9;

} // namespace

using x11::Reply;
using x11::XConnection;

// One picture: a shared memory segment the server writes into, or plain memory when
// the server cannot share memory with us (a remote display).
struct X11Capture::Buffer {
    xcb_connection_t* conn = nullptr;
    uint32_t width = 0, height = 0;
    // Points into plain or at the attached segment, depending on how create() went.
    uint8_t* data = nullptr;
    std::vector<uint8_t> plain;
    int shmId = -1;
    // Nonzero once the server has been asked to attach; grab() chooses between the shared and the
    // plain path by it.
    xcb_shm_seg_t seg = 0;
    MemoryBgra picture; // what a captured image of this buffer points at

    // Four bytes per pixel and no row padding. The size_t cast comes first so that the product is
    // not computed in 32 bits: 1920x1080 gives 8,294,400.
    size_t bytes() const { return size_t(width) * height * 4; }

    // A failed call resets whatever it had set up, so the destructor then finds nothing to detach
    // and the caller can try again with plain memory.
    bool create(xcb_connection_t* c, uint32_t w, uint32_t h, bool shm) {
        conn = c;
        width = w;
        height = h;
        if (!shm) {
            plain.assign(bytes(), 0);
            data = plain.data();
            return true;
        }
        shmId = shmget(IPC_PRIVATE, bytes(), IPC_CREAT | 0600);
        if (shmId < 0) return false;
        void* addr = shmat(shmId, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(shmId, IPC_RMID, nullptr);
            shmId = -1;
            return false;
        }
        data = static_cast<uint8_t*>(addr);
        seg = xcb_generate_id(c);
        // The checked request waits for the server's answer, so its attach is settled before the
        // segment is marked for removal.
        xcb_generic_error_t* err = xcb_request_check(c, xcb_shm_attach_checked(c, seg, uint32_t(shmId), 0));
        // Once both sides are attached the segment can be marked for removal: it
        // then goes away by itself when we exit, however we exit.
        shmctl(shmId, IPC_RMID, nullptr);
        // The segment is already marked here, so detaching our side is what lets the system free
        // it.
        if (err) {
            free(err);
            seg = 0;
            shmdt(data);
            data = nullptr;
            shmId = -1;
            return false;
        }
        return true;
    }

    // The connection is borrowed, not owned: it has to outlive the buffer, which is why release()
    // frees the buffers before it drops conn_.
    ~Buffer() {
        if (seg) xcb_shm_detach(conn, seg);
        if (shmId >= 0 && data) shmdt(data);
    }
};

// Both max calls guard the edges: a pollFps of 0 would divide by zero, and a rate above the
// clock's would give an interval of 0. With 10,000,000 ticks per second and 60 looks, the interval
// is 166,666 ticks.
X11Capture::X11Capture(IClock& clock, Options options)
    : clock_(clock), loop_(clock, kPrefix),
      pollInterval_(std::max<int64_t>(1, clock.ticksPerSecond() / std::max<uint32_t>(1, options.pollFps))),
      fullCheckInterval_(clock.msToTicks(options.fullCheckMs)), cursorWanted_(options.drawCursor) {}

X11Capture::~X11Capture() { stop(); }

// Hands out a shared copy, so a caller on another thread keeps its connection alive even if
// release() resets conn_ meanwhile.
std::shared_ptr<XConnection> X11Capture::connection() const {
    std::lock_guard lock(connMutex_);
    return conn_;
}

// Also serves as a restart, since it stops a running capture first. On failure it returns false
// with everything undone.
bool X11Capture::start(const CaptureTarget& target, FrameCallback callback) {
    stop();
    // Usable from any point below, because release() undoes only the steps whose flags or ids are
    // set.
    auto fail = [&](const std::string& why) {
        logFormat("{} falha ao iniciar captura: {}", kPrefix, why);
        release();
        return false;
    };
    if (target.kind != CaptureKind::Window && target.kind != CaptureKind::Monitor)
        return fail("a fonte não é uma janela nem um monitor");
    auto conn = std::make_shared<XConnection>();
    if (!conn->ok() || !conn->screen()) return fail("não foi possível conectar ao servidor X");
    {
        std::lock_guard lock(connMutex_);
        conn_ = conn;
    }
    xcb_connection_t* c = conn->get();
    kind_ = target.kind;
    window_ = 0;
    closed_ = false;
    uint32_t width = 0, height = 0;

    if (kind_ == CaptureKind::Window) {
        // X window ids have 32 bits; a larger handle would be cut by the cast and could name a
        // different window.
        if (target.hwnd == 0 || target.hwnd > 0xFFFFFFFFu) return fail("janela inválida");
        window_ = uint32_t(target.hwnd);
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_composite_id);
        if (!ext || !ext->present) return fail("o servidor X não tem a extensão Composite");
        // Naming a window's pixmap, which acquire() relies on, came with Composite 0.2: version
        // 0.1 is refused, 0.2 and 1.0 pass.
        Reply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        if (!version || (version->major_version == 0 && version->minor_version < 2))
            return fail("a extensão Composite do servidor X é antiga demais");
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), &err));
        free(err);
        if (!geo) return fail("a janela não existe mais");
        // The window's pixmap includes its border: 800 pixels with a border of 2 make 804. This
        // size is for the log line; acquire() measures again on each look.
        width = geo->width + 2u * geo->border_width;
        height = geo->height + 2u * geo->border_width;
        // Our own selection on the window, so that its destruction reaches us at once.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window_, XCB_CW_EVENT_MASK, &mask);
        // Off-screen storage for the window, so covered parts are captured too.
        err = xcb_request_check(
            c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
        if (err) {
            const uint8_t code = err->error_code;
            free(err);
            return fail(code == kBadWindow ? "a janela não existe mais" : "a janela não pôde ser redirecionada");
        }
        // Set only after the server agreed, so release() never takes back a redirection that was
        // not made.
        redirected_ = true;
        if (!startDamage()) logFormat("{} extensão Damage indisponível; a janela será lida a cada olhada", kPrefix);
    } else {
        const auto monitors = x11::listMonitors(*conn);
        // Monitor handles are list positions counted from 1, with 0 meaning none: handle 2 is
        // monitors[1].
        if (target.hmonitor == 0 || target.hmonitor > monitors.size()) return fail("o monitor não existe mais");
        monitorIndex_ = size_t(target.hmonitor - 1);
        const auto& m = monitors[monitorIndex_];
        monX_ = m.x;
        monY_ = m.y;
        monW_ = width = m.width;
        monH_ = height = m.height;
        monitorCheckedAt_ = clock_.ticksNow();
    }

    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
    // The extension being present does not prove that sharing works; makeBuffers() clears this
    // when the first attempt is refused.
    useShm_ = shm && shm->present;
    cursorOn_ = false;
    if (cursorWanted_) {
        const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (fixes && fixes->present) {
            Reply<xcb_xfixes_query_version_reply_t> v(
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
            cursorOn_ = v && v->major_version >= 1; // cursor images came with version 1
        }
    }
    cursor_ = drawnCursor_ = Cursor{};
    cursorPixels_.clear();
    lastPoll_ = 0;
    lastReadAt_ = 0;
    // Together with frontValid_ below, this makes the first look read the source whatever the
    // damage reports say.
    dirty_ = true;
    frontValid_ = false;
    grabFailureLogged_ = false;
    // Last, because the loop calls back into this object and needs all the state above in place.
    loop_.start(*this, std::move(callback));
    logFormat("{} capturando \"{}\" ({}x{})", kPrefix, target.title, width, height);
    return true;
}

void X11Capture::stop() {
    loop_.stop();
    release();
}

// Reached from stop() and from a failed start(), and harmless when repeated. The flush matters
// because xcb only queues the requests before it.
void X11Capture::release() {
    auto conn = connection();
    if (conn && conn->ok()) {
        if (damage_) xcb_damage_destroy(conn->get(), damage_);
        if (redirected_) xcb_composite_unredirect_window(conn->get(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        freeBuffers();
        xcb_flush(conn->get());
    } else {
        freeBuffers();
    }
    // These ids belong to the old connection and would mean nothing on the next one.
    redirected_ = false;
    damage_ = 0;
    pixmapId_ = 0;
    std::lock_guard lock(connMutex_);
    conn_.reset();
}

bool X11Capture::isMinimized() const {
    if (kind_ != CaptureKind::Window) return false;
    auto conn = connection();
    return conn && conn->ok() && conn->windowIconic(window_);
}

// closed_ stays set after stop() until the next start(). Without it, a lost server counts as
// closed, while having no connection at all does not.
bool X11Capture::isClosed() const {
    if (closed_) return true;
    if (kind_ != CaptureKind::Window) return false;
    auto conn = connection();
    if (!conn) return false; // not capturing
    return !conn->ok() || !conn->windowExists(window_);
}

// Before the first look this is tick 1, so that look need not wait out an interval.
int64_t X11Capture::nextFrameAt() const { return lastPoll_ == 0 ? 1 : lastPoll_ + pollInterval_; }

bool X11Capture::startDamage() {
    xcb_connection_t* c = conn_->get();
    // Without Damage (or XFixes, whose regions it uses) every look reads the window.
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!damage || !damage->present || !fixes || !fixes->present) return false;
    // The answer is not needed, but the version has to be announced before XFixes is used.
    free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 2, 0), nullptr));
    Reply<xcb_damage_query_version_reply_t> version(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    if (!version) return false;
    const xcb_damage_damage_t d = xcb_generate_id(c);
    // At this level the server reports once when the damage stops being empty, then stays silent
    // until it is subtracted; acquire() therefore subtracts before each read.
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_damage_create_checked(c, d, window_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY));
    if (err) {
        free(err);
        return false;
    }
    damage_ = d;
    // The server assigns extension event codes at run time, so the code is computed from its base.
    damageEvent_ = uint8_t(damage->first_event + XCB_DAMAGE_NOTIFY);
    return true;
}

void X11Capture::drainEvents() {
    xcb_connection_t* c = conn_->get();
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        // The top bit marks events sent by another client: 0x91 is a DestroyNotify (0x11) with
        // that bit set.
        const uint8_t type = ev->response_type & 0x7F;
        if (type == XCB_DESTROY_NOTIFY && reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_)
            closed_ = true;
        // Changed contents, a new size or a fresh mapping: read the window again.
        if ((damage_ && type == damageEvent_) || type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY)
            dirty_ = true;
        // Errors of requests sent without waiting (naming a pixmap of an unmapped
        // window, freeing it) land here too; the grab itself tells what matters.
        free(ev);
    }
}

// True means a picture that differs from the held one. False covers both nothing new and a failed
// look; closed_ tells when the source is gone.
bool X11Capture::acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight, int64_t& frameTime) {
    const int64_t now = clock_.ticksNow();
    // Noted before any early return, so a failing look also waits a full interval before the next.
    lastPoll_ = now;
    auto conn = connection();
    if (!conn) return false;
    if (!conn->ok()) {
        closed_ = true; // the X server went away with the source
        return false;
    }
    xcb_connection_t* c = conn->get();
    drainEvents();
    if (closed_) return false;

    bool grabbed = false;
    uint32_t w = 0, h = 0;
    int32_t originX = 0, originY = 0; // the region's corner on the root window
    Cursor cursor;
    if (kind_ == CaptureKind::Window) {
        // Three questions in one round trip.
        const auto geoCookie = xcb_get_geometry(c, window_);
        const auto posCookie = xcb_translate_coordinates(c, window_, conn->root(), 0, 0);
        const unsigned int cursorSeq = cursorOn_ ? xcb_xfixes_get_cursor_image(c).sequence : 0;
        xcb_generic_error_t* err = nullptr;
        Reply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, geoCookie, &err));
        Reply<xcb_translate_coordinates_reply_t> pos(xcb_translate_coordinates_reply(c, posCookie, nullptr));
        if (!geo || !pos) {
            // The reply is already on its way; unless discarded, it would stay queued in xcb.
            if (cursorSeq) xcb_discard_reply(c, cursorSeq);
            if (err && (err->error_code == kBadWindow || err->error_code == kBadDrawable)) closed_ = true;
            free(err);
            return false;
        }
        w = geo->width + 2u * geo->border_width;
        h = geo->height + 2u * geo->border_width;
        // The translated point is the inside corner, so the border is taken off: 100 with a border
        // of 2 gives 98.
        originX = pos->dst_x - geo->border_width;
        originY = pos->dst_y - geo->border_width;
        if (cursorSeq) cursor = readCursor(cursorSeq, originX, originY, w, h);
        if (w == 0 || h == 0) return false;
        // An interval of 0 turns the periodic read off. It covers changes that no damage report
        // announced.
        const bool checkDue = fullCheckInterval_ > 0 && now - lastReadAt_ >= fullCheckInterval_;
        if (damage_ && frontValid_ && !dirty_ && !checkDue && cursor == drawnCursor_) return false;
        // Cleared before the read, so that a change during the read is reported again.
        if (damage_) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        dirty_ = false;
        lastReadAt_ = now;
        // The server allocates a fresh pixmap whenever the window is mapped or resized,
        // so a name is taken for each look.
        // The same id every time: ids of a long capture would otherwise run out.
        if (pixmapId_ == 0) pixmapId_ = xcb_generate_id(c);
        // Sent unchecked: for an unmapped window it fails, the grab below fails with it, and the
        // look ends without a picture.
        xcb_composite_name_window_pixmap(c, window_, pixmapId_);
        grabbed = grab(pixmapId_, 0, 0, w, h);
        xcb_free_pixmap(c, pixmapId_);
    } else {
        if (now - monitorCheckedAt_ >= clock_.ticksPerSecond()) {
            monitorCheckedAt_ = now;
            const auto monitors = x11::listMonitors(*conn);
            // Monitors are followed by position: at index 1, a list that shrinks to one entry ends
            // the capture.
            if (monitorIndex_ >= monitors.size()) {
                closed_ = true;
                return false;
            }
            const auto& m = monitors[monitorIndex_];
            monX_ = m.x;
            monY_ = m.y;
            monW_ = m.width;
            monH_ = m.height;
        }
        w = monW_;
        h = monH_;
        originX = monX_;
        originY = monY_;
        if (w == 0 || h == 0) return false;
        if (cursorOn_) cursor = readCursor(xcb_xfixes_get_cursor_image(c).sequence, originX, originY, w, h);
        grabbed = grab(conn->root(), monX_, monY_, w, h);
    }
    if (!grabbed) return false;
    // Drawn before the comparison, so a moved pointer alone makes a new picture.
    if (cursor.inside) drawCursor(*back_, originX, originY);
    drawnCursor_ = cursor;
    // Nothing changed since the held picture: not a new frame.
    if (frontValid_ && front_->width == w && front_->height == h && memcmp(front_->data, back_->data, back_->bytes()) == 0)
        return false;
    // The old front becomes the target of the next grab, or is replaced there if its size no
    // longer fits.
    std::swap(front_, back_);
    frontValid_ = true;
    loop_.countTaken(1);
    front_->picture = MemoryBgra{front_->data, int(w * 4)};
    image = memoryImage(front_->picture, w, h);
    contentWidth = w;
    contentHeight = h;
    frameTime = now;
    return true;
}

X11Capture::Cursor X11Capture::readCursor(unsigned int sequence, int32_t originX, int32_t originY, uint32_t w,
                                           uint32_t h) {
    xcb_connection_t* c = conn_->get();
    xcb_xfixes_get_cursor_image_cookie_t cookie{sequence};
    Reply<xcb_xfixes_get_cursor_image_reply_t> reply(xcb_xfixes_get_cursor_image_reply(c, cookie, nullptr));
    Cursor cur;
    if (!reply || reply->width == 0 || reply->height == 0) return cur;
    // The server reports where the hotspot is: 500 with a hotspot at 4 puts the picture's left
    // edge at 496.
    cur.x = reply->x - reply->xhot;
    cur.y = reply->y - reply->yhot;
    cur.width = reply->width;
    cur.height = reply->height;
    cur.serial = reply->cursor_serial;
    // Touching edges do not count: over a region starting at 0, a pointer 24 wide is outside at x
    // = -24 and inside at -23. The 64-bit sums cannot overflow.
    cur.inside = cur.x < originX + int64_t(w) && cur.x + int64_t(cur.width) > originX && cur.y < originY + int64_t(h) &&
                 cur.y + int64_t(cur.height) > originY;
    const size_t n = size_t(cur.width) * cur.height;
    if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < n) return Cursor{};
    // The pixels are copied only for a new serial or a different size; after start() the empty
    // vector forces the first copy.
    if (cur.serial != cursor_.serial || cursorPixels_.size() != n) {
        const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
        cursorPixels_.assign(px, px + n);
    }
    cursor_ = cur;
    return cur;
}

// Uses cursor_ and cursorPixels_ from the latest readCursor(), clipped to the region. With the
// pointer at -5 and the region at 0, the first five columns of each row are skipped.
void X11Capture::drawCursor(Buffer& into, int32_t originX, int32_t originY) const {
    const int64_t left = std::max<int64_t>(cursor_.x, originX);
    const int64_t top = std::max<int64_t>(cursor_.y, originY);
    const int64_t right = std::min<int64_t>(int64_t(cursor_.x) + cursor_.width, int64_t(originX) + into.width);
    const int64_t bottom = std::min<int64_t>(int64_t(cursor_.y) + cursor_.height, int64_t(originY) + into.height);
    for (int64_t y = top; y < bottom; ++y) {
        const uint32_t* src = cursorPixels_.data() + size_t(y - cursor_.y) * cursor_.width + size_t(left - cursor_.x);
        uint8_t* dst = into.data + (size_t(y - originY) * into.width + size_t(left - originX)) * 4;
        for (int64_t x = left; x < right; ++x, ++src, dst += 4) {
            // Premultiplied ARGB over BGRA.
            const uint32_t a = *src >> 24;
            if (a == 0) continue;
            const uint32_t inv = 255 - a;
            // Blue is the low byte of the ARGB value and the first byte in memory, so one index
            // serves both; the fourth byte is left alone.
            for (int ch = 0; ch < 3; ++ch) {
                const uint32_t over = (*src >> (8 * ch)) & 0xFF;
                // Adding 127 rounds the division. With alpha 128, colour 128 and 100 beneath: (100
                // * 127 + 127) / 255 = 50, giving 178. The limit catches colours larger than their
                // alpha allows.
                dst[ch] = uint8_t(std::min<uint32_t>(255, over + (dst[ch] * inv + 127) / 255));
            }
        }
    }
}

bool X11Capture::makeBuffers(uint32_t w, uint32_t h) {
    if (front_ && back_ && back_->width == w && back_->height == h) return true;
    // The held picture may still be repeated at its old size: keep the front until
    // a picture of the new size replaces it, and only remake the back.
    xcb_connection_t* c = conn_->get();
    auto makeOne = [&]() -> std::unique_ptr<Buffer> {
        auto b = std::make_unique<Buffer>();
        if (b->create(c, w, h, useShm_)) return b;
        if (useShm_) {
            // Shared memory refused (remote display, limits): plain replies from now on.
            useShm_ = false;
            b = std::make_unique<Buffer>();
            if (b->create(c, w, h, false)) return b;
        }
        return nullptr;
    };
    // On failure back_ ends up null, and grab() returns before touching it; the front keeps its
    // picture.
    back_ = makeOne();
    return back_ != nullptr;
}

void X11Capture::freeBuffers() {
    front_.reset();
    back_.reset();
    frontValid_ = false;
}

bool X11Capture::grab(uint32_t drawable, int32_t x, int32_t y, uint32_t w, uint32_t h) {
    // Sizes and positions travel as 16-bit values, so anything above 32767 is refused before the
    // casts below.
    if (w > 0x7FFF || h > 0x7FFF) return false;
    if (!makeBuffers(w, h)) {
        if (!grabFailureLogged_) logFormat("{} erro no frame: sem memória para {}x{}", kPrefix, w, h);
        grabFailureLogged_ = true;
        return false;
    }
    xcb_connection_t* c = conn_->get();
    xcb_generic_error_t* err = nullptr;
    if (back_->seg) {
        Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, back_->seg, 0),
            &err));
        free(err);
        if (!reply) return false;
        // Only 32 bits per pixel match: at 800x600 that is 1,920,000 bytes, while a 16-bit screen
        // delivers 960,000.
        if (reply->size != back_->bytes()) {
            // The flag is shared by the messages in grab() and cleared by start(), so a lasting
            // failure is logged once per capture.
            if (!grabFailureLogged_) logFormat("{} erro no frame: formato de pixel não suportado", kPrefix);
            grabFailureLogged_ = true;
            return false;
        }
        return true;
    }
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y), uint16_t(w), uint16_t(h), ~0u),
        &err));
    free(err);
    if (!reply) return false;
    // Checked before the copy, which reads and writes exactly bytes() bytes.
    if (size_t(xcb_get_image_data_length(reply.get())) != back_->bytes()) {
        if (!grabFailureLogged_) logFormat("{} erro no frame: formato de pixel não suportado", kPrefix);
        grabFailureLogged_ = true;
        return false;
    }
    memcpy(back_->data, xcb_get_image_data(reply.get()), back_->bytes());
    return true;
}

} // namespace tz

#pragma once
// Capture of one X11 window (through the Composite extension, so covered windows are
// captured too) or one whole monitor (a region of the root window), into BGRA
// pictures in memory. X has no "new frame" event, so the capture thread looks at the
// source `pollFps` times a second and hands over a picture only when it differs from
// the one held; a still source therefore produces no new frames and the pipeline's
// deadlines bring repeats, as on Windows.
//
// For a window the Damage extension tells when its contents changed, and the picture
// is read only then (and, as a safeguard, every `fullCheckMs`): a still window costs
// next to nothing. A monitor is read on every look: damage reports on the root window
// are unreliable under compositing window managers.
#include "base/Clock.h"
#include "capture/CaptureLoop.h"
#include "video/ICapture.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace tz {

namespace x11 {
class XConnection;
}

class X11Capture final : public ICapture, private FrameSource {
public:
    struct Options {
        uint32_t pollFps = 60;
        uint32_t fullCheckMs = 1000; // 0 = trust the damage reports alone
        bool drawCursor = true;      // the mouse pointer is part of the picture
    };
    explicit X11Capture(IClock& clock) : X11Capture(clock, Options{}) {}
    X11Capture(IClock& clock, Options options);
    ~X11Capture() override;

    bool start(const CaptureTarget& target, FrameCallback callback) override;
    void stop() override;
    void wake() override { loop_.wake(); }
    bool isMinimized() const override;
    bool isClosed() const override;

private:
    struct Buffer;
    // The pointer's picture on the root window.
    struct Cursor {
        bool inside = false; // over the captured region; nothing else counts otherwise
        int32_t x = 0, y = 0; // top-left corner on the root window
        uint32_t width = 0, height = 0;
        uint32_t serial = 0;
        bool operator==(const Cursor& o) const {
            return inside == o.inside && (!inside || (x == o.x && y == o.y && width == o.width &&
                                                      height == o.height && serial == o.serial));
        }
    };
    bool acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight, int64_t& frameTime) override;
    int64_t nextFrameAt() const override;
    bool startDamage();
    void drainEvents();
    // Takes the reply of a cursor request sent before: where the pointer is over the
    // region that starts at (originX, originY) on the root window and has w x h pixels.
    Cursor readCursor(unsigned int sequence, int32_t originX, int32_t originY, uint32_t w, uint32_t h);
    void drawCursor(Buffer& into, int32_t originX, int32_t originY) const;
    bool grab(uint32_t drawable, int32_t x, int32_t y, uint32_t w, uint32_t h);
    bool makeBuffers(uint32_t w, uint32_t h);
    void freeBuffers();
    void release();
    std::shared_ptr<x11::XConnection> connection() const;

    IClock& clock_;
    CaptureLoop loop_;
    const int64_t pollInterval_;
    const int64_t fullCheckInterval_;
    const bool cursorWanted_;

    mutable std::mutex connMutex_; // guards conn_ itself, not its use
    std::shared_ptr<x11::XConnection> conn_;
    // Read by isClosed / isMinimized on other threads.
    std::atomic<CaptureKind> kind_{CaptureKind::Window};
    std::atomic<uint32_t> window_{0};
    size_t monitorIndex_ = 0;
    int32_t monX_ = 0, monY_ = 0;
    uint32_t monW_ = 0, monH_ = 0;
    int64_t monitorCheckedAt_ = 0;
    bool redirected_ = false;
    uint32_t damage_ = 0;           // the window's damage object, 0 = none
    uint32_t pixmapId_ = 0;         // the id the window's pixmap is named with on each read
    uint8_t damageEvent_ = 0;       // the extension's DamageNotify event code
    bool dirty_ = true;             // the window changed since the last read
    int64_t lastReadAt_ = 0;
    bool useShm_ = false;
    bool cursorOn_ = false;               // XFixes can tell us the pointer's picture
    Cursor cursor_;                       // the pointer as last read
    std::vector<uint32_t> cursorPixels_;  // its premultiplied ARGB picture
    Cursor drawnCursor_;                  // the pointer as the held picture shows it
    std::atomic<bool> closed_{false};
    int64_t lastPoll_ = 0;

    // Two pictures: the one held by the pipeline and the one being grabbed.
    std::unique_ptr<Buffer> front_, back_;
    bool frontValid_ = false;
    bool grabFailureLogged_ = false;
};

} // namespace tz

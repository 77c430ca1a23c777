#pragma once
// Capture of one window or monitor with Windows.Graphics.Capture on the pipeline's
// Direct3D 11 device. A free-threaded frame pool of three buffers signals new frames
// from a system thread; the capture thread wakes on that, on a wake or on the
// pipeline's deadline (a waitable timer), takes only the newest frame (closing older
// ones), re-creates the pool when the content size changes, and hands the frame's own
// texture to the shared capture loop, which stamps and delivers it or re-delivers
// the held one. Nothing is copied.
//
// The WinRT objects and the thread's events sit behind two thin seams (IWgcRuntime,
// IWgcWaiter), so this logic runs in tests against scripted stand-ins; the real ones
// are in win/WgcRuntime.cpp.
#include "base/Clock.h"
#include "capture/CaptureLoop.h"
#include "video/ICapture.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace tz {

struct WgcSize {
    int32_t width = 0;
    int32_t height = 0;
    friend bool operator==(const WgcSize&, const WgcSize&) = default;
};

// A WinRT call that failed: its HRESULT and the system's message for it.
class WgcError : public std::runtime_error {
public:
    WgcError(int32_t hresult, const std::string& message) : std::runtime_error(message), hresult_(hresult) {}
    uint32_t hresult() const { return uint32_t(hresult_); }

private:
    int32_t hresult_;
};

// One Direct3D11CaptureFrame taken from the pool; destroying it closes the frame.
class IWgcFrame {
public:
    virtual ~IWgcFrame() = default;
    virtual WgcSize contentSize() = 0;
    // SystemRelativeTime, in 100 ns units.
    virtual int64_t systemRelativeTime() = 0;
    // The frame's ID3D11Texture2D (owned by the frame) and that texture's size.
    virtual void* texture() = 0;
    virtual WgcSize textureSize() = 0;
};

// The answer to the request for capture without the yellow border
// (GraphicsCaptureAccess::RequestAccessAsync(Borderless), AppCapabilityAccessStatus).
enum class WgcBorderAccess { DeniedBySystem, NotDeclaredByApp, DeniedByUser, UserPromptRequired, Allowed, NoAnswer };

// The WinRT objects of one capture. Calls throw WgcError.
class IWgcRuntime {
public:
    virtual ~IWgcRuntime() = default;
    // The WinRT IDirect3DDevice over the pipeline's device; made once and kept.
    virtual void createDevice() = 0;
    // The GraphicsCaptureItem of `target`; returns its Size.
    virtual WgcSize createItem(const CaptureTarget& target) = 0;
    // A free-threaded pool of 3 BGRA buffers of `size`, and a session on the item.
    virtual void createPoolAndSession(WgcSize size) = 0;
    virtual void setCursorCaptureEnabled(bool on) = 0;
    // Windows 11 ignores IsBorderRequired(false) unless the program was granted
    // borderless capture first: asks for it, once per process, where Windows has the
    // request; empty where it does not. Does not throw.
    virtual std::optional<WgcBorderAccess> requestBorderlessAccess() = 0;
    virtual void setBorderRequired(bool on) = 0;
    virtual void setMinUpdateInterval(int64_t units100ns) = 0;
    // FrameArrived on the pool and Closed on the item; the handlers may run on any thread.
    virtual void registerHandlers(std::function<void()> frameArrived, std::function<void()> closed) = 0;
    virtual void unregisterHandlers() = 0;
    virtual void startCapture() = 0;
    // The pool's next frame, or null when it has none.
    virtual std::unique_ptr<IWgcFrame> tryGetNextFrame() = 0;
    virtual void recreatePool(WgcSize size) = 0;
    // Closes session and pool and releases them and the item; the device stays.
    virtual void close() = 0;
    // IsWindow and IsIconic.
    virtual bool windowExists(WindowHandle window) = 0;
    virtual bool windowMinimized(WindowHandle window) = 0;
};

// The capture thread's three auto-reset events and its one-shot timer.
class IWgcWaiter {
public:
    enum class Signal { Stop, Frame, Wake, Timer, Failed };
    virtual ~IWgcWaiter() = default;
    // The events and the timer were made.
    virtual bool valid() const = 0;
    virtual void signal(Signal which) = 0; // Stop, Frame or Wake
    // Resets the events and cancels the timer.
    virtual void reset() = 0;
    // Waits for Stop, Frame, Wake or Timer, in that order of priority.
    virtual Signal wait() = 0;
    // Fires once after `units100ns`.
    virtual void setTimer(int64_t units100ns) = 0;
    virtual void cancelTimer() = 0;
    // Around the thread's life: the multithreaded COM apartment on Windows.
    virtual void threadStarted() {}
    virtual void threadEnding() {}
};

// SystemRelativeTime (100 ns units) as clock ticks.
int64_t wgcTimeToTicks(int64_t units100ns, int64_t ticksPerSecond);
// A wait in clock ticks as the timer's relative 100 ns units, at least 1.
int64_t ticksToTimerUnits(int64_t ticks, int64_t ticksPerSecond);

class WgcCapture final : public ICapture, private FrameSource, public std::enable_shared_from_this<WgcCapture> {
public:
    WgcCapture(std::unique_ptr<IWgcRuntime> runtime, std::unique_ptr<IWgcWaiter> waiter, IClock& clock);
    ~WgcCapture() override;
    WgcCapture(const WgcCapture&) = delete;
    WgcCapture& operator=(const WgcCapture&) = delete;

    // The handlers hold weak references, so the object must be owned by a shared_ptr.
    bool start(const CaptureTarget& target, FrameCallback callback) override;
    void stop() override;
    void wake() override { waiter_->signal(IWgcWaiter::Signal::Wake); }
    bool isMinimized() const override;
    bool isClosed() const override;

    CaptureLoop::Counters counters() const { return loop_.counters(); }

private:
    bool acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight, int64_t& frameTime) override;
    int64_t nextFrameAt() const override { return 0; }
    void run();
    void handle(IWgcWaiter::Signal why);

    std::unique_ptr<IWgcRuntime> runtime_;
    std::unique_ptr<IWgcWaiter> waiter_;
    IClock& clock_;
    CaptureLoop loop_;
    bool deviceMade_ = false;
    bool borderAsked_ = false;
    WgcSize poolSize_;
    std::unique_ptr<IWgcFrame> held_;
    std::atomic<bool> closed_{false};
    std::atomic<WindowHandle> hwnd_{0};
    std::thread thread_;
};

// The real seams, on Windows (win/WgcRuntime.cpp).
std::unique_ptr<IWgcRuntime> createWgcRuntime(VideoDevice& device);
std::unique_ptr<IWgcWaiter> createWgcWaiter();
// GraphicsCaptureSession::IsSupported.
bool wgcSupported();

} // namespace tz

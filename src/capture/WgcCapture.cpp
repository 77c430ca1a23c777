/*
 * Runs one Windows.Graphics.Capture session at a time on a thread of its own. The frame handler
 * only signals the waiter; the capture thread wakes in run, passes the reason to the shared loop,
 * and the loop calls back into acquire for a picture. The closed handler only sets a flag that
 * isClosed reads. Starting first stops whatever ran before, and a start that fails with a WgcError
 * goes through the same stop.
 */
#include "capture/WgcCapture.h"

#include "base/Log.h"

#include <algorithm>

namespace tz {
namespace {

constexpr int64_t kUnitsPerSecond = 10'000'000; // 100 ns units
constexpr int64_t kMinUpdateInterval = 10'000;  // 1 ms

using Signal = IWgcWaiter::Signal;

const char* borderAccessText(WgcBorderAccess answer) {
    switch (answer) {
    case WgcBorderAccess::Allowed: return "permitida";
    case WgcBorderAccess::DeniedByUser: return "negada pelo usuário";
    case WgcBorderAccess::DeniedBySystem: return "negada pelo sistema";
    case WgcBorderAccess::NotDeclaredByApp: return "não declarada pelo programa";
    case WgcBorderAccess::UserPromptRequired: return "o usuário ainda não respondeu";
    case WgcBorderAccess::NoAnswer: break;
    }
    return "sem resposta do Windows";
}

} // namespace

// Only the remainder is rounded, downwards: at 1000 ticks per second, 25,000,000 units give 500 +
// 2 * 1000 = 2500 ticks.
int64_t wgcTimeToTicks(int64_t t, int64_t frequency) {
    if (frequency == kUnitsPerSecond) return t;
    // In two parts, so that neither product overflows for any uptime.
    return (t % kUnitsPerSecond) * frequency / kUnitsPerSecond + (t / kUnitsPerSecond) * frequency;
}

// A deadline already past gives a negative wait, which is raised to 1 so that the timer fires
// almost at once: at 1000 ticks per second, -3 becomes -30,000 and then 1.
int64_t ticksToTimerUnits(int64_t wait, int64_t frequency) {
    const int64_t units = (wait % frequency) * kUnitsPerSecond / frequency + (wait / frequency) * kUnitsPerSecond;
    return std::max<int64_t>(1, units);
}

WgcCapture::WgcCapture(std::unique_ptr<IWgcRuntime> runtime, std::unique_ptr<IWgcWaiter> waiter, IClock& clock)
    : runtime_(std::move(runtime)), waiter_(std::move(waiter)), clock_(clock), loop_(clock, "WGC:") {}

WgcCapture::~WgcCapture() { stop(); }

bool WgcCapture::start(const CaptureTarget& target, FrameCallback callback) {
    stop();
    if (!waiter_->valid()) {
        logFormat("WGC: não foi possível criar os eventos do thread de captura");
        return false;
    }
    if (!borderAsked_) {
        // Before the first session, whose IsBorderRequired it decides.
        borderAsked_ = true;
        if (const std::optional<WgcBorderAccess> answer = runtime_->requestBorderlessAccess())
            logFormat("WGC: captura sem a borda amarela: {}", borderAccessText(*answer));
    }
    try {
        // The flag is set only after the call returns, so a device that failed to be made is tried
        // again at the next start.
        if (!deviceMade_) {
            runtime_->createDevice();
            deviceMade_ = true;
        }
        const WgcSize size = runtime_->createItem(target);
        runtime_->createPoolAndSession(size);
        try {
            // This setting and the two below are optional: each has its own catch, because an
            // exception reaching the outer one would abandon the whole start.
            runtime_->setCursorCaptureEnabled(true);
        } catch (const std::exception&) {
        }
        try {
            runtime_->setBorderRequired(false);
        } catch (const std::exception&) {
            logFormat("WGC: IsBorderRequired(false) indisponível");
        }
        try {
            runtime_->setMinUpdateInterval(kMinUpdateInterval);
        } catch (const std::exception&) {
        }

        poolSize_ = size;
        loop_.prepare(*this, std::move(callback));
        // Must come before the handlers are registered and the thread runs: it clears signals left
        // from an earlier run, where an old Stop would end the new thread at once, and later it
        // could wipe out a first Frame signal.
        waiter_->reset();

        // Events may arrive while this object is being destroyed: they then find nothing.
        const std::weak_ptr<WgcCapture> weak = weak_from_this();
        // Cleared here and not in stop, so a closed source is still reported as closed after the
        // capture has stopped.
        closed_ = false;
        runtime_->registerHandlers(
            [weak] {
                if (auto self = weak.lock()) self->waiter_->signal(Signal::Frame);
            },
            [weak] {
                if (auto self = weak.lock()) self->closed_ = true;
            });
        hwnd_ = target.kind == CaptureKind::Window ? target.hwnd : 0;

        thread_ = std::thread([this] { run(); });
        runtime_->startCapture();
        logFormat("WGC: capturando \"{}\" ({}x{})", target.title, size.width, size.height);
        return true;
    } catch (const WgcError& e) {
        logFormat("WGC: falha ao iniciar captura: {} (0x{:08X})", e.what(), e.hresult());
    }
    stop();
    return false;
}

// The order matters: the thread is joined before the held frame and the session it uses go away,
// and the loop forgets its picture before the frame owning that texture is released. Works when
// nothing was started or when called twice, but not from the capture thread, which cannot join
// itself.
void WgcCapture::stop() {
    runtime_->unregisterHandlers();
    if (thread_.joinable()) {
        waiter_->signal(Signal::Stop);
        thread_.join();
        loop_.logSummary();
    }
    waiter_->cancelTimer();
    loop_.stop(); // drops the callback and the held picture
    held_.reset();
    runtime_->close();
    hwnd_ = 0;
}

bool WgcCapture::isMinimized() const {
    const WindowHandle window = hwnd_.load();
    return window != 0 && runtime_->windowMinimized(window);
}

// For a monitor the window handle is 0, so only the closed event counts.
bool WgcCapture::isClosed() const {
    if (closed_) return true;
    const WindowHandle window = hwnd_.load();
    return window != 0 && !runtime_->windowExists(window);
}

// Exceptions from one frame are logged and the loop goes on; one that escaped the thread would
// terminate the program. After Failed the thread ends but stays joinable until stop.
void WgcCapture::run() {
    waiter_->threadStarted();
    for (;;) {
        const Signal why = waiter_->wait();
        if (why == Signal::Stop || why == Signal::Failed) break;
        try {
            handle(why);
        } catch (const WgcError& e) {
            logFormat("WGC: erro no frame: {} (0x{:08X})", e.what(), e.hresult());
        } catch (...) {
            logFormat("WGC: exceção inesperada no thread de captura");
        }
    }
    waiter_->threadEnding();
}

void WgcCapture::handle(Signal why) {
    const int64_t before = loop_.lastDelivered();
    loop_.handle(why == Signal::Frame ? CaptureLoop::Wakeup::Frame
                 : why == Signal::Wake ? CaptureLoop::Wakeup::Wake
                                       : CaptureLoop::Wakeup::Timer);
    // Delivered timestamps strictly grow, so an equal value proves that nothing went out.
    if (loop_.lastDelivered() == before) return; // nothing delivered: the timer stands as it was
    const int64_t at = loop_.timerAt();
    if (at == 0) {
        waiter_->cancelTimer();
        return;
    }
    waiter_->setTimer(ticksToTimerUnits(at - clock_.ticksNow(), clock_.ticksPerSecond()));
}

bool WgcCapture::acquire(CapturedImage& image, uint32_t& contentWidth, uint32_t& contentHeight, int64_t& frameTime) {
    // Only the newest frame counts; older ones go back to the pool at once.
    std::unique_ptr<IWgcFrame> newest;
    uint64_t taken = 0;
    // Several arrivals can merge into one wake-up, so the pool is emptied each time: with three
    // frames waiting, three are counted as taken, two as dropped, and the last is kept.
    while (auto frame = runtime_->tryGetNextFrame()) {
        ++taken;
        newest = std::move(frame);
    }
    loop_.countTaken(taken);
    if (taken > 1) loop_.countDropped(taken - 1);
    if (!newest) return false;

    const WgcSize content = newest->contentSize();
    if (content.width < 1 || content.height < 1) return false;
    // The new size applies to later frames. After a shrink from 1000x700 to 800x600, this frame
    // still has its 1000x700 texture, which is why content and texture sizes are reported
    // separately.
    if (!(content == poolSize_)) {
        runtime_->recreatePool(content);
        poolSize_ = content;
    }
    void* texture = newest->texture();
    const WgcSize textureSize = newest->textureSize();
    frameTime = wgcTimeToTicks(newest->systemRelativeTime(), clock_.ticksPerSecond());
    // The image carries a bare texture pointer, so the frame must stay owned here for as long as
    // the loop may deliver it again. When acquire returns false, the earlier frame is left in
    // place.
    held_ = std::move(newest); // the previous frame closes here
    image = CapturedImage{texture, PixelFormat::Bgra, uint32_t(textureSize.width), uint32_t(textureSize.height)};
    contentWidth = uint32_t(content.width);
    contentHeight = uint32_t(content.height);
    return true;
}

} // namespace tz

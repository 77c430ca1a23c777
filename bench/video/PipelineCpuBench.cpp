// Pipeline CPU share on the Linux software path: a 1920x1080 screen-like source at
// 60 Hz scaled and encoded for both tracks (1280x720 at 60 fps and 960x540 at 30 fps),
// first while the picture changes on every frame, then while it stands still (the
// pipeline then asks only for repeats, once a second after 1.5 s).
//   bench_pipeline_cpu [seconds per phase]
#include "BenchSupport.h"
#include "gpu/linux/LinuxVideoPlatform.h"
#include "video/ICapture.h"
#include "video/linux/MemoryVideo.h"
#include "video/Pipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace tz;
using namespace std::chrono_literals;

namespace {


// A screen source: a new picture every 1/60 s while `changing`, otherwise nothing
// new; the held picture is delivered again at the pipeline's deadlines or on wake.
class ScreenSource final : public ICapture {
public:
    explicit ScreenSource(IClock& clock) : clock_(clock), pixels_(size_t(kW) * kH * 4, 0) {}
    ~ScreenSource() override { stop(); }

    // Atomic because main flips it without taking mutex_. Nothing signals the change, so run()
    // notices it only on its next pass.
    std::atomic<bool> changing{true};

    bool start(const CaptureTarget&, FrameCallback callback) override {
        // Ends an earlier run first: assigning to a std::thread that is still joinable would
        // terminate the program.
        stop();
        callback_ = std::move(callback);
        running_ = true;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop() override {
        {
            // Changed under the lock so that run() cannot test its wait condition, miss this
            // change and then sleep through the notification.
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        cv_.notify_all();
        // Joining waits for a callback in progress, so stop() must not be called from inside the
        // callback. A second call finds nothing to join.
        if (thread_.joinable()) thread_.join();
    }
    void wake() override {
        {
            std::lock_guard lock(mutex_);
            // The flag stays set until run() consumes it, so a wake that arrives during a delivery
            // still counts on the next pass.
            woken_ = true;
        }
        cv_.notify_all();
    }
    bool isMinimized() const override { return false; }
    bool isClosed() const override { return false; }

private:
    static constexpr uint32_t kW = 1920, kH = 1080;

    // The whole picture once, then a moving band of 64 rows per frame, so that the
    // source itself costs little next to the pipeline it feeds.
    void paint(uint32_t n) {
        // The band moves 8 rows per frame and wraps at 1016, so y0 + 64 stays within the 1080
        // rows: n = 1 paints rows 8 to 71, and n = 127 starts at row 0 again.
        const uint32_t y0 = n == 0 ? 0 : (n * 8) % (kH - 64);
        const uint32_t y1 = n == 0 ? kH : y0 + 64;
        for (uint32_t y = y0; y < y1; ++y) {
            uint8_t* row = pixels_.data() + size_t(y) * kW * 4;
            for (uint32_t x = 0; x < kW; ++x) {
                const uint8_t v = uint8_t((x + y + n * 7) & 0xFF);
                row[4 * x] = v;
                row[4 * x + 1] = uint8_t((y * 3 + n) & 0xFF);
                row[4 * x + 2] = uint8_t(x >> 3);
                row[4 * x + 3] = 255;
            }
        }
    }

    void run() {
        const int64_t period = clock_.ticksPerSecond() / 60;
        int64_t nextNew = clock_.ticksNow();
        int64_t deadline = 0, last = 0;
        uint32_t n = 0;
        bool held = false;
        std::unique_lock lock(mutex_);
        while (running_) {
            const int64_t now = clock_.ticksNow();
            bool deliver = false, repeated = false;
            if (changing && now >= nextNew) {
                // Painting runs unlocked so that stop() and wake() need not wait for it.
                lock.unlock();
                paint(n++);
                lock.lock();
                nextNew += period;
                // After a delay of more than one period the missed pictures are dropped, not
                // delivered in a burst: 50 ms late, the next one is due a full period from now.
                if (nextNew < now) nextNew = now + period;
                deliver = true;
                held = true;
            } else if (held && (woken_ || (deadline != 0 && now >= deadline))) {
                deliver = true;
                repeated = true;
            }
            // Cleared on every pass, also when a new picture is delivered, since that answers the
            // wake as well.
            woken_ = false;
            if (deliver) {
                int64_t ts = clock_.ticksNow();
                // Keeps timestamps rising by at least 1 ms: with the last at 100 ms, a delivery at
                // 100.4 ms is stamped 101 ms.
                if (ts < last + clock_.msToTicks(1)) ts = last + clock_.msToTicks(1);
                last = ts;
                const MemoryBgra picture{pixels_.data(), int(kW * 4)};
                CapturedImage image = memoryImage(picture, kW, kH);
                lock.unlock();
                // Called unlocked, since a wake() from within the callback would otherwise
                // deadlock on mutex_. The result is the time for the next repeat, with 0 taken as
                // none.
                deadline = callback_(image, kW, kH, ts, repeated);
                lock.lock();
                continue;
            }
            // With neither a new picture nor a deadline pending, it looks again every 100 ms,
            // which is how a change of `changing` gets noticed.
            int64_t until = changing ? nextNew : (deadline ? deadline : now + clock_.msToTicks(100));
            if (deadline && deadline < until) until = deadline;
            const auto wait = std::chrono::nanoseconds(
                std::max<int64_t>(0, (until - now) * 1'000'000'000 / clock_.ticksPerSecond()));
            cv_.wait_for(lock, wait, [&] { return !running_ || woken_; });
        }
    }

    IClock& clock_;
    std::vector<uint8_t> pixels_;
    FrameCallback callback_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool running_ = false;
    bool woken_ = false;
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 6;
    std::shared_ptr<ScreenSource> source;
    auto platform = std::make_unique<LinuxVideoPlatform>([&](VideoDevice&, IClock& clock) {
        source = std::make_shared<ScreenSource>(clock);
        return source;
    });
    Pipeline pipeline(std::move(platform));
    std::string error;
    if (!pipeline.initialize(std::nullopt, error)) {
        std::printf("pipeline: %s\n", error.c_str());
        return 1;
    }
    // Counted in the pipeline's callback while main reads and resets them, hence atomic. Index 0
    // is printed as Alta, 1 as Baixa.
    std::atomic<uint64_t> frames[2] = {0, 0};
    CaptureTarget target;
    target.kind = CaptureKind::Monitor;
    target.title = "bench";
    if (!pipeline.startCapture(target, kQualityPresets[1].config,
                               [&](const EncodedFrames& f) {
                                   for (int t = 0; t < 2; ++t)
                                       if (f.frames[size_t(t)]) ++frames[t];
                               },
                               error)) {
        std::printf("pipeline: %s\n", error.c_str());
        return 1;
    }
    pipeline.setTrackWanted({TrackId::High, TrackId::Low});
    std::this_thread::sleep_for(1s); // warm-up: both sessions open

    std::printf("Pipeline CPU share, 1920x1080 source, Alta 1280x720@60 and Baixa 960x540@30 (libx264):\n");
    for (int phase = 0; phase < 2; ++phase) {
        const bool changing = phase == 0;
        source->changing = changing;
        if (!changing) std::this_thread::sleep_for(1500ms); // repeats slow down after 1.5 s
        // Reset only after the settling time, so that frames from the transition are not counted.
        frames[0] = 0;
        frames[1] = 0;
        const double cpu0 = tz::bench::processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Covers every thread of the process, the source's painting included, and can pass 100 %:
        // 9 s of CPU over 6 s of wall time prints as 150 %.
        const double cpu = tz::bench::processCpuSeconds() - cpu0;
        std::printf("  %-9s %6.1f %% of one core; Alta %5.1f frames/s, Baixa %5.1f frames/s\n",
                    changing ? "changing:" : "still:", 100.0 * cpu / wall, double(frames[0]) / wall,
                    double(frames[1]) / wall);
    }
    // The callback holds `frames` by reference, and `frames` is destroyed before `pipeline`, so
    // capture ends here while the counters still exist.
    pipeline.stopCapture();
    return 0;
}

/*
 * Replays scripted outcomes and records the calls it receives, so pipeline tests run without a
 * GPU. The platform object hands out devices, encoders, scalers, a fence and one capture object,
 * and gives encoders and scalers pointers into its own failure tables, so a test can change those
 * tables after the objects exist. A device's handle is the address of a name string held by the
 * platform; encoder probes look up that name, while device loss is tracked by the address. The
 * platform must therefore outlive what it creates.
 */
#pragma once
// Scripted stand-ins for the video platform: adapters, devices, encoders, scalers,
// the fence and the capture object. Tests steer them through the ScriptedPlatform,
// which keeps a pointer to everything it made (valid while the pipeline lives).
#include "base/Clock.h"
#include "video/ICapture.h"
#include "video/IEncoder.h"
#include "video/IScaler.h"
#include "video/IVideoPlatform.h"

#include <array>
#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tz::test {

// The device's handle is its adapter's name, so encoders can tell which one they probe.
inline std::string deviceName(const VideoDevice& d) {
    // The cast holds only for handles set by ScriptedPlatform::createDevice, which point at a
    // std::string. A device without a handle yields an empty name.
    return d.device ? *static_cast<const std::string*>(d.device) : std::string();
}

// Read at the moment of each call, so a test can change the outcome between two calls. failEncode
// stops failing once cleared, whereas a loss caused by deviceLost lasts until the next open.
struct EncoderScript {
    bool failOpen = false;
    bool failEncode = false;
    std::string openError = "sessão recusada";
    uint32_t frameBytes = 1000;
    uint32_t qp = 0;
    // Has no effect when the encoder was made without a clock.
    int64_t encodeTicks = 0; // the manual clock moves this much per encode
    std::function<void()> duringOpen; // runs inside open, as another thread might
    bool deviceLost = false;          // encode fails with the runtime's device-lost status
};

class ScriptedEncoder final : public IEncoder {
public:
    ScriptedEncoder(ManualClock* clock, std::map<std::string, std::string>* probeFailures,
                    std::set<std::string>* av1Devices)
        : clock_(clock), probeFailures_(probeFailures), av1Devices_(av1Devices) {}

    // The config is recorded before any failure, so opens counts refused attempts too. duringOpen
    // runs before failOpen is read, so the hook can still decide the result. It also runs after
    // close has dropped old key frame requests, so a request made inside the hook survives to the
    // first picture.
    bool open(VideoDevice&, const EncoderConfig& config) override {
        close();
        error_.clear();
        lost_ = false;
        opens.push_back(config);
        if (script.duringOpen) script.duringOpen();
        if (script.failOpen) {
            error_ = script.openError;
            return false;
        }
        isOpen = true;
        firstPicture_ = true;
        return true;
    }
    bool encode(VideoSurface& input, int64_t timestamp, EncodedFrame& out) override {
        // Latched: clearing script.deviceLost later does not revive the encoder, only open resets
        // lost_.
        if (isOpen && script.deviceLost) lost_ = true;
        // A failed call records nothing and leaves a pending key frame request in place for the
        // next successful encode.
        if (!isOpen || script.failEncode || lost_) return false;
        inputs.emplace_back(input.width, input.height);
        encodes.push_back(timestamp);
        // The clock moves inside the call, so a caller that reads it before and after sees
        // encodeTicks as the encode time.
        if (clock_ && script.encodeTicks) clock_->advanceTicks(script.encodeTicks);
        bytes_.assign(script.frameBytes, 0);
        // The output points into bytes_, which the next encode overwrites and may reallocate; a
        // test that keeps the data must copy it first.
        out.data = bytes_.data();
        out.size = bytes_.size();
        out.timestamp = timestamp;
        // A request made before the first picture is served by it, as the real encoders do.
        const bool wanted = keyframeWanted.exchange(false);
        out.keyframe = firstPicture_ || wanted;
        // isOpen is set only after open has pushed its config, so the last entry belongs to the
        // current session.
        out.codec = opens.back().codec;
        out.qp = script.qp;
        firstPicture_ = false;
        return true;
    }
    void requestKeyframe() override {
        ++keyframeRequests;
        keyframeWanted = true;
    }
    // Any thread, like the real encoders.
    bool setBitrate(uint32_t kbps) override {
        // Hold the same mutex when reading bitrates while another thread may still call this.
        std::lock_guard lock(bitratesMutex);
        bitrates.push_back(kbps);
        // Zero is refused, yet it still appears in the recorded list.
        return kbps != 0;
    }
    void close() override {
        // Counts only sessions that were really open. Open, open, close gives two, because the
        // second open closes the first session, and a further close adds nothing.
        if (isOpen) ++closes;
        isOpen = false;
        keyframeWanted = false;
    }
    bool probe(VideoDevice& device) override {
        // Probing ends a running session, so encode fails afterwards until open is called again.
        close();
        error_.clear();
        const std::string name = deviceName(device);
        probed = true;
        if (auto it = probeFailures_->find(name); it != probeFailures_->end()) {
            error_ = it->second;
            return false;
        }
        av1_ = av1Devices_->count(name) > 0;
        return true;
    }
    bool supportsAv1() const override { return av1_; }
    const std::string& lastError() const override { return error_; }
    bool deviceLost() const override { return lost_; }

    EncoderScript script;
    bool isOpen = false;
    bool probed = false;
    int closes = 0;
    std::atomic<int> keyframeRequests{0};
    std::atomic<bool> keyframeWanted{false};
    std::vector<EncoderConfig> opens;
    std::mutex bitratesMutex;
    std::vector<uint32_t> bitrates;
    std::vector<int64_t> encodes;
    std::vector<std::pair<uint32_t, uint32_t>> inputs;

private:
    ManualClock* clock_;
    std::map<std::string, std::string>* probeFailures_;
    std::set<std::string>* av1Devices_;
    std::string error_;
    std::vector<uint8_t> bytes_;
    bool firstPicture_ = true;
    bool av1_ = false;
    bool lost_ = false;
};

// Devices that were removed (driver update, TDR): the scaler's work on them fails.
using LostDevices = std::set<const void*>;

// Usable only between a successful configure and the next reset; a width of zero marks the
// unconfigured state.
class ScriptedScaler final : public IScaler {
public:
    ScriptedScaler(std::set<std::pair<uint32_t, uint32_t>>* failSizes, const LostDevices* lost)
        : failSizes_(failSizes), lost_(lost) {}

    bool configure(VideoDevice& device, uint32_t width, uint32_t height) override {
        // Resetting first means a refused size leaves the scaler unconfigured instead of keeping
        // the previous size. It also means resets grows by one with each configure.
        reset();
        // Restarts here, so the count covers only the time since the last configure, unlike resets
        // and calls.
        inputsForgotten = 0;
        device_ = device.device;
        configures.emplace_back(width, height);
        if (failSizes_->count({width, height})) return false;
        width_ = width;
        height_ = height;
        for (auto& s : ring_) {
            s.width = width;
            s.height = height;
        }
        return true;
    }
    void forgetInputs() override { ++inputsForgotten; }
    void reset() override {
        ++resets;
        width_ = height_ = 0;
        next_ = 0;
    }
    VideoSurface* process(const CapturedImage& source, uint32_t cw, uint32_t ch) override {
        ++calls;
        if (width_ == 0 || std::min(cw, source.width) == 0 || std::min(ch, source.height) == 0)
            return nullptr;
        // Checked on each call against the handle kept by configure, so a device lost midway fails
        // the very next picture.
        if (lost_->count(device_)) return nullptr;
        VideoSurface* out = &ring_[next_];
        // Three surfaces are handed out in turn, indices 0, 1, 2, then 0 again, so the fourth
        // result is the same surface as the first.
        next_ = (next_ + 1) % ring_.size();
        return out;
    }
    bool configured() const { return width_ != 0; }

    std::vector<std::pair<uint32_t, uint32_t>> configures;
    int resets = 0;
    int inputsForgotten = 0;
    int calls = 0;

private:
    std::set<std::pair<uint32_t, uint32_t>>* failSizes_;
    const LostDevices* lost_;
    const void* device_ = nullptr;
    std::array<VideoSurface, 3> ring_{};
    uint32_t width_ = 0, height_ = 0;
    size_t next_ = 0;
};

class ScriptedCapture final : public ICapture {
public:
    bool start(const CaptureTarget& target, FrameCallback cb) override {
        // Ends the earlier run before counting the new one. A refused start still updates starts
        // and lastTarget but leaves callback empty.
        stop();
        ++starts;
        lastTarget = target;
        if (!startResult) return false;
        callback = std::move(cb);
        return true;
    }
    void stop() override {
        // Only a run with a callback counts, so repeated stops or a stop after a refused start add
        // nothing.
        if (callback) ++stops;
        callback = nullptr;
    }
    void wake() override { ++wakes; }
    bool isMinimized() const override { return false; }
    bool isClosed() const override { return false; }

    bool startResult = true;
    int starts = 0;
    int stops = 0;
    std::atomic<int> wakes{0};
    CaptureTarget lastTarget;
    FrameCallback callback;
};

class ScriptedFence final : public IGpuFence {
public:
    explicit ScriptedFence(int* waits) : waits_(waits) {}
    // Returns at once; the counter lives in the platform, so it outlasts the fence.
    void waitForGpu(uint32_t) override { ++*waits_; }

private:
    int* waits_;
};

class ScriptedPlatform final : public IVideoPlatform {
public:
    explicit ScriptedPlatform(ManualClock* clock = nullptr) : clock_(clock) {}

    bool captureSupported() override { return supported; }
    std::vector<VideoAdapter> listAdapters() override { return adapters; }
    bool createDevice(const VideoAdapter& adapter, VideoDevice& device) override {
        // Noted before the failure check, so devicesTried shows the order of attempts, including
        // refused adapters.
        devicesTried.push_back(adapter.description);
        if (deviceFailures.count(adapter.description)) return false;
        deviceNames.push_back(adapter.description);
        // A list keeps its elements in place as it grows, so earlier handles stay valid. Creating
        // the same adapter twice gives two entries, hence two distinct handles with one name.
        device.device = &deviceNames.back();
        ++*liveDevices;
        return true;
    }
    void releaseDevice(VideoDevice&) override { --*liveDevices; }
    bool softwareFallback(VideoAdapter& adapter) override {
        if (!fallback) return false;
        adapter = *fallback;
        return true;
    }
    std::unique_ptr<IEncoder> createEncoder(const VideoDevice&,
                                            std::optional<GpuVendor> vendor) override {
        encoderVendors.push_back(vendor);
        auto e = std::make_unique<ScriptedEncoder>(clock_, &probeFailures, &av1Devices);
        // The caller owns the encoder; this raw pointer dangles once the caller destroys it.
        encoders.push_back(e.get());
        return e;
    }
    std::unique_ptr<IScaler> createScaler() override {
        auto s = std::make_unique<ScriptedScaler>(&scalerFailSizes, &lostDevices);
        scalers.push_back(s.get());
        return s;
    }
    std::unique_ptr<IGpuFence> createFence(VideoDevice&) override {
        if (!fenceAvailable) return nullptr;
        return std::make_unique<ScriptedFence>(&fenceWaits);
    }
    // Hands out the same object each time, so its counters add up across repeated calls.
    std::shared_ptr<ICapture> createCapture(VideoDevice&, IClock&) override { return capture; }
    bool deviceLost(const VideoDevice& device, std::string& reason) override {
        if (!lostDevices.count(device.device)) return false;
        reason = "DXGI_ERROR_DEVICE_REMOVED (0x887A0005)";
        return true;
    }
    // Every device made so far is removed; the next ones work.
    void loseDevices() {
        // Marks addresses, not names, so a device made later from the same adapter works. This
        // reaches the scalers and deviceLost above; encoders fail only through their own script.
        for (const std::string& d : deviceNames) lostDevices.insert(&d);
    }

    // Scripts.
    bool supported = true;
    std::vector<VideoAdapter> adapters{{"GPU NVIDIA", 0x10DE, false, 0}};
    // Holds adapter descriptions, the same names that key probeFailures and av1Devices.
    std::set<std::string> deviceFailures;
    std::map<std::string, std::string> probeFailures; // device -> lastError
    std::set<std::string> av1Devices;
    std::optional<VideoAdapter> fallback;
    std::set<std::pair<uint32_t, uint32_t>> scalerFailSizes;
    bool fenceAvailable = true;
    LostDevices lostDevices;

    // What happened.
    std::vector<std::string> devicesTried;
    std::vector<std::optional<GpuVendor>> encoderVendors;
    std::vector<ScriptedEncoder*> encoders; // probes first, then High, then Low
    std::vector<ScriptedScaler*> scalers;   // High, then Low
    // Devices made and not released; shared so a test can look after the pipeline is gone.
    std::shared_ptr<int> liveDevices = std::make_shared<int>(0);
    int fenceWaits = 0;
    std::shared_ptr<ScriptedCapture> capture = std::make_shared<ScriptedCapture>();

private:
    ManualClock* clock_;
    std::list<std::string> deviceNames; // what the devices' handles point at
};

} // namespace tz::test

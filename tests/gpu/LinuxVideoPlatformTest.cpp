/*
 * Tests LinuxVideoPlatform directly and under a Pipeline, with the render nodes, frames and time
 * supplied by the test. A fake DRM folder decides which GPUs the platform lists, a stub capture
 * keeps the callback the pipeline gives it, and a manual clock is advanced by hand. The pipeline
 * tests declare the folder and clock before the pipeline, so both outlive it.
 */
#include "gpu/linux/LinuxVideoPlatform.h"

#include "EncodeTestSupport.h"
#include "LogCapture.h"
#include "encode/linux/LavcEncoder.h"
#include "video/linux/MemoryVideo.h"
#include "video/Pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tz;
using tz::test::Decoder;

namespace {

// A sysfs DRM class folder with render nodes of our choosing.
class FakeDrm {
public:
    FakeDrm() {
        // The process id keeps parallel test processes apart and the counter keeps folders apart
        // within one process.
        root_ = std::filesystem::temp_directory_path() /
                ("tz-drm-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(root_);
    }
    ~FakeDrm() {
        // The error_code overload reports a failed removal here instead of throwing, which would
        // end the process from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Writes a node the way sysfs lays it out: "renderD128" with "0x8086" gives
    // renderD128/device/vendor holding 0x8086 and a newline. A null argument leaves its file out,
    // but the device folder is still created.
    void node(const std::string& name, const char* vendor, const char* device) {
        const auto dir = root_ / name / "device";
        std::filesystem::create_directories(dir);
        if (vendor) std::ofstream(dir / "vendor") << vendor << "\n";
        if (device) std::ofstream(dir / "device") << device << "\n";
    }
    std::string path() const { return root_.string(); }

private:
    static inline int counter_ = 0;
    std::filesystem::path root_;
};

// Holds the frame callback where the test can reach it, so frames are pushed from the test's own
// thread and no capture thread exists. After stop() the callback is empty and must not be called.
class StubCapture final : public ICapture {
public:
    bool start(const CaptureTarget&, FrameCallback cb) override {
        callback = std::move(cb);
        return true;
    }
    void stop() override { callback = nullptr; }
    void wake() override {}
    bool isMinimized() const override { return false; }
    bool isClosed() const override { return false; }
    FrameCallback callback;
};

// A pipeline on the platform of `drm`'s render nodes, capturing with `capture`.
std::unique_ptr<Pipeline> pipelineOn(const FakeDrm& drm, ManualClock& clock,
                                     std::shared_ptr<StubCapture> capture = std::make_shared<StubCapture>()) {
    // The factory returns the same stub for any device, so the frames a test pushes through its
    // own pointer reach this pipeline.
    return std::make_unique<Pipeline>(std::make_unique<LinuxVideoPlatform>(
                                          [capture](VideoDevice&, IClock&) { return capture; }, drm.path(), clock),
                                      clock);
}

} // namespace

TEST(LinuxVideoPlatform, ListsRenderNodesWithTheirPciVendor) {
    FakeDrm drm;
    // 129 is created before 128, yet the list below must start with 128: the order follows the
    // node, not its creation.
    drm.node("renderD129", "0x10de", "0x2484");
    drm.node("renderD128", "0x8086", "0x9a49");
    drm.node("card0", "0x8086", "0x9a49");      // the primary node: not a render node
    drm.node("renderD130", nullptr, nullptr);  // no PCI identity (a virtual device)
    drm.node("renderDx", "0x1002", "0x73bf");   // not a render node number
    LinuxVideoPlatform platform(nullptr, drm.path());
    const auto adapters = platform.listAdapters();
    ASSERT_EQ(adapters.size(), 2u);
    EXPECT_EQ(adapters[0].description, "Intel 8086:9a49 (/dev/dri/renderD128)");
    EXPECT_EQ(adapters[0].pciVendorId, 0x8086u);
    EXPECT_EQ(adapters[1].description, "NVIDIA 10de:2484 (/dev/dri/renderD129)");
    EXPECT_FALSE(adapters[1].software);

    VideoDevice device;
    ASSERT_TRUE(platform.createDevice(adapters[0], device));
    ASSERT_NE(memoryDeviceOf(device), nullptr);
    EXPECT_EQ(memoryDeviceOf(device)->renderNode, "/dev/dri/renderD128");
    EXPECT_EQ(memoryDeviceOf(device)->vendor, int32_t(GpuVendor::Intel));
    auto encoder = platform.createEncoder(device, GpuVendor::Intel);
    // The checked cast comes first, since the static_cast below is valid only if the encoder
    // really is a LavcEncoder.
    ASSERT_NE(dynamic_cast<LavcEncoder*>(encoder.get()), nullptr);
    EXPECT_EQ(static_cast<LavcEncoder*>(encoder.get())->family(), LavcFamily::Intel);
    platform.releaseDevice(device);
    EXPECT_EQ(device.device, nullptr);

    // A folder that does not exist gives an empty list, the same as a machine without GPUs.
    LinuxVideoPlatform missing(nullptr, drm.path() + "/nothing-here");
    EXPECT_TRUE(missing.listAdapters().empty());
}

// The family search on a machine whose GPUs have no usable encoder: each family fails
// under its own prefix, then libx264 takes over; with a family asked for, there is no
// software fallback and its failure is the error.
TEST(LinuxVideoPlatform, FallsBackToSoftwareWhenNoFamilyOpens) {
    FakeDrm drm;
    drm.node("renderD128", "0x1002", "0x73bf");
    drm.node("renderD129", "0x10de", "0x2484");
    {
        test::LogCapture log;
        ManualClock clock;
        const auto pipeline = pipelineOn(drm, clock);
        std::string error;
        ASSERT_TRUE(pipeline->initialize(std::nullopt, error)) << error;
        // The failures of the families are only logged; error stays empty because the search as a
        // whole succeeded.
        EXPECT_TRUE(error.empty());
        EXPECT_TRUE(log.hasSubstring("NVENC: o codificador de vídeo da NVIDIA (NVENC) não abriu"));
        EXPECT_TRUE(log.hasSubstring("VAAPI: não foi possível abrir o dispositivo de vídeo /dev/dri/renderD128"));
        EXPECT_TRUE(log.has("x264: sessão de teste aberta (libx264)"));
        EXPECT_EQ(pipeline->adapterName(), "libx264 (software)");
        EXPECT_FALSE(pipeline->vendor().has_value());
        EXPECT_FALSE(pipeline->supportsAv1());
    }
    {
        ManualClock clock;
        const auto pipeline = pipelineOn(drm, clock);
        std::string error;
        EXPECT_FALSE(pipeline->initialize(GpuVendor::Nvidia, error));
        // rfind with position 0 can match only at the very start, so a result of 0 means the error
        // begins with this text. The cause that follows the bracket is left unchecked.
        EXPECT_EQ(error.rfind("NVIDIA 10de:2484 (/dev/dri/renderD129): o codificador de vídeo da NVIDIA "
                              "(NVENC) não abriu (",
                              0),
                  0u)
            << error;
    }
}

// The whole Linux path under the pipeline: BGRA frames in, both tracks scaled and
// encoded by libx264, decodable pictures of the right size and colour out.
TEST(LinuxVideoPlatform, PipelineEncodesBothTracksInSoftware) {
    FakeDrm drm; // no GPU at all
    ManualClock clock(1'000'000'000);
    auto capture = std::make_shared<StubCapture>();
    const auto pipelinePtr = pipelineOn(drm, clock, capture);
    Pipeline& pipeline = *pipelinePtr;
    std::string error;
    ASSERT_TRUE(pipeline.initialize(std::nullopt, error)) << error;

    Decoder high("h264"), low("h264");
    int highFrames = 0, lowFrames = 0, highKeys = 0;
    uint32_t lowWidth = 0, lowHeight = 0;
    int highY = -1, lowY = -1;
    auto sink = [&](const EncodedFrames& frames) {
        if (const EncodedFrame* f = frames.frames[size_t(TrackId::High)]) {
            ++highFrames;
            highKeys += f->keyframe;
            if (const AVFrame* d = high.decode(f->data, f->size)) {
                EXPECT_EQ(d->width, 1280);
                EXPECT_EQ(d->height, 720);
                // Content of 2560x1080 fitted into 1280x720 becomes 1280x540, leaving bars of (720
                // - 540) / 2 = 90 rows. Row 360 is therefore white picture and row 10 lies in the
                // upper bar, where limited-range black is 16. Rows are stepped by linesize, which
                // can be larger than the width.
                highY = d->data[0][360 * d->linesize[0] + 640];
                EXPECT_EQ(d->data[0][10 * d->linesize[0] + 640], 16) << "21:9 content has bars above";
            }
        }
        if (const EncodedFrame* f = frames.frames[size_t(TrackId::Low)]) {
            ++lowFrames;
            if (const AVFrame* d = low.decode(f->data, f->size)) {
                lowWidth = uint32_t(d->width);
                lowHeight = uint32_t(d->height);
                lowY = d->data[0][270 * d->linesize[0] + 480];
            }
        }
    };
    CaptureTarget target;
    target.kind = CaptureKind::TestPattern;
    ASSERT_TRUE(pipeline.startCapture(target, EncoderConfig{Codec::H264, 1280, 720, 60, 4000}, sink, error))
        << error;
    ASSERT_TRUE(capture->callback);
    pipeline.setTrackWanted({TrackId::High, TrackId::Low});

    // 21:9 white content, larger buffer than content, 60 frames a second for one second.
    const uint32_t bw = 2600, bh = 1100;
    std::vector<uint8_t> bgra(size_t(bw) * bh * 4, 255);
    // The stride comes from the buffer, 2600 * 4 = 10400 bytes, not from the content, whose
    // 2560x1080 goes to the callback separately.
    const MemoryBgra picture{bgra.data(), int(bw * 4)};
    CapturedImage image = memoryImage(picture, bw, bh);
    for (int i = 0; i < 60; ++i) {
        // The division truncates to 16'666'666 ticks, so sixty steps make 999'999'960. Advancing
        // before the callback gives each frame a later timestamp than the last.
        clock.advanceTicks(1'000'000'000 / 60);
        capture->callback(image, 2560, 1080, clock.ticksNow(), false);
    }
    pipeline.stopCapture();
    EXPECT_GE(highFrames, 58);
    // The low track runs at about half the rate: 30 of the 60 frames, give or take one.
    EXPECT_GE(lowFrames, 29);
    EXPECT_LE(lowFrames, 31);
    EXPECT_EQ(highKeys, 1);
    // White 255 is luma 235 in limited range; the margin of 3 covers loss in scaling and encoding.
    EXPECT_NEAR(highY, 235, 3);
    EXPECT_NEAR(lowY, 235, 3);
    EXPECT_EQ(lowWidth, 960u);
    EXPECT_EQ(lowHeight, 540u);
}

// The program's Broadcast behind the controller's port.
#include "control/BroadcastPort.h"

namespace tz {

namespace {

// Implements the port by passing calls on to one Broadcast, directly or through its pipeline. The
// adapter holds no state besides b_ and adds no checks or locking, so whatever rules Broadcast has
// on call order and threads reach the port's callers unchanged.
class BroadcastAdapter final : public BroadcastPort {
public:
    bool initializePipeline(std::optional<GpuVendor> preferred, std::string& error) override {
        return b_.pipeline().initialize(preferred, error);
    }
    std::string adapterName() const override { return b_.pipeline().adapterName(); }
    std::optional<GpuVendor> vendor() const override { return b_.pipeline().vendor(); }
    PipelineStats pipelineStats() const override { return b_.pipeline().stats(); }
    std::string pipelineLine(const PipelineStats& stats) const override { return b_.pipelineLine(stats); }

    void setUploadBudget(uint32_t kbps) override { b_.setUploadBudget(kbps); }
    // The struct is taken apart here: Broadcast wants the tab name, the percentage and the seconds
    // as separate arguments, in this order.
    void setTestLoss(const TestLoss& loss) override { b_.setTestLoss(loss.tabName, loss.percent, loss.seconds); }

    void start(const CaptureTarget& target, const EncoderConfig& config, const RoomRequest& request) override {
        b_.start(target, config, request);
    }
    void stop() override { b_.stop(); }
    void endRoom() override { b_.endRoom(); }
    void kick(const std::string& viewerId) override { b_.kick(viewerId); }
    void tick() override { b_.tick(); }

    BroadcastState state() const override { return b_.state(); }
    bool paused() const override { return b_.paused(); }
    void setPaused(bool paused) override { b_.setPaused(paused); }
    bool switchSource(const CaptureTarget& target) override { return b_.switchSource(target); }
    bool sourceClosed() const override { return b_.sourceClosed(); }
    void setSoundProcess(uint32_t pid) override { b_.setSoundProcess(pid); }

    std::optional<RoomInfo> room() const override { return b_.room(); }
    bool ownsRoom() const override { return b_.ownsRoom(); }
    std::string endMessage() const override { return b_.endMessage(); }
    std::string codeToReenter() const override { return b_.codeToReenter(); }
    uint64_t viewerCount() const override { return b_.viewerCount(); }

    // Hands on a reference and copies no rows here, so this object must outlive the caller's use
    // of them.
    const std::vector<PeerStats>& viewerRows() const override { return b_.peerStats(); }
    uint64_t highViewerCount() const override { return b_.highViewerCount(); }
    uint64_t lowViewerCount() const override { return b_.lowViewerCount(); }
    uint32_t highBitrate() const override { return b_.highBitrate(); }
    // The tier's numeric value is the index into kLowTiers: a tier of value 1 reads entry 1. The
    // enumerators and the table must therefore keep the same order.
    uint32_t lowBitrate() const override { return kLowTiers[size_t(b_.lowTier())].bitrateKbps; }
    bool soundUnavailable() const override { return b_.soundUnavailable(); }
    bool sourceMinimized() const override { return b_.sourceMinimized(); }
    const RoomRequest& request() const override { return b_.request(); }

private:
    Broadcast b_;
};

} // namespace

// The class is local to this file, so callers get it through this function. Each call builds a
// separate Broadcast, which is destroyed with the returned pointer.
std::unique_ptr<BroadcastPort> makeBroadcastPort() { return std::make_unique<BroadcastAdapter>(); }

} // namespace tz

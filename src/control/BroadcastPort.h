#pragma once
// The controller's view of the one Broadcast: the operations the window, the tray and
// the main loop drive. The program puts the real Broadcast behind it
// (makeBroadcastPort); the controller's tests put a scripted one.
#include "broadcast/Broadcast.h"
#include "control/CommandLine.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tz {

class BroadcastPort {
public:
    virtual ~BroadcastPort() = default;

    // The video pipeline, brought up once at start-up.
    virtual bool initializePipeline(std::optional<GpuVendor> preferred, std::string& error) = 0;
    virtual std::string adapterName() const = 0;
    virtual std::optional<GpuVendor> vendor() const = 0;
    virtual PipelineStats pipelineStats() const = 0;
    virtual std::string pipelineLine(const PipelineStats& stats) const = 0;

    virtual void setUploadBudget(uint32_t kbps) = 0;
    virtual void setTestLoss(const TestLoss& loss) = 0;

    virtual void start(const CaptureTarget& target, const EncoderConfig& config, const RoomRequest& request) = 0;
    virtual void stop() = 0;
    virtual void endRoom() = 0;
    // The owner removes a viewer from the room (and from the viewer rows).
    virtual void kick(const std::string& viewerId) = 0;
    virtual void tick() = 0;

    virtual BroadcastState state() const = 0;
    virtual bool paused() const = 0;
    virtual void setPaused(bool paused) = 0;
    virtual bool switchSource(const CaptureTarget& target) = 0;
    virtual bool sourceClosed() const = 0;
    virtual void setSoundProcess(uint32_t pid) = 0;

    virtual std::optional<RoomInfo> room() const = 0;
    virtual bool ownsRoom() const = 0;
    virtual std::string endMessage() const = 0;
    virtual std::string codeToReenter() const = 0;
    virtual uint64_t viewerCount() const = 0;

    // What the window shows of a transmission.
    // The viewers of the last statistics pass, one row each, in viewer-id order.
    virtual const std::vector<PeerStats>& viewerRows() const = 0;
    virtual uint64_t highViewerCount() const = 0;
    virtual uint64_t lowViewerCount() const = 0;
    virtual uint32_t highBitrate() const = 0; // kbit/s in force
    virtual uint32_t lowBitrate() const = 0;  // kbit/s of the low track's tier
    virtual bool soundUnavailable() const = 0;
    virtual bool sourceMinimized() const = 0;
    // The request of the transmission that runs (or ran last).
    virtual const RoomRequest& request() const = 0;
};

// The program's Broadcast behind the port (defined where the Broadcast is linked).
std::unique_ptr<BroadcastPort> makeBroadcastPort();

} // namespace tz

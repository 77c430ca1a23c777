#pragma once
// One transmission as the controller (IBroadcastControl) and the window, the tray and the
// main loop (IBroadcast) drive it. The program's is the Broadcast; the controller's tests
// put a scripted one here. GUI thread only.
#include "broadcast/BroadcastState.h"
#include "broadcast/RoomRequest.h"
#include "broadcast/TestLoss.h"
#include "net/RoomApi.h"
#include "peers/PeerStats.h"
#include "video/CaptureTarget.h"
#include "video/EncoderTypes.h"
#include "video/PipelineStats.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tz {

// Each track's viewers and the rate it is sent at.
struct TrackFigures {
    uint64_t viewers = 0;
    uint32_t kbps = 0; // the high track's in force; the low track's tier's
};

// What the window, the tray and the main loop use: where the transmission stands, its
// figures, and the commands they give it themselves.
class IBroadcast {
public:
    virtual ~IBroadcast() = default;

    // The periodic work; once per main-loop turn.
    virtual void tick() = 0;
    // Ends the transmission locally; safe when idle.
    virtual void stop() = 0;
    // The owner closes the room for everyone, then stop.
    virtual void endRoom() = 0;
    // The owner removes a viewer from the room (and from the viewer rows).
    virtual void kick(const std::string& viewerId) = 0;

    virtual BroadcastState state() const = 0;
    virtual bool paused() const = 0;
    // The transmitted source did not start or went away.
    virtual bool sourceClosed() const = 0;
    // The transmitted window is minimised (viewers see its last image).
    virtual bool sourceMinimized() const = 0;
    // The sound capture failed in this transmission.
    virtual bool soundUnavailable() const = 0;

    virtual const std::optional<RoomInfo>& room() const = 0;
    // This sender owns the room (the service said so in its welcome).
    virtual bool ownsRoom() const = 0;
    // Why the last transmission ended with an error; empty otherwise.
    virtual const std::string& endMessage() const = 0;
    // The request of the transmission that runs (or ran last).
    virtual const RoomRequest& request() const = 0;

    // The viewers of the last statistics pass, one row each, in viewer-id order.
    virtual const std::vector<PeerStats>& peerStats() const = 0;
    virtual uint64_t viewerCount() const = 0;
    virtual std::array<TrackFigures, kTrackCount> trackFigures() const = 0;
    // The pipeline's once-a-second snapshot and its log line.
    virtual PipelineStats pipelineStats() const = 0;
    virtual std::string pipelineLine(const PipelineStats& stats) const = 0;
};

// What the controller drives besides: the pipeline at start-up, the settings, and the
// start, pause, source and sound of each transmission.
class IBroadcastControl : public IBroadcast {
public:
    // The video pipeline, brought up once at start-up: the adapter and the encoder
    // family (automatic when none is preferred). False with a text for the user.
    virtual bool initializePipeline(std::optional<GpuVendor> preferred, std::string& error) = 0;
    virtual std::string adapterName() const = 0;
    virtual std::optional<GpuVendor> vendor() const = 0;

    // kbit/s shared among the viewers (the settings' uploadMbps x 1000).
    virtual void setUploadBudget(uint32_t kbps) = 0;
    virtual void setTestLoss(const TestLoss& loss) = 0;

    // Starts a transmission. Success shows as CreatingRoom; failure as Idle with a
    // non-empty end message.
    virtual void start(const CaptureTarget& target, const EncoderConfig& encoderConfig,
                       const RoomRequest& request) = 0;
    // Nothing when idle or unchanged.
    virtual void setPaused(bool paused) = 0;
    // False when idle or when the new source cannot be captured.
    virtual bool switchSource(const CaptureTarget& target) = 0;
    // The process whose sound is offered (0: none); nothing when idle or unchanged.
    virtual void setSoundProcess(uint32_t pid) = 0;
    // The code of a room that asked for a password, so that the window offers it again.
    virtual const std::string& codeToReenter() const = 0;
};

} // namespace tz

#pragma once
// One transmission from its start to its end: the capture and encoding of one source,
// the room on the room service, the signaling connection in that room, the viewers'
// peer connections and the sound of one process, reduced to a state the window shows.
// The program has one Broadcast for the whole run, reused for every transmission.
// Everything public runs on the GUI thread; other threads reach it only through the
// callbacks it installs, which touch atomics and the locks named below.
#include "audio/ISoundPlatform.h"
#include "audio/SoundCapture.h"
#include "base/Clock.h"
#include "broadcast/BroadcastState.h"
#include "broadcast/IBroadcast.h"
#include "broadcast/RoomRequest.h"
#include "broadcast/TestLoss.h"
#include "broadcast/TrackPolicy.h"
#include "net/RoomApi.h"
#include "net/SignalingMessages.h"
#include "net/SignalingSession.h"
#include "net/WebSocket.h"
#include "peers/IPeerManager.h"
#include "video/CaptureTarget.h"
#include "video/EncoderTypes.h"
#include "video/IVideoPlatform.h"
#include "video/Pipeline.h"
#include "video/PipelineStats.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tz {

// Joins or creates the room and fetches the ICE servers (blocking; runs on the room
// setup thread). The program's is runRoomSetup.
using RoomSetupFunction = std::function<RoomSetupResult(
    const std::string& server, const std::string& code, const std::string& password)>;

// What a Broadcast is built on. Every empty member is replaced by the real one.
struct BroadcastDeps {
    IClock* clock = nullptr;                        // systemClock()
    std::unique_ptr<IVideoPlatform> videoPlatform;  // createVideoPlatform()
    std::unique_ptr<ISoundPlatform> soundPlatform;  // createSoundPlatform()
    std::unique_ptr<IPeerManager> peers;            // the PeerManager
    std::unique_ptr<ISignalingConnection> signaling; // the room's WebSocket
    RoomSetupFunction roomSetup;                     // runRoomSetup
};

// The end message for a room event (empty for None).
std::string roomEventMessage(RoomEndReason event);

class Broadcast final : public IBroadcastControl {
public:
    Broadcast();
    explicit Broadcast(BroadcastDeps deps);
    ~Broadcast() override; // stop, the peer manager, then the other members in reverse order
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;

    bool initializePipeline(std::optional<GpuVendor> preferred, std::string& error) override {
        return pipeline_.initialize(preferred, error);
    }
    std::string adapterName() const override { return pipeline_.adapterName(); }
    std::optional<GpuVendor> vendor() const override { return pipeline_.vendor(); }
    PipelineStats pipelineStats() const override { return pipeline_.stats(); }
    // The main loop's once-a-second pipeline line for a snapshot (with the number of
    // viewers in the last statistics pass).
    std::string pipelineLine(const PipelineStats& stats) const override;

    // Starts a transmission. Success shows as CreatingRoom; failure as Idle with a
    // non-empty end message and nothing left running.
    void start(const CaptureTarget& target, const EncoderConfig& encoderConfig,
               const RoomRequest& request) override;
    // Ends the transmission locally (no message to the room); safe when idle.
    void stop() override;
    // The owner closes the room for everyone ("end"), then stop. Nothing otherwise.
    void endRoom() override;
    // Logs "Transmissão encerrada com erro: {}", stops, keeps `text` as the end message.
    void fail(const std::string& text);
    // The periodic work; once per main-loop turn.
    void tick() override;

    // Nothing when idle or unchanged.
    void setPaused(bool paused) override;
    // False when idle or when the pipeline cannot capture the new target.
    bool switchSource(const CaptureTarget& target) override;
    // The pipeline captures and its source did not start or went away.
    bool sourceClosed() const override;
    // The transmitted window is minimised (viewers see its last image).
    bool sourceMinimized() const override;
    // The sound capture failed in this transmission; no sound until the process changes.
    bool soundUnavailable() const override { return soundFailureHandled_; }
    // The owner removes a viewer: the room is told, its connection closed, its row
    // dropped and the high track's bitrate worked out again.
    void kick(const std::string& viewerId) override;
    // The process whose sound is offered (0: none); nothing when idle or unchanged.
    void setSoundProcess(uint32_t pid) override;
    // --test-loss: simulated loss on the video of the viewer whose tab has this name.
    void setTestLoss(const TestLoss& loss) override;
    // Any thread; kbit/s (the controller passes uploadMbps x 1000).
    void setUploadBudget(uint32_t kbps) override { uploadBudget_.store(kbps); }
    uint32_t uploadBudget() const { return uploadBudget_.load(); }

    // Read access for the window.
    BroadcastState state() const override { return state_; }
    bool paused() const override { return paused_; }
    uint64_t viewerCount() const override { return viewers_; }
    uint64_t highViewerCount() const { return highViewers_; }
    uint64_t lowViewerCount() const { return lowViewers_; }
    std::array<TrackFigures, kTrackCount> trackFigures() const override {
        return {{{highViewers_, highBitrate_}, {lowViewers_, lowBitrate()}}};
    }
    const std::optional<RoomInfo>& room() const override { return room_; }
    const std::string& endMessage() const override { return endMessage_; }
    const std::string& codeToReenter() const override { return codeToReenter_; }
    void clearCodeToReenter() { codeToReenter_.clear(); }
    uint32_t highBitrate() const { return highBitrate_; }
    uint32_t lowBitrate() const { return kLowTiers[size_t(lowTier())].bitrateKbps; }
    const EncoderConfig& highConfig() const { return highConfig_; }
    const RoomRequest& request() const override { return request_; }
    // This sender owns the room (the service said so in its welcome).
    bool ownsRoom() const override;
    // The sender's id in the room; empty before the welcome.
    std::string ownId() const;
    uint32_t soundProcess() const { return soundPid_; }
    bool soundCapturing() const { return sound_.running(); }
    // The per-viewer figures of the last second, for the transmission panel.
    const std::vector<PeerStats>& peerStats() const override { return peerStats_; }
    int lowTier() const { return lowTier_.applied(); }

    // The pipeline, for the tests' look at capture and statistics.
    Pipeline& pipeline() { return pipeline_; }
    const Pipeline& pipeline() const { return pipeline_; }
    // The viewers' connections (kick, names for the window).
    IPeerManager& peers() { return *peers_; }

private:
    void takeRoomSetupResult();
    void signalingUpkeep();
    void updateSound(int64_t now);
    void closeSound();
    void statisticsPass(int64_t now);
    void networkCaps();
    void trackAvailability(int64_t now);
    void onViewersChanged();
    // Under decisionMutex_.
    void decideLowTier(const ViewerSummary& viewers);
    void chooseCodecs(const ViewerSummary& viewers);
    void updateHighBitrate();
    void followPaths(uint32_t highShare, uint32_t lowShare);
    void onPathNarrowed(TrackId track, uint32_t mediaKbps);
    void followThinLowPath(const PathWidth& path, uint32_t lowShare);
    // Gives a track's encoder a rate the GUI thread chose (followPaths and the budget).
    void askEncoder(TrackId track, uint32_t kbps);
    std::optional<std::string> pathLine() const;
    int64_t ms(int64_t milliseconds) const { return clock_.msToTicks(milliseconds); }

    IClock& clock_;
    Pipeline pipeline_;
    EncoderConfig highConfig_{Codec::H264, 1280, 720, 60, 4000};
    // Copies the tier decision reads on the WebRTC library's threads.
    std::atomic<uint32_t> highHeight_{720};
    std::atomic<uint32_t> highFps_{60};
    std::atomic<uint32_t> uploadBudget_{15000};
    // The decisions the viewers' changes bring, on whichever thread they come: the tracks
    // encoded, the low track's tier, each track's codec and H.264 profile.
    std::mutex decisionMutex_;
    LowTierDecision lowTier_;
    std::array<bool, kTrackCount> av1_{};
    std::array<H264Profile, kTrackCount> profiles_{};
    ThinLowSizeRule thinLow_; // GUI thread
    std::unique_ptr<IPeerManager> peers_;
    std::unique_ptr<ISignalingConnection> signaling_;
    SoundCapture sound_;

    // Sound state (GUI thread).
    uint32_t soundPid_ = 0;
    bool soundFailureHandled_ = false;
    int64_t soundIdleSince_ = 0;
    int64_t lastSoundStats_ = 0;

    BroadcastState state_ = BroadcastState::Idle;
    bool paused_ = false;
    std::string endMessage_;
    RoomRequest request_;
    std::optional<RoomInfo> room_;
    std::string codeToReenter_;
    std::vector<PeerStats> peerStats_;
    int64_t nextStats_ = 0;
    uint32_t highBitrate_ = 4000;
    // Each track's rate with its viewers' paths in mind (GUI thread).
    static constexpr uint32_t kMinTrackKbps = 150;
    struct TrackPath {
        uint32_t targetKbps = 0;     // its share of the budget, or what its narrowest path carries
        uint32_t askedKbps = 0;      // what its encoder was given last
        uint32_t loggedKbps = 0;     // the target of the last line about it
        bool binding = false;        // a path holds the target under the share
        EncoderFill fill;            // how much more than the target the encoder is asked
        uint32_t fillTargetKbps = 0; // the target when the pipeline's current second began
    };
    std::array<TrackPath, kTrackCount> paths_{};
    // What each track's encoder was given last: the GUI thread's choices, or a lower rate
    // a viewer's falling path set at once from the network thread (onPathNarrowed).
    std::array<std::atomic<uint32_t>, kTrackCount> encoderKbps_{};
    uint64_t pipelineSecond_ = 0; // the last pipeline second the fills learnt from
    int pathTier_ = 0;
    uint64_t viewers_ = 0;
    uint64_t highViewers_ = 0;
    uint64_t lowViewers_ = 0;
    std::map<std::string, NetworkRecord> networkRecords_;

    // Room setup.
    RoomSetupFunction roomSetup_;
    std::thread setupThread_;
    std::mutex setupMutex_;
    RoomSetupResult setupResult_;

    // The signaling between the connection and the peers, both ways; it forgets each
    // room when it stops, so that no flag, id or event of an earlier room survives.
    SignalingSession session_;
};

} // namespace tz

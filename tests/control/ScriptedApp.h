/*
 * Controller code runs against these two fakes with no encoder, network or desktop behind it. A
 * test writes the answers it wants into plain fields, the overrides return them, and the arguments
 * that matter are stored in other fields for the test to read afterwards. The broadcast's state
 * moves through start(), stop(), tick() or a direct write by the test, so no step happens on its
 * own. The helpers at the end build the capture targets that fill the platform's source list and
 * that start() and switchSource() receive.
 */
#pragma once
// Stand-ins for the controller's seams: a broadcast that records what it is asked
// and a platform with a scripted source list, clipboard and browser.
#include "control/AppController.h"

#include "video/NvencTuning.h"

#include <optional>
#include <string>
#include <vector>

namespace tz::test {

// Holds copies of the arguments of one start(), so a test can read them after the caller's own
// objects have changed or gone.
struct StartCall {
    CaptureTarget target;
    EncoderConfig config;
    RoomRequest request;
};

class ScriptedBroadcast final : public IBroadcastControl {
public:
    // Script.
    bool pipelineOk = true;
    std::string adapter = "libx264 (software)";
    std::optional<GpuVendor> vendorValue;
    // Empty until initializePipeline() runs, which tells a pipeline that was not brought up from
    // one with default tuning.
    std::optional<NvencTuning> tuningAtPipeline; // the encoders' tuning when the pipeline came up
    std::string pipelineFailure = "Nenhum codificador de vídeo disponível.";
    BroadcastState stateValue = BroadcastState::Idle;
    BroadcastState stateAfterStart = BroadcastState::CreatingRoom;
    // While set, it is applied on each tick, not just the next one, so it also overrides the Idle
    // that stop() leaves.
    std::optional<BroadcastState> stateAfterTick;
    std::string endMessageValue;
    std::optional<RoomInfo> roomValue;
    bool closed = false;
    bool switchOk = true;
    uint64_t viewers = 0;
    PipelineStats stats;
    // False here does not settle it: ownsRoom() also answers true when roomValue carries an owner
    // token.
    bool ownsRoomValue = false;
    std::string codeToReenterValue;
    std::vector<PeerStats> rows;
    uint64_t highViewers = 0;
    uint64_t lowViewers = 0;
    uint32_t highKbps = 4000;
    uint32_t lowKbps = 1500;
    bool soundUnavailableValue = false;
    bool minimized = false;

    // Record.
    std::vector<StartCall> starts;
    std::vector<CaptureTarget> switches;
    std::vector<uint32_t> soundPids;
    std::optional<TestLoss> testLoss;
    uint32_t uploadKbps = 0;
    bool pausedValue = false;
    int ticks = 0;
    std::vector<std::string> kicked;
    int endRooms = 0;
    int stops = 0;

    // The tuning is noted before the result is decided, so it is there after a failure too.
    // `error` is left alone on success.
    bool initializePipeline(std::optional<GpuVendor>, std::string& error) override {
        tuningAtPipeline = nvencTuning();
        if (!pipelineOk) error = pipelineFailure;
        return pipelineOk;
    }
    std::string adapterName() const override { return adapter; }
    std::optional<GpuVendor> vendor() const override { return vendorValue; }
    PipelineStats pipelineStats() const override { return stats; }
    std::string pipelineLine(const PipelineStats& s) const override {
        return "pipeline " + std::to_string(s.sequence);
    }
    void setUploadBudget(uint32_t kbps) override { uploadKbps = kbps; }
    void setTestLoss(const TestLoss& loss) override { testLoss = loss; }
    void start(const CaptureTarget& target, const EncoderConfig& config, const RoomRequest& request) override {
        starts.push_back({target, config, request});
        stateValue = stateAfterStart;
    }
    // Clears the pause along with the state, but leaves roomValue, rows and the recorded calls for
    // the test to inspect.
    void stop() override {
        ++stops;
        stateValue = BroadcastState::Idle;
        pausedValue = false;
    }
    // Goes through stop(), so one call raises both endRooms and stops; a test that counts stops
    // has to allow for it.
    void endRoom() override {
        ++endRooms;
        stop();
    }
    // The id is recorded even when no row has it; rows that do match disappear at once, without
    // waiting for a tick.
    void kick(const std::string& id) override {
        kicked.push_back(id);
        std::erase_if(rows, [&](const PeerStats& p) { return p.id == id; });
    }
    void tick() override {
        ++ticks;
        if (stateAfterTick) stateValue = *stateAfterTick;
    }
    BroadcastState state() const override { return stateValue; }
    bool paused() const override { return pausedValue; }
    // Ignored while Idle, so with stop() clearing the flag a pause cannot carry over into the next
    // start.
    void setPaused(bool p) override {
        if (stateValue != BroadcastState::Idle) pausedValue = p;
    }
    // A refused switch is recorded as well: `switches` lists attempts, not successes.
    bool switchSource(const CaptureTarget& target) override {
        switches.push_back(target);
        return switchOk;
    }
    bool sourceClosed() const override { return closed; }
    void setSoundProcess(uint32_t pid) override { soundPids.push_back(pid); }
    const std::optional<RoomInfo>& room() const override { return roomValue; }
    bool ownsRoom() const override { return ownsRoomValue || (roomValue && !roomValue->ownerToken.empty()); }
    const std::string& endMessage() const override { return endMessageValue; }
    const std::string& codeToReenter() const override { return codeToReenterValue; }
    uint64_t viewerCount() const override { return viewers; }
    const std::vector<PeerStats>& peerStats() const override { return rows; }
    // The order is the contract: the high track at index 0, the low one at index 1.
    std::array<TrackFigures, kTrackCount> trackFigures() const override {
        return {{{highViewers, highKbps}, {lowViewers, lowKbps}}};
    }
    bool soundUnavailable() const override { return soundUnavailableValue; }
    bool sourceMinimized() const override { return minimized; }
    // The reference points into `starts`, so the next start() may invalidate it when the vector
    // grows. Before the first start it refers to a shared empty request.
    const RoomRequest& request() const override {
        static const RoomRequest none;
        return starts.empty() ? none : starts.back().request;
    }
};

class ScriptedPlatform final : public IAppPlatform {
public:
    std::vector<CaptureTarget> sourceList;
    // A handle counts as existing unless it is listed here, even one that is not in sourceList.
    std::vector<WindowHandle> deadWindows;
    std::string clipboard;
    std::optional<std::string> openFailure;
    std::vector<std::string> opened;
    std::vector<std::string> written;
    std::string user = "maria";
    int listCalls = 0;

    std::vector<CaptureTarget> listSources(WindowHandle) override {
        ++listCalls;
        return sourceList;
    }
    bool windowExists(WindowHandle w) override {
        for (WindowHandle d : deadWindows) {
            if (d == w) return false;
        }
        return true;
    }
    // Matches the exact lower-case text and returns the name in another case, so a test can tell
    // the found name from the typed one. A miss clears `name` and gives 0.
    uint32_t findProcess(const std::string& text, std::string& name) override {
        if (text == "spotify.exe") {
            name = "Spotify.exe";
            return 4242;
        }
        name.clear();
        return 0;
    }
    // Text over the limit comes back empty rather than cut; text of exactly kClipboardMaxUnits
    // still passes.
    std::string readClipboardText() override {
        return utf16Length(clipboard) > kClipboardMaxUnits ? std::string() : clipboard;
    }
    // Leaves `clipboard` as it was, so a later read returns the scripted text and not what was
    // written.
    bool writeClipboardText(const std::string& text) override {
        written.push_back(text);
        return true;
    }
    std::optional<std::string> openUrl(const std::string& url) override {
        opened.push_back(url);
        return openFailure;
    }
    std::string userName() override { return user; }
    void notifyAssociationsChanged() override {}
};

// `exe` is copied into exeName first and moved from last, as both fields may need it. With the
// default soundPid of 0 the sound name stays empty.
inline CaptureTarget windowTarget(WindowHandle h, std::string exe, std::string title, uint32_t soundPid = 0) {
    CaptureTarget t;
    t.kind = CaptureKind::Window;
    t.hwnd = h;
    t.exeName = exe;
    t.title = std::move(title);
    t.soundPid = soundPid;
    t.soundExeName = soundPid ? std::move(exe) : std::string();
    return t;
}

inline CaptureTarget monitorTarget(MonitorHandle h, std::string title) {
    CaptureTarget t;
    t.kind = CaptureKind::Monitor;
    t.hmonitor = h;
    t.title = std::move(title);
    return t;
}

} // namespace tz::test

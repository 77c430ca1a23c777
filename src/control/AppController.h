#pragma once
// Everything the main window shows and edits, and the user's actions turned into
// calls on the one Broadcast. GUI thread only.
#include "base/Clock.h"
#include "base/Product.h"
#include "broadcast/IBroadcast.h"
#include "control/AppPlatform.h"
#include "control/CommandLine.h"
#include "net/UpdateCheck.h"
#include "settings/Hotkey.h"
#include "settings/Settings.h"
#include "video/CaptureTarget.h"
#include "video/EncoderTypes.h"
#include "video/PipelineStats.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tz {

// Sizes of the text fields the window edits in place (bytes, with the terminator).
inline constexpr size_t kNameFieldSize = 64;
inline constexpr size_t kServerFieldSize = 256;
inline constexpr size_t kJoinFieldSize = 256;
inline constexpr size_t kPasswordFieldSize = 272;

inline constexpr int kPasswordMinChars = 4;
inline constexpr int kPasswordMaxChars = 64;

struct SoundChoice {
    uint32_t pid = 0;
    std::string exeName; // UTF-8 here; converted at the Windows calls that need it
    std::string label;
};

// Seams the controller is built on; empty members get the program's own.
struct AppControllerDeps {
    std::unique_ptr<IBroadcastControl> broadcast;
    std::unique_ptr<IAppPlatform> platform;
    IClock* clock = nullptr;
    // Settings file access (loadSettings / saveSettings).
    std::function<Settings()> load;
    std::function<bool(const Settings&)> save;
    // Starts the update check against the site (the program's runs UpdateCheck).
    std::function<void(UpdateCheck&, const std::string&)> startUpdateCheck;
};

// Copies text into a fixed field; when it does not fit (with the terminator) the
// field is left empty.
void setField(char* field, size_t size, std::string_view text);

// Trims spaces, tabs, CR and LF at both ends.
std::string_view trimBlanks(std::string_view text);

// Characters of a UTF-8 text: bytes that are not continuation bytes.
size_t codePointCount(std::string_view text);

class AppController {
public:
    // `deps.broadcast` is required (the program passes its Broadcast).
    explicit AppController(AppControllerDeps deps);
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    void init(WindowHandle window, const CommandLineOptions& options);
    void persistSettings();
    void refreshSources();
    bool selectedSourceValid();
    void refreshSoundChoices();
    // Rebuilds the sound choices when the source they were built for changed.
    void refreshSoundChoicesIfNeeded();
    void chooseSound(size_t index);
    void startTransmission(const std::string& code);
    void joinFromField();
    void pasteLink();
    void fillJoinFromClipboard();
    std::string linkBase() const;
    std::optional<std::string> currentRoomLink() const;
    void copyRoomLink();
    void openRoomInBrowser();
    // Opens a page in the browser; a failure is logged and told in the status text.
    void openInBrowser(const std::string& url);
    void switchLiveSource();
    void followClosedWindow();
    void autoStart(const CommandLineOptions& options);
    void togglePause();

    // What the panels change, each with the saving and logging that goes with it.
    // The entry of the source list (by index) the window shows and starts with.
    void chooseSource(size_t index);
    // The quality preset (by index, kept inside the list); saved.
    void chooseQuality(int index);
    // The upload budget in Mbit/s (kept between the settings' limits); in force at once,
    // saved with the next persistSettings (the window's slider saves when let go).
    void setUploadLimit(int mbps);
    // The idle window's form: joining a room (else creating one). Clears the status text.
    void chooseJoinMode(bool join);
    // The user typed in the join field, or emptied it from its menu.
    void joinFieldEdited();
    void clearJoinField();
    // The window became active: it fills the join field from the clipboard on its
    // next frame. take... returns the mark and clears it.
    void markActivation() { activationMark_ = true; }
    bool takeActivationMark();
    void toggleRoomPassword() { roomPasswordShown_ = !roomPasswordShown_; }
    // The join field's room asked for a password: its code is the remembered one, or
    // the one the last transmission kept to re-enter (which becomes the remembered one).
    bool joinAsksForPassword();
    // The room service's admin page, and the site's download page.
    void openAdminPage();
    void openDownloadPage();
    // A line for the user in the window's status text.
    void showStatus(const std::string& text) { statusText = text; }
    // The site's version: the window announces it when it is newer than this program.
    void offerSiteVersion(const std::string& version);
    // True the first time the transmitted source is found closed in a transmission.
    bool firstClosedSourceNotice();
    // The pipeline's latest once-a-second snapshot, for the window.
    void keepStatsSnapshot(const PipelineStats& stats) { statsSnapshot = stats; }

    // The quality preset in force, and the upload budget in kbit/s.
    const QualityPreset& qualityPreset() const;
    uint32_t uploadBudgetKbps() const;
    bool activationMark() const { return activationMark_; }
    bool roomPasswordShown() const { return roomPasswordShown_; }
    // The saved hotkey (Ctrl+Shift+F9 when it is not valid) becomes the label and is
    // handed to `grab`, which registers it system-wide and returns 0 or the system's
    // error code.
    void registerHotkey(const std::function<uint32_t(const Hotkey&)>& grab);

    // The update check's single answer, if it has come (main loop).
    std::optional<UpdateCheckResult> takeUpdateCheck();
    bool updateCheckPending() const { return updateCheck_.pending(); }

    // The transmission as the window, the tray and the main loop use it; starting one,
    // its settings, pause, source and sound go through the controller.
    IBroadcast& broadcast() { return *broadcast_; }
    const IBroadcast& broadcast() const { return *broadcast_; }
    IClock& clock() { return clock_; }

    // Data the window (and tests) read and edit.
    Settings settings;
    bool serverFromCommandLine = false;
    bool nameFromCommandLine = false;
    char nameField[kNameFieldSize] = {};
    char joinField[kJoinFieldSize] = {};
    bool joinLinkChangedByProgram = false;
    char createPassword[kPasswordFieldSize] = {};
    char joinPassword[kPasswordFieldSize] = {};
    std::string rememberedJoinCode;
    std::string self;
    bool pipelineReady = false;
    std::string pipelineError;
    std::string gpuText;
    std::string statusText;
    std::vector<CaptureTarget> sources;
    std::vector<std::string> sourceLabels;
    int32_t selectedSource = -1;
    CaptureTarget liveSource;
    std::vector<SoundChoice> soundChoices;
    size_t selectedSound = 0;
    char serverField[kServerFieldSize] = {};
    PipelineStats statsSnapshot;
    bool closedSourceNoticeGiven = false;
    int64_t nextWindowSearch = 0;
    std::string hotkeyLabel = kDefaultHotkey;
    bool hotkeyRegistered = false;
    std::string newerVersion;
    std::string siteAddress = kDefaultSiteUrl;
    bool siteFromCommandLine = false;
    // What the sound choices were built for (none before the first build).
    std::optional<CaptureTarget> soundListSource;
    bool testSound = false; // --audio was given
    uint32_t testSoundPid = 0;
    std::string testSoundName;
    bool joinMode = true;         // the window shows the join form (else the create form)
    int64_t linkCopiedAt = 0;     // when "Copiado!" started (0: never)

private:
    bool saveSettingsNow();
    const CaptureTarget* selectedEntry() const;
    const CaptureTarget* soundSourceTarget() const;
    void applySoundChoiceToBroadcast();

    std::unique_ptr<IAppPlatform> platform_;
    IClock& clock_;
    std::function<Settings()> load_;
    std::function<bool(const Settings&)> save_;
    std::function<void(UpdateCheck&, const std::string&)> startUpdateCheck_;
    UpdateCheck updateCheck_;
    WindowHandle window_ = 0;
    bool activationMark_ = false;
    bool roomPasswordShown_ = false;
    // Declared last so it goes first: the broadcast stops before the rest is released.
    std::unique_ptr<IBroadcastControl> broadcast_;
};

} // namespace tz

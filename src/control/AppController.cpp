/*
 * Holds the state behind the app's window and turns user actions into calls on the broadcast, the
 * platform and the settings. init comes first: it loads the settings, fills the text fields,
 * readies the pipeline and lists the sources. The chosen source then decides which sounds are
 * offered, and startTransmission gathers source, sound and fields into one request. During a
 * broadcast liveSource is what is being sent, while selectedSource is only the entry marked in the
 * list. Refusals reach the user through statusText. No lock guards these members, so calls must
 * not overlap.
 */
#include "control/AppController.h"

#include "base/Log.h"
#include "base/TextCase.h"
#include "control/SourceChoice.h"
#include "net/RoomLinks.h"
#include "net/Version.h"
#include "settings/Quality.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

namespace tz {

namespace {

constexpr const char* kMissingWindowText = "Essa janela não existe mais. Escolha outra na lista.";
constexpr const char* kNoCodeText = "Cole o link que mandaram para você ou o código de 6 letras da sala.";
constexpr const char* kSelfAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr int64_t kWindowSearchMs = 2000;

// Sixteen picks from 64 characters, 6 bits each, make 96 random bits. The upper bound 63 is the
// alphabet's last index and must change with it.
std::string makeSelf() {
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 63);
    std::string out;
    for (int i = 0; i < 16; ++i) out += kSelfAlphabet[pick(device)];
    return out;
}

} // namespace

// Counts the UTF-16 units the text would take. A four-byte sequence needs a surrogate pair and
// counts two, so one plain letter, one accented letter and one emoji (1 + 2 + 4 bytes) give 1 + 1
// + 2 = 4. A malformed byte counts as one unit and the scan resumes right after it.
size_t utf16Length(const std::string& utf8) {
    size_t units = 0;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // A sequence cut off by the end of the text is taken as a single byte, which keeps the
        // loop below inside the string.
        if (i + len > utf8.size()) len = 1;
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(utf8[i + k]) & 0xC0) != 0x80) {
                len = 1;
                break;
            }
        }
        units += len == 4 ? 2 : 1;
        i += len;
    }
    return units;
}

// Text that does not fit with its terminator is dropped whole, not cut, so no field ends up with
// half an address or password. A field of 8 bytes takes 7 characters of plain text; 8 leave it
// empty.
void setField(char* field, size_t size, std::string_view text) {
    if (text.size() >= size) text = {};
    // An emptied view has no data pointer, and memcpy must not be given one even for 0 bytes.
    if (!text.empty()) std::memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
}

// The result points into the caller's text and lives no longer than that.
std::string_view trimBlanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Counts the bytes that begin a character, skipping UTF-8 continuation bytes: "senhã" has 6 bytes
// and gives 5.
size_t codePointCount(std::string_view text) {
    return size_t(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// A missing platform, clock or function is replaced by the real one, which lets tests pass only
// what they need. The broadcast has no substitute and must be given.
AppController::AppController(AppControllerDeps deps)
    : platform_(deps.platform ? std::move(deps.platform) : createAppPlatform(0)),
      clock_(deps.clock ? *deps.clock : systemClock()),
      load_(deps.load ? std::move(deps.load) : std::function<Settings()>(loadSettings)),
      save_(deps.save ? std::move(deps.save) : std::function<bool(const Settings&)>(saveSettings)),
      startUpdateCheck_(deps.startUpdateCheck ? std::move(deps.startUpdateCheck)
                                              : [](UpdateCheck& check, const std::string& site) {
                                                    // The version check is optional, so its failure is
                                                    // only logged and init goes on.
                                                    try {
                                                        check.start(site);
                                                    } catch (const std::exception& e) {
                                                        logFormat("Consulta da versão no site falhou: {}", e.what());
                                                    }
                                                }),
      broadcast_(std::move(deps.broadcast)) {
    setField(serverField, sizeof serverField, settings.serverUrl);
    soundChoices.push_back({0, "", "Sem som"});
}

AppController::~AppController() {
    // The broadcast stops first, while everything it may reach is still here.
    broadcast_->stop();
}

bool AppController::saveSettingsNow() { return save_(settings); }

// Command-line values win over saved ones, and each sets a flag where persistSettings must keep it
// out of the settings. The fields are filled before the pipeline starts, so they hold usable text
// even when that fails.
void AppController::init(WindowHandle window, const CommandLineOptions& options) {
    window_ = window;
    settings = load_();

    // Runs once per product version, because the version is saved right away and the next start
    // finds it equal.
    if (settings.iconRefreshVersion != kProductVersion) {
        platform_->notifyAssociationsChanged();
        settings.iconRefreshVersion = kProductVersion;
        saveSettingsNow();
    }

    std::string server = settings.serverUrl;
    if (!options.server.empty()) {
        server = options.server;
        serverFromCommandLine = true;
    }
    // setField would empty the field for an address this long, so the default takes its place.
    if (server.size() >= kServerFieldSize) server = kDefaultServerUrl;
    setField(serverField, sizeof serverField, server);

    std::string name;
    if (!options.name.empty()) {
        name = options.name;
        nameFromCommandLine = true;
    } else if (!settings.name.empty()) {
        name = settings.name;
    } else {
        name = platform_->userName();
    }
    setField(nameField, sizeof nameField, name);

    self = makeSelf();
    logFormat("self desta execução: {}", self);

    if (!options.password.empty()) {
        setField(createPassword, sizeof createPassword, options.password);
        setField(joinPassword, sizeof joinPassword, options.password);
        // Ties the given password to the room named on the command line. Without a readable code
        // this stays empty, and startTransmission sends the password to no joined room.
        rememberedJoinCode = roomCodeFromText(options.join).value_or("");
    }

    std::string site = kDefaultSiteUrl;
    if (!options.site.empty()) {
        site = options.site;
        siteFromCommandLine = true;
    }
    // An address that cannot be normalized falls back to the default site, so siteAddress can be
    // used without further checks.
    siteAddress = normalizeServerUrl(site).value_or(kDefaultSiteUrl);
    startUpdateCheck_(updateCheck_, siteAddress);

    broadcast_->setUploadBudget(uploadBudgetKbps());

    if (options.testLoss) broadcast_->setTestLoss(*options.testLoss);

    if (!options.audio.empty()) {
        testSound = true;
        testSoundPid = platform_->findProcess(options.audio, testSoundName);
        logFormat("Teste: som de \"{}\" (processo {})", testSoundName, testSoundPid);
    }

    // Before the pipeline probes the encoders, so that every session uses it.
    if (options.nvencTuning) setNvencTuning(*options.nvencTuning);

    std::string error;
    // On failure the sources are not listed and pipelineReady is not set; pipelineError keeps the
    // reason.
    if (!broadcast_->initializePipeline(options.encoder, error)) {
        pipelineError = error;
        logFormat("Erro: {}", error);
        return;
    }
    pipelineReady = true;
    const auto vendor = broadcast_->vendor();
    gpuText = vendor ? fmt::format("{} ({})", broadcast_->adapterName(), vendorName(*vendor))
                     : broadcast_->adapterName();
    refreshSources();
}

// Server and name given on the command line hold for this run only, so the saved ones stay as they
// were.
void AppController::persistSettings() {
    if (!serverFromCommandLine) settings.serverUrl = serverField;
    if (!nameFromCommandLine) settings.name = nameField;
    saveSettingsNow();
}

// The pointer leads into `sources` and dies when the list is replaced; that is why refreshSources
// copies the entry first.
const CaptureTarget* AppController::selectedEntry() const {
    if (selectedSource < 0 || size_t(selectedSource) >= sources.size()) return nullptr;
    return &sources[size_t(selectedSource)];
}

// Indexes mean nothing across two listings, so the marked entry is found again by target. If it is
// gone, the source saved in the settings is tried, then the first entry; an empty list gives -1.
void AppController::refreshSources() {
    std::optional<CaptureTarget> remembered;
    if (const CaptureTarget* entry = selectedEntry()) remembered = *entry;

    sources = platform_->listSources(window_);
    sourceLabels.clear();
    for (const CaptureTarget& t : sources) sourceLabels.push_back(captureLabel(t));

    selectedSource = sources.empty() ? -1 : 0;
    bool found = false;
    if (remembered) {
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sameTarget(sources[i], *remembered)) {
                selectedSource = int32_t(i);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        if (auto index = findSource(sources, settings.source)) selectedSource = int32_t(*index);
    }
    refreshSoundChoices();
}

// Only a window can vanish between listing and use, so the other kinds pass without asking the
// platform.
bool AppController::selectedSourceValid() {
    const CaptureTarget* entry = selectedEntry();
    if (entry && (entry->kind != CaptureKind::Window || platform_->windowExists(entry->hwnd))) return true;
    statusText = kMissingWindowText;
    return false;
}

// While a broadcast runs the sound belongs to what is being sent, even if another entry is marked
// in the list.
const CaptureTarget* AppController::soundSourceTarget() const {
    if (broadcast_->state() != BroadcastState::Idle) return &liveSource;
    return selectedEntry();
}

void AppController::refreshSoundChoicesIfNeeded() {
    const CaptureTarget* source = soundSourceTarget();
    if (!source) return;
    if (!soundListSource || !sameTarget(*source, *soundListSource)) refreshSoundChoices();
}

// Entry 0 is always silence, with process id 0. For the same source the earlier choice is kept by
// executable name, since a restarted program has a new process id. A new window follows
// settings.windowSound, and a new screen looks for settings.soundProcess.
void AppController::refreshSoundChoices() {
    const CaptureTarget* sourcePtr = soundSourceTarget();
    if (!sourcePtr) return;
    const CaptureTarget source = *sourcePtr;
    const bool unchanged = soundListSource && sameTarget(source, *soundListSource);
    const std::string previousExe = selectedSound < soundChoices.size() ? soundChoices[selectedSound].exeName : "";

    soundChoices.clear();
    soundChoices.push_back({0, "", "Sem som"});
    if (testSound) {
        soundChoices.push_back({testSoundPid, testSoundName, fmt::format("Teste: {}", testSoundName)});
        // The list has exactly two entries here, so a kept choice is held to 0 or 1; a new source
        // starts with the test sound.
        selectedSound = unchanged ? std::min<size_t>(selectedSound, 1) : 1;
    } else {
        if (source.kind == CaptureKind::Window) {
            if (source.soundPid != 0) soundChoices.push_back({source.soundPid, source.soundExeName, "Som desta janela"});
        } else {
            // A whole screen carries every window's sound: one choice per process.
            for (const CaptureTarget& t : sources) {
                if (t.kind != CaptureKind::Window || t.soundPid == 0) continue;
                // Several windows of one process give a single choice, labelled with the title of
                // the first one listed.
                const bool seen = std::any_of(soundChoices.begin(), soundChoices.end(),
                                              [&](const SoundChoice& c) { return c.pid == t.soundPid; });
                if (!seen) soundChoices.push_back({t.soundPid, t.soundExeName, t.soundExeName + " - " + t.title});
            }
        }
        selectedSound = 0;
        if (unchanged) {
            for (size_t i = 0; i < soundChoices.size(); ++i) {
                if (equalsIgnoringCase(soundChoices[i].exeName, previousExe)) {
                    selectedSound = i;
                    break;
                }
            }
        } else if (source.kind == CaptureKind::Window) {
            // A window without a sound process leaves only silence in the list, so entry 1 must
            // exist before it is chosen.
            selectedSound = settings.windowSound && soundChoices.size() > 1 ? 1 : 0;
        } else {
            for (size_t i = 1; i < soundChoices.size(); ++i) {
                if (!settings.soundProcess.empty() && equalsIgnoringCase(soundChoices[i].exeName, settings.soundProcess)) {
                    selectedSound = i;
                    break;
                }
            }
        }
    }

    // Records which source the list was made for; the next refresh compares against it to decide
    // whether the choice survives.
    soundListSource = source;
    applySoundChoiceToBroadcast();
}

void AppController::applySoundChoiceToBroadcast() {
    const uint32_t pid = selectedSound < soundChoices.size() ? soundChoices[selectedSound].pid : 0;
    broadcast_->setSoundProcess(pid);
}

// The preference is stored by kind: a window keeps a yes or no, a screen keeps the executable
// name, empty for silence. During a sound test the name is not stored, so the saved one survives.
void AppController::chooseSound(size_t index) {
    if (index >= soundChoices.size() || index == selectedSound) return;
    selectedSound = index;
    const CaptureTarget* source = soundSourceTarget();
    if (source && source->kind == CaptureKind::Window) {
        settings.windowSound = index != 0;
    } else if (!testSound) {
        settings.soundProcess = soundChoices[index].exeName;
    }
    saveSettingsNow();
    applySoundChoiceToBroadcast();
}

// An empty code opens a new room, any other joins that one. All refusals come before the first
// change to settings or live state, so a refused start alters only statusText.
void AppController::startTransmission(const std::string& code) {
    if (!selectedSourceValid()) return;
    const bool creating = code.empty();

    std::string_view password;
    // The join password goes along only with the code it was remembered for; a password left over
    // from one room is not sent to another.
    if (creating) {
        password = createPassword;
    } else if (code == rememberedJoinCode) {
        password = joinPassword;
    }
    password = trimBlanks(password);

    if (!password.empty()) {
        const size_t chars = codePointCount(password);
        // Characters are counted, not bytes, so an accented letter counts once towards both
        // limits.
        if (chars < size_t(kPasswordMinChars) || chars > size_t(kPasswordMaxChars)) {
            statusText = fmt::format("A senha precisa ter de {} a {} caracteres.", kPasswordMinChars, kPasswordMaxChars);
            return;
        }
    }
    // A remembered code belongs to a room that wants a password, so joining it without one stops
    // here.
    if (!creating && code == rememberedJoinCode && password.empty()) {
        statusText = "Digite a senha da sala.";
        return;
    }

    settings.source = targetFromSource(sources, selectedSource);
    settings.firewallHintSeen = true;
    persistSettings();
    statusText.clear();
    statsSnapshot = {};
    closedSourceNoticeGiven = false;
    // A copy, because refreshSources can replace the list while the broadcast runs.
    liveSource = sources[size_t(selectedSource)];

    const QualityPreset& quality = qualityPreset();
    logFormat("Transmissão iniciada: {} (qualidade {}, servidor {}, {}{})", captureLabel(liveSource), quality.id,
              serverField, creating ? "sala nova" : "sala " + code, password.empty() ? "" : ", com senha");

    roomPasswordShown_ = false;
    // Must come before the process id is read, or the sound could still belong to a source chosen
    // earlier.
    refreshSoundChoicesIfNeeded();
    const uint32_t soundPid = selectedSound < soundChoices.size() ? soundChoices[selectedSound].pid : 0;

    RoomRequest request;
    request.server = serverField;
    request.name = nameField;
    request.self = self;
    request.code = code;
    request.password = std::string(password);
    request.soundPid = soundPid;
    broadcast_->start(liveSource, quality.config, request);
}

// A recognised link is replaced in the field by its bare code. Clearing the flag marks the text as
// the user's, so fillJoinFromClipboard leaves it alone.
void AppController::joinFromField() {
    if (auto code = roomCodeFromText(joinField)) {
        setField(joinField, sizeof joinField, *code);
        joinLinkChangedByProgram = false;
        startTransmission(*code);
    } else {
        statusText = kNoCodeText;
    }
}

// Links use the site's address when it was given on the command line or the server is the default
// one. Any other server is its own base. Both addresses are normalized first, so a different
// spelling of the default still matches.
std::string AppController::linkBase() const {
    const auto server = normalizeServerUrl(serverField);
    const auto defaultServer = normalizeServerUrl(kDefaultServerUrl);
    if (siteFromCommandLine || (server && defaultServer && equalsIgnoringAsciiCase(*server, *defaultServer))) {
        return siteAddress;
    }
    return serverField;
}

// A room link found in the copied text is rebuilt on this app's link base; other text goes into
// the field as it is, if it fits.
void AppController::pasteLink() {
    std::string text = platform_->readClipboardText();
    const std::string base = linkBase();
    const std::string siteForPick = base == siteAddress ? siteAddress : std::string();
    if (auto code = pickRoomLink(serverField, siteForPick, text)) {
        if (auto link = roomLink(base, *code)) text = *link;
    }
    const std::string_view trimmed = trimBlanks(text);
    if (trimmed.empty()) {
        statusText = "Não há texto copiado. Copie o link da sala e clique em Colar de novo.";
        return;
    }
    // Refused with a message here, since setField would otherwise leave the field empty without a
    // word.
    if (trimmed.size() >= kJoinFieldSize) {
        statusText = "O texto copiado não tem o link de uma sala.";
        return;
    }
    setField(joinField, sizeof joinField, trimmed);
    joinLinkChangedByProgram = false;
    joinMode = true;
    statusText.clear();
}

// Acts only while idle, and only on a field that is empty or was last filled by this method, so
// text the user typed or pasted is not overwritten.
void AppController::fillJoinFromClipboard() {
    if (!pipelineReady || broadcast_->state() != BroadcastState::Idle) return;
    if (joinField[0] != '\0' && !joinLinkChangedByProgram) return;
    const std::string text = platform_->readClipboardText();
    const std::string base = linkBase();
    const std::string siteForPick = base == siteAddress ? siteAddress : std::string();
    const auto code = pickRoomLink(serverField, siteForPick, text);
    if (!code) return;
    const auto link = roomLink(base, *code);
    // The same link again changes nothing, joinMode included; a user who went back to creating a
    // room is not pulled into joining by an unchanged clipboard.
    if (!link || *link == joinField) return;
    setField(joinField, sizeof joinField, *link);
    joinLinkChangedByProgram = true;
    joinMode = true;
}

std::optional<std::string> AppController::currentRoomLink() const {
    const auto room = broadcast_->room();
    if (!room) return std::nullopt;
    return roomLink(linkBase(), room->code);
}

void AppController::copyRoomLink() {
    const auto link = currentRoomLink();
    if (!link) return;
    platform_->writeClipboardText(*link);
    linkCopiedAt = clock_.ticksNow();
}

void AppController::openRoomInBrowser() {
    const auto link = currentRoomLink();
    if (!link) return;
    const auto room = broadcast_->room();
    std::string url = *link + "&self=" + self;
    if (room && !room->key.empty()) url += "&key=" + room->key;
    openInBrowser(url);
}

void AppController::openInBrowser(const std::string& url) {
    if (auto failure = platform_->openUrl(url)) {
        logFormat("Não foi possível abrir o navegador ({})", *failure);
        statusText = "Não foi possível abrir o navegador. Copie o link e abra à mão.";
    }
}

// liveSource and the settings change only after the broadcast accepts the new target. On failure
// the old source goes on and the mark in the list returns to it, if it is still listed.
void AppController::switchLiveSource() {
    if (broadcast_->state() == BroadcastState::Idle || !selectedSourceValid()) return;
    const CaptureTarget target = sources[size_t(selectedSource)];
    logFormat("Trocando a fonte para: {}", captureLabel(target));
    if (broadcast_->switchSource(target)) {
        statusText.clear();
        closedSourceNoticeGiven = false;
        liveSource = target;
        settings.source = targetFromSource(sources, selectedSource);
        persistSettings();
        refreshSoundChoicesIfNeeded();
    } else {
        statusText = "Não foi possível capturar essa janela. Escolha outra fonte.";
        // Back to the entry that is still live.
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sameTarget(sources[i], liveSource)) {
                selectedSource = int32_t(i);
                break;
            }
        }
    }
}

// Looks for the saved window again after it closed, for instance when its program is restarted
// with a new handle. Listing windows is costly, so calls within 2000 ms of the last search return
// at once.
void AppController::followClosedWindow() {
    if (settings.source.kind != SourceKind::Window) return;
    const int64_t now = clock_.ticksNow();
    if (now < nextWindowSearch) return;
    nextWindowSearch = now + clock_.msToTicks(kWindowSearchMs);

    std::vector<CaptureTarget> fresh = platform_->listSources(window_);
    const auto index = findSource(fresh, settings.source);
    if (!index) return;
    const CaptureTarget& found = fresh[*index];
    // The title must be exactly the saved one, whatever match findSource settled on. An equal
    // handle means the window found is the one already live.
    if (found.title != settings.source.title || found.hwnd == liveSource.hwnd) return;

    logFormat("Fonte de volta: {} - {}", found.exeName, found.title);
    if (!broadcast_->switchSource(found)) return;
    liveSource = found;
    closedSourceNoticeGiven = false;
    // refreshSources keeps the entry marked before, so the returned window is marked afterwards by
    // its own search.
    refreshSources();
    for (size_t i = 0; i < sources.size(); ++i) {
        if (sameTarget(sources[i], found)) {
            selectedSource = int32_t(i);
            break;
        }
    }
}

// Picks the first label containing the requested text, then the saved source, then the first
// monitor, then a test pattern. "Monitor 2", for example, finds the entry whose label contains
// those words. With no match at all nothing starts.
void AppController::autoStart(const CommandLineOptions& options) {
    std::optional<size_t> pick;
    if (!options.capture.empty()) {
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sourceLabels[i].find(options.capture) != std::string::npos) {
                pick = i;
                break;
            }
        }
    }
    if (!pick) pick = findSource(sources, settings.source);
    // The first monitor; where no display exists the test pattern stands in for it.
    for (CaptureKind kind : {CaptureKind::Monitor, CaptureKind::TestPattern}) {
        for (size_t i = 0; !pick && i < sources.size(); ++i) {
            if (sources[i].kind == kind) pick = i;
        }
    }
    if (!pick) return;
    selectedSource = int32_t(*pick);
    refreshSoundChoicesIfNeeded();

    if (options.join.empty()) {
        startTransmission("");
    } else {
        setField(joinField, sizeof joinField, options.join);
        joinFromField();
    }
}

void AppController::togglePause() {
    if (broadcast_->state() == BroadcastState::Idle) return;
    broadcast_->setPaused(!broadcast_->paused());
}

// Takes the index unchecked; selectedEntry tests the range whenever it is used.
void AppController::chooseSource(size_t index) { selectedSource = int32_t(index); }

void AppController::chooseQuality(int index) {
    settings.quality = int(qualityIndex(index));
    persistSettings();
}

// The clamped limit reaches the broadcast at once but is not written out here; it is stored with
// the next save of the settings.
void AppController::setUploadLimit(int mbps) {
    settings.uploadMbps = std::clamp(mbps, kMinUploadMbps, kMaxUploadMbps);
    broadcast_->setUploadBudget(uploadBudgetKbps());
}

void AppController::chooseJoinMode(bool join) {
    joinMode = join;
    statusText.clear();
}

void AppController::joinFieldEdited() { joinLinkChangedByProgram = false; }

void AppController::clearJoinField() {
    joinField[0] = '\0';
    joinLinkChangedByProgram = false;
}

// Reading clears the mark, so one activation is reported once.
bool AppController::takeActivationMark() { return std::exchange(activationMark_, false); }

// More than a question: when the broadcast wants this code entered again, it is remembered here,
// and from then on startTransmission demands a password for it.
bool AppController::joinAsksForPassword() {
    const auto code = roomCodeFromText(joinField);
    if (!code) return false;
    if (broadcast_->codeToReenter() == *code) rememberedJoinCode = *code;
    return *code == rememberedJoinCode;
}

void AppController::openAdminPage() {
    if (auto url = adminUrl(serverField)) {
        openInBrowser(*url);
    } else {
        statusText = "Endereço do servidor inválido: confira em Avançado.";
    }
}

void AppController::openDownloadPage() { openInBrowser(siteAddress + "/#baixar"); }

void AppController::offerSiteVersion(const std::string& version) {
    if (isNewerVersion(version, kProductVersion)) newerVersion = version;
}

// True on the first call after the flag was cleared, which happens when a transmission starts or
// the source is switched; later calls give false.
bool AppController::firstClosedSourceNotice() { return !std::exchange(closedSourceNoticeGiven, true); }

const QualityPreset& AppController::qualityPreset() const { return kQualityPresets[qualityIndex(settings.quality)]; }

// 25 Mbps gives 25,000 kbps. A negative setting is raised to 0 first, as the unsigned conversion
// would turn it into a huge budget.
uint32_t AppController::uploadBudgetKbps() const { return uint32_t(std::max(settings.uploadMbps, 0)) * 1000u; }

// An unreadable setting falls back to the default hotkey. `grab` returns 0 on success or an error
// code, and the label is set either way, so the window can name the key that was refused.
void AppController::registerHotkey(const std::function<uint32_t(const Hotkey&)>& grab) {
    const Hotkey key = parseHotkey(settings.hotkey).value_or(*parseHotkey(kDefaultHotkey));
    hotkeyLabel = hotkeyText(key);
    const uint32_t error = grab(key);
    hotkeyRegistered = error == 0;
    if (!hotkeyRegistered) logFormat("Atalho {} indisponível (erro {}); outro programa já o usa", hotkeyLabel, error);
}

std::optional<UpdateCheckResult> AppController::takeUpdateCheck() {
    if (!updateCheck_.pending()) return std::nullopt;
    return updateCheck_.take();
}

} // namespace tz

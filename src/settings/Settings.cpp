/*
 * Turns the settings into JSON text and back, and carries that text to and from disk. Loading
 * checks existence and size, parses without exceptions and passes the value on to
 * settingsFromValue, which starts from the defaults and overwrites a member only when its key
 * holds something usable. Saving builds the whole text first, writes it to a temporary sibling and
 * then moves that over the real file. The code keeps no state between calls.
 */
#include "settings/Settings.h"

#include "base/DataFolder.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "base/Product.h"
#include "settings/Hotkey.h"
#include "settings/Quality.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tz {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counted in bytes, not letters: 300 two-byte letters make 600 bytes, and such a string is refused
// whole, not cut.
constexpr size_t kMaxStringBytes = 512;

// The string rule: a JSON string of at most 512 bytes, else the fallback. Nothing
// when the key is absent, so the member keeps its value.
std::optional<std::string> readString(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (s.size() <= kMaxStringBytes) return s;
    }
    return fallback;
}

// An integer JSON number (no fraction or exponent), clamped into [lo, hi] without
// wrapping through a narrower type first.
std::optional<int> readClampedInt(const json& value, int lo, int hi) {
    // The parser stores numbers without a minus sign as unsigned, so both branches are needed. The
    // bounds must not be negative here, because they are cast to unsigned; the caller passes 2 and
    // 100. With those, 4294967298 gives 100, where a cast to int first would have given 2.
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        return v > uint64_t(hi) ? hi : (v < uint64_t(lo) ? lo : int(v));
    }
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        return v > hi ? hi : (v < lo ? lo : int(v));
    }
    // A number with a fraction ends here, even 15.0, as do strings and booleans; the caller then
    // keeps its default.
    return std::nullopt;
}

// An integer JSON number that lies in [lo, hi]; nothing otherwise.
std::optional<int> readIntInRange(const json& value, int lo, int hi) {
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        if (lo >= 0 && v >= uint64_t(lo) && v <= uint64_t(hi)) return int(v);
        return std::nullopt;
    }
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        if (v >= lo && v <= hi) return int(v);
    }
    return std::nullopt;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The room service address as compared with the earlier defaults: blanks cut at both
// ends, then trailing slashes; only http:// and https:// addresses with a host part.
std::optional<std::string> normalizedServer(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if ((text.starts_with("http://") && text.size() > 7) || (text.starts_with("https://") && text.size() > 8))
        return std::string(text);
    return std::nullopt;
}

// An index outside the list still gets a name: -1 gives the first id and 7 the last.
std::string_view qualityKey(int quality) {
    return kQualityIds[qualityIndex(quality)];
}

Settings settingsFromValue(const json& j) {
    Settings s;
    // A discarded parse result is no object either, so settingsFromJson gets the defaults for
    // broken text without a check of its own.
    if (!j.is_object()) return s;
    const std::string empty;

    if (auto v = readString(j, "name", empty)) s.name = *v;
    if (auto it = j.find("source"); it != j.end()) s.source = savedSourceFromJson(*it);
    if (auto v = readString(j, "quality", empty)) {
        // An id that is not in the list matches nothing and leaves the default index.
        for (size_t i = 0; i < kQualityIds.size(); ++i)
            if (*v == kQualityIds[i]) s.quality = int(i);
    }
    if (auto it = j.find("uploadMbps"); it != j.end()) {
        if (auto v = readClampedInt(*it, kMinUploadMbps, kMaxUploadMbps)) s.uploadMbps = *v;
    }
    if (auto v = readString(j, "hotkey", empty)) {
        // The stored text is replaced by its canonical form: "shift+ctrl+f9" becomes
        // "Ctrl+Shift+F9".
        if (auto hk = parseHotkey(*v)) s.hotkey = hotkeyText(*hk);
    }
    if (auto v = readString(j, "serverUrl", kDefaultServerUrl)) {
        s.serverUrl = *v;
        const auto norm = normalizedServer(*v);
        // The normalized form serves only for this comparison. An address equal to an earlier
        // default moves to the current one; any other stays exactly as it was stored, blanks and
        // slashes included.
        if (norm && std::find(kEarlierServerUrls.begin(), kEarlierServerUrls.end(), *norm) != kEarlierServerUrls.end())
            s.serverUrl = kDefaultServerUrl;
    }
    if (auto it = j.find("firewallHintSeen"); it != j.end() && it->is_boolean()) s.firewallHintSeen = it->get<bool>();
    if (auto it = j.find("windowSound"); it != j.end() && it->is_boolean()) s.windowSound = it->get<bool>();
    if (auto v = readString(j, "soundProcess", empty)) s.soundProcess = *v;
    if (auto v = readString(j, "iconRefreshVersion", empty)) s.iconRefreshVersion = *v;
    return s;
}

} // namespace

json savedSourceToJson(const SavedSource& source) {
    if (source.kind == SourceKind::Window && !source.process.empty())
        return json{{"kind", "window"}, {"process", source.process}, {"title", source.title}};
    if (source.kind == SourceKind::Monitor) return json{{"kind", "monitor"}, {"monitor", source.monitor}};
    // Null also stands for a window without a process name, which savedSourceFromJson would not
    // accept back.
    return nullptr;
}

SavedSource savedSourceFromJson(const json& value) {
    SavedSource result;
    if (!value.is_object()) return result;
    const std::string empty;
    std::string kind = readString(value, "kind", empty).value_or(empty);
    if (kind == "window") {
        std::string process = readString(value, "process", empty).value_or(empty);
        std::string title = readString(value, "title", empty).value_or(empty);
        // The title may be empty, but without a process the source stays None.
        if (!process.empty()) {
            result.kind = SourceKind::Window;
            result.process = std::move(process);
            result.title = std::move(title);
        }
    } else if (kind == "monitor") {
        // A position beyond int's range cannot name a monitor; it is not wrapped.
        if (auto it = value.find("monitor"); it != value.end()) {
            // Positions start at 1. A 0 or a negative number leaves the source at None; clamping
            // would select a monitor nobody chose.
            if (auto n = readIntInRange(*it, 1, INT_MAX)) {
                result.kind = SourceKind::Monitor;
                result.monitor = *n;
            }
        }
    }
    return result;
}

std::string settingsToJson(const Settings& s) {
    // nlohmann's object keeps its keys sorted by bytes, which is the file's order.
    json j = json::object();
    j["firewallHintSeen"] = s.firewallHintSeen;
    j["hotkey"] = s.hotkey;
    j["iconRefreshVersion"] = s.iconRefreshVersion;
    j["name"] = s.name;
    j["quality"] = std::string(qualityKey(s.quality));
    j["serverUrl"] = s.serverUrl;
    j["soundProcess"] = s.soundProcess;
    j["source"] = savedSourceToJson(s.source);
    j["uploadMbps"] = s.uploadMbps;
    j["windowSound"] = s.windowSound;
    // The default error handler throws on invalid UTF-8; with replace, a damaged name or title
    // cannot make a save end in an exception.
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

Settings settingsFromJson(std::string_view text) {
    return settingsFromValue(json::parse(text, nullptr, false));
}

Settings loadSettings() {
    const fs::path folder = dataFolder();
    if (folder.empty()) return {};
    const fs::path path = folder / "config.json";
    std::error_code ec;
    // A missing file gives the defaults silently; from the size check on, each failure writes a
    // log line.
    if (!fs::exists(path, ec)) return {};

    uintmax_t size = fs::file_size(path, ec);
    if (ec || size > kSettingsMaxBytes) {
        logLine("config.json ignorado (tamanho inválido)");
        return {};
    }
    std::string text;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        // Never more than the limit, even if the file grew since its size was read.
        text.resize(size_t(kSettingsMaxBytes) + 1);
        // Asking for more bytes than the file has sets the fail bit, which is expected here.
        // gcount gives the true length, and the check further down therefore asks bad() and not
        // the stream as a whole. A count of 65,537 means the file is too large.
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(size_t(in.gcount()));
        if (text.size() > kSettingsMaxBytes) {
            logLine("config.json ignorado (tamanho inválido)");
            return {};
        }
    }
    json j = json::parse(text, nullptr, false);
    // An empty file does not parse and is logged here. Valid JSON that is no object, such as [],
    // passes and gives the defaults without a log line.
    if (!in.is_open() || in.bad() || j.is_discarded()) {
        logLine("config.json inválido; usando os valores padrão");
        return {};
    }
    return settingsFromValue(j);
}

bool saveSettings(const Settings& settings) {
    const fs::path folder = dataFolder();
    if (folder.empty()) return false;
    const fs::path target = folder / "config.json";
    fs::path tmp = target;
    tmp += ".tmp";

    const std::string text = settingsToJson(settings);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
        out.flush();
        // Closing can fail as well, so the stream is tested after it. The file is closed before
        // the move below, since Windows may refuse to move an open one.
        if (out) out.close();
        if (!out) {
            logFormat("Falha ao gravar {}", pathToUtf8(tmp));
            return false;
        }
    }
    if (uint32_t err = moveFile(tmp, target, MoveReplaceExisting | MoveWriteThrough); err != 0) {
        logFormat("Falha ao substituir config.json (erro {})", err);
        return false;
    }
    return true;
}

} // namespace tz

// config.json read from the data folder at start-up, as the file it is (any size, any
// bytes): whatever loads is within its ranges, and saved then loaded again is the same;
// a file over the size limit, or one that is not JSON, loads as the defaults.
#include "FuzzSupport.h"
#include "settings/Settings.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// A data folder of this process's own, under a fresh folder that leaves with it (in
// memory where the system has a place for it: the target writes a file per input).
struct Folder {
    fs::path roaming;
    fs::path file;
    Folder() {
        std::error_code ec;
        std::string name = (fs::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp") + std::string("/tz-fuzz-config-XXXXXX");
        FUZZ_CHECK(mkdtemp(name.data()));
        roaming = name;
        setenv("XDG_CONFIG_HOME", name.c_str(), 1);
        file = roaming / "VazezIzidar" / "config.json";
        fs::create_directories(file.parent_path());
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(roaming, ec);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    const fs::path& file = folder.file;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const tz::Settings loaded = tz::loadSettings();
    FUZZ_CHECK(loaded.quality >= 0 && loaded.quality <= 2);
    FUZZ_CHECK(loaded.uploadMbps >= tz::kMinUploadMbps && loaded.uploadMbps <= tz::kMaxUploadMbps);
    const auto text = tz::fuzz::asText(data, size);
    if (size > tz::kSettingsMaxBytes || nlohmann::json::parse(text, nullptr, false).is_discarded()) {
        FUZZ_CHECK(loaded == tz::Settings{});
        return 0;
    }
    FUZZ_CHECK(loaded == tz::settingsFromJson(text));
    FUZZ_CHECK(tz::saveSettings(loaded));
    FUZZ_CHECK(!fs::exists(fs::path(file).concat(".tmp")));
    FUZZ_CHECK(tz::loadSettings() == loaded);
    return 0;
}

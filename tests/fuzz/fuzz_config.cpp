// config.json as read at start-up. Whatever loads, saved and loaded again, is the same.
#include "FuzzSupport.h"
#include "settings/Settings.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto text = tz::fuzz::asText(data, size);
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) return 0; // loading gives the defaults
    const tz::Settings loaded = tz::settingsFromJson(text);
    FUZZ_CHECK(loaded.quality >= 0 && loaded.quality <= 2);
    FUZZ_CHECK(loaded.uploadMbps >= 2 && loaded.uploadMbps <= 100);
    const std::string saved = tz::settingsToJson(loaded);
    const tz::Settings again = tz::settingsFromJson(saved);
    FUZZ_CHECK(again == loaded);
    FUZZ_CHECK(tz::settingsToJson(again) == saved);
    return 0;
}

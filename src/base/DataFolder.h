#pragma once
// The program's data folder (config.json and the logs) and the one-time move of the
// files of earlier product names into it.
#include <filesystem>
#include <string>
#include <vector>

namespace tz {

inline constexpr const char* kDataFolderName = "VazezIzidar";

// roamingFolder() + "VazezIzidar", created with its parents when missing. Empty when
// the roaming folder is unknown or the folder cannot be created. Evaluated afresh on
// every call.
std::filesystem::path dataFolder();

// The data folder under a given roaming folder, without creating anything.
std::filesystem::path dataFolderUnder(const std::filesystem::path& roaming);

struct LegacyMigration {
    bool migrated = false;
    std::string folder;              // the legacy folder's name
    std::vector<std::string> moved;  // file names moved, in the order tried
    std::vector<std::string> failed; // file names left behind
};

// Moves config.json and the logs of the first legacy folder found under `roaming`,
// unless the data folder already exists there.
LegacyMigration migrateLegacyFolder(const std::filesystem::path& roaming);

// Logs the outcome of a migration (nothing when none happened).
void reportLegacyMigration(const LegacyMigration& migration);

} // namespace tz

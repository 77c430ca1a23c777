/*
 * Resolves and creates the data folder, and moves the config and logs of an older folder into it.
 * Migration acts only while the data folder doesn't exist, so it must run before dataFolder() or
 * initLog(), both of which create it. No log is open at that point, so the outcome is returned as
 * a value and reportLegacyMigration() can write it later.
 */
#include "base/DataFolder.h"

#include "base/Log.h"
#include "base/Platform.h"

#include <fmt/format.h>
#include <fmt/ranges.h> // fmt::join, which {fmt} 11 and later keep here

#include <array>
#include <system_error>

namespace tz {
namespace fs = std::filesystem;

namespace {

struct LegacyFolder {
    const char* folder;
    // Stem of the old log names: "zelmorind" stands for zelmorind.log and zelmorind.old.log.
    const char* logBase;
};
// The order is the priority: the first folder found is migrated and the other is left alone.
constexpr std::array<LegacyFolder, 2> kLegacyFolders{{
    {"Zelmorind", "zelmorind"},
    {"Vossaline", "vossaline"},
}};

std::string joinNames(const std::vector<std::string>& names) {
    if (names.empty()) return "nada";
    return fmt::format("{}", fmt::join(names, ", "));
}

} // namespace

fs::path dataFolderUnder(const fs::path& roaming) {
    // Without this check the join would give a relative path, under the current directory.
    if (roaming.empty()) return {};
    return roaming / kDataFolderName;
}

fs::path dataFolder() {
    fs::path folder = dataFolderUnder(roamingFolder());
    if (folder.empty()) return {};
    std::error_code ec;
    // An already existing folder is not an error.
    fs::create_directories(folder, ec);
    if (ec) return {};
    return folder;
}

LegacyMigration migrateLegacyFolder(const fs::path& roaming) {
    LegacyMigration result;
    if (roaming.empty()) return result;
    std::error_code ec;
    const fs::path data = dataFolderUnder(roaming);
    if (fs::exists(data, ec)) return result;

    const LegacyFolder* found = nullptr;
    for (const LegacyFolder& f : kLegacyFolders) {
        if (fs::is_directory(roaming / f.folder, ec)) {
            found = &f;
            break;
        }
    }
    if (!found) return result;

    result.migrated = true;
    result.folder = found->folder;
    const fs::path legacy = roaming / found->folder;
    // The moves need their target folders. A failure here isn't checked separately; it shows when
    // the moves fail.
    fs::create_directories(data / "logs", ec);

    const std::string base = found->logBase;
    struct Item {
        std::string name;
        fs::path from;
        fs::path to;
    };
    const std::array<Item, 3> items{{
        {"config.json", legacy / "config.json", data / "config.json"},
        {base + ".log", legacy / "logs" / (base + ".log"), data / "logs" / "vazezizidar.log"},
        {base + ".old.log", legacy / "logs" / (base + ".old.log"), data / "logs" / "vazezizidar.old.log"},
    }};
    for (const Item& item : items) {
        std::error_code statEc;
        // A file that never existed is neither moved nor failed, so it appears in no list.
        if (!fs::exists(item.from, statEc) || statEc) continue;
        if (moveFile(item.from, item.to, MoveReplaceExisting | MoveCopyAllowed) == 0)
            result.moved.push_back(item.name);
        else
            result.failed.push_back(item.name);
    }
    // Both removals succeed only for empty folders; anything left behind keeps them.
    // A link in place of a folder stays too: removing it would hide what it holds.
    for (const fs::path& folder : {legacy / "logs", legacy}) {
        // "logs" comes first, since its parent can't be empty before it is gone.
        if (fs::is_directory(fs::symlink_status(folder, ec))) fs::remove(folder, ec);
    }
    return result;
}

void reportLegacyMigration(const LegacyMigration& migration) {
    if (!migration.migrated) return;
    logFormat("Pasta antiga %APPDATA%\\{} migrada: movidos {}", migration.folder, joinNames(migration.moved));
    if (!migration.failed.empty()) logFormat("Ficaram na pasta antiga: {}", joinNames(migration.failed));
}

} // namespace tz

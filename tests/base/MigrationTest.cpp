/*
 * Checks where the data folder is created and how the contents of an older folder are moved into
 * it. migrateLegacyFolder() takes the roaming folder, moves the config and logs of a single legacy
 * folder and returns what moved and what failed; reportLegacyMigration() turns that result into
 * log lines. An existing data folder means there is nothing to migrate, so migration has to run
 * before dataFolder() creates it. Tests build the old layout under a temporary root and then
 * compare the files, the result and the logged text.
 */
#include "base/DataFolder.h"

#include "LogCapture.h"
#include "TempConfigHome.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

using namespace tz;
using tz::test::LogCapture;
using tz::test::readFile;
using tz::test::TempConfigHome;
using tz::test::writeFile;
namespace fs = std::filesystem;
using Names = std::vector<std::string>;

namespace {

// The contents repeat `base`, so a test can tell which legacy folder a moved file came from. The
// logs folder is created even when no log is wanted.
void makeLegacy(const fs::path& folder, const std::string& base, bool config, bool log, bool oldLog) {
    fs::create_directories(folder / "logs");
    if (config) writeFile(folder / "config.json", "{\"name\":\"" + base + "\"}");
    if (log) writeFile(folder / "logs" / (base + ".log"), base + " log\n");
    if (oldLog) writeFile(folder / "logs" / (base + ".old.log"), base + " old\n");
}

} // namespace

TEST(DataFolder, IsCreatedUnderTheRoamingFolder) {
    TempConfigHome home;
    EXPECT_EQ(dataFolder(), home.root() / "VazezIzidar");
    EXPECT_TRUE(fs::is_directory(home.data()));

    // Missing parents are created too.
    setenv("XDG_CONFIG_HOME", (home.root() / "a" / "b").c_str(), 1);
    EXPECT_EQ(dataFolder(), home.root() / "a" / "b" / "VazezIzidar");
    EXPECT_TRUE(fs::is_directory(home.root() / "a" / "b" / "VazezIzidar"));

    // A relative XDG_CONFIG_HOME is not valid; HOME/.config is used instead.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    const char* oldHome = std::getenv("HOME");
    // Copied before HOME is changed, because setenv() may invalidate the pointer that getenv()
    // returned.
    std::string savedHome = oldHome ? oldHome : "";
    setenv("HOME", (home.root() / "home").c_str(), 1);
    EXPECT_EQ(dataFolder(), home.root() / "home" / ".config" / "VazezIzidar");
    // A HOME that was not set is removed again rather than left empty.
    if (oldHome) setenv("HOME", savedHome.c_str(), 1); else unsetenv("HOME");
}

class Migration : public ::testing::Test {
protected:
    TempConfigHome home;
    LogCapture log;
};

TEST_F(Migration, OnlyTheFirstLegacyFolderIsMigrated) {
    makeLegacy(home.root() / "Zelmorind", "zelmorind", true, true, true);
    makeLegacy(home.root() / "Vossaline", "vossaline", true, true, true);

    LegacyMigration m = migrateLegacyFolder(home.root());
    EXPECT_TRUE(m.migrated);
    EXPECT_EQ(m.folder, "Zelmorind");
    // The result lists the old file names, although the logs are renamed on the way, as the reads
    // below show.
    EXPECT_EQ(m.moved, (Names{"config.json", "zelmorind.log", "zelmorind.old.log"}));
    EXPECT_TRUE(m.failed.empty());

    EXPECT_EQ(readFile(home.data() / "config.json"), "{\"name\":\"zelmorind\"}");
    EXPECT_EQ(readFile(home.data() / "logs" / "vazezizidar.log"), "zelmorind log\n");
    EXPECT_EQ(readFile(home.data() / "logs" / "vazezizidar.old.log"), "zelmorind old\n");
    // Nothing was left in it, so the legacy folder itself is removed.
    EXPECT_FALSE(fs::exists(home.root() / "Zelmorind"));
    EXPECT_TRUE(fs::exists(home.root() / "Vossaline" / "config.json"));
    EXPECT_TRUE(fs::exists(home.root() / "Vossaline" / "logs" / "vossaline.log"));

    reportLegacyMigration(m);
    EXPECT_EQ(log.lines(), Names{"Pasta antiga %APPDATA%\\Zelmorind migrada: movidos config.json, zelmorind.log, "
                                 "zelmorind.old.log"});

    // The next start finds the data folder and leaves the other legacy folder alone.
    EXPECT_FALSE(migrateLegacyFolder(home.root()).migrated);
    EXPECT_TRUE(fs::exists(home.root() / "Vossaline" / "config.json"));
}

TEST_F(Migration, SecondFolderIsUsedWhenTheFirstIsAbsent) {
    makeLegacy(home.root() / "Vossaline", "vossaline", false, true, false);
    // A regular file under the first name does not count as a legacy folder, so the search goes on
    // to the second.
    writeFile(home.root() / "Zelmorind", "a file, not a folder");
    LegacyMigration m = migrateLegacyFolder(home.root());
    EXPECT_EQ(m.folder, "Vossaline");
    EXPECT_EQ(m.moved, Names{"vossaline.log"});
    EXPECT_EQ(readFile(home.data() / "logs" / "vazezizidar.log"), "vossaline log\n");
}

TEST_F(Migration, NothingHappensWhenTheDataFolderExists) {
    // Even an empty data folder is enough to prevent the migration.
    fs::create_directories(home.data());
    makeLegacy(home.root() / "Zelmorind", "zelmorind", true, true, true);
    LegacyMigration m = migrateLegacyFolder(home.root());
    EXPECT_FALSE(m.migrated);
    // A result without a migration logs nothing.
    reportLegacyMigration(m);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(fs::exists(home.root() / "Zelmorind" / "config.json"));
    EXPECT_FALSE(fs::exists(home.data() / "config.json"));
}

TEST_F(Migration, NothingHappensWithoutALegacyFolderOrRoamingFolder) {
    EXPECT_FALSE(migrateLegacyFolder(home.root()).migrated);
    EXPECT_FALSE(fs::exists(home.data())) << "the data folder is left for dataFolder() to create";
    // An empty path means there is no roaming folder.
    EXPECT_FALSE(migrateLegacyFolder({}).migrated);
}

TEST_F(Migration, AConfigOnlyFolderIsMovedAndRemoved) {
    // Built by hand because makeLegacy() would add a logs folder, and this case needs none.
    fs::create_directories(home.root() / "Zelmorind");
    writeFile(home.root() / "Zelmorind" / "config.json", "{}");
    LegacyMigration m = migrateLegacyFolder(home.root());
    EXPECT_EQ(m.moved, Names{"config.json"});
    // The new logs folder is made even though there was no log to move.
    EXPECT_TRUE(fs::is_directory(home.data() / "logs"));
    EXPECT_FALSE(fs::exists(home.root() / "Zelmorind"));
    reportLegacyMigration(m);
    EXPECT_EQ(log.lines(), Names{"Pasta antiga %APPDATA%\\Zelmorind migrada: movidos config.json"});
}

TEST_F(Migration, AnEmptyFolderReportsNada) {
    makeLegacy(home.root() / "Zelmorind", "zelmorind", false, false, false);
    writeFile(home.root() / "Zelmorind" / "notas.txt", "fica");
    LegacyMigration m = migrateLegacyFolder(home.root());
    // `migrated` says that a legacy folder was handled, not that a file moved. Here both lists
    // stay empty and the report prints "nada" in place of the names.
    EXPECT_TRUE(m.migrated);
    EXPECT_TRUE(m.moved.empty());
    EXPECT_TRUE(m.failed.empty());
    reportLegacyMigration(m);
    EXPECT_EQ(log.lines(), Names{"Pasta antiga %APPDATA%\\Zelmorind migrada: movidos nada"});
    // Other files keep the legacy folder; only its empty logs folder goes.
    EXPECT_TRUE(fs::exists(home.root() / "Zelmorind" / "notas.txt"));
    EXPECT_FALSE(fs::exists(home.root() / "Zelmorind" / "logs"));
}

TEST_F(Migration, FilesOnAnotherVolumeAreCopiedAndFailuresAreNamed) {
    // The legacy logs live on another file system (through a link), so a plain rename
    // cannot move them: the log is copied across, and an entry that cannot be copied
    // (a folder) stays behind and is named.
    struct stat shm {}, tmp {};
    // Different device numbers mean different file systems, between which rename() fails. Without
    // that, the copying path would not be reached.
    if (stat("/dev/shm", &shm) != 0 || stat(home.root().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folder.
    const fs::path other = fs::path("/dev/shm") / ("tz-migration-" + std::to_string(rd()));
    // A folder with something inside takes the old log's name, so it can be neither renamed across
    // nor copied as a file.
    fs::create_directories(other / "zelmorind.old.log" / "inside");
    writeFile(other / "zelmorind.log", "log do outro volume\n");
    fs::create_directories(home.root() / "Zelmorind");
    writeFile(home.root() / "Zelmorind" / "config.json", "{}");
    // Only the logs are reached through the link; config.json stays on the same file system as its
    // target.
    fs::create_directory_symlink(other, home.root() / "Zelmorind" / "logs");

    LegacyMigration m = migrateLegacyFolder(home.root());
    EXPECT_EQ(m.moved, (Names{"config.json", "zelmorind.log"}));
    // The failure is named in the result and does not undo the two files that moved.
    EXPECT_EQ(m.failed, Names{"zelmorind.old.log"});
    EXPECT_EQ(readFile(home.data() / "logs" / "vazezizidar.log"), "log do outro volume\n");
    // The source is removed after the copy, so the result is a move here too.
    EXPECT_FALSE(fs::exists(other / "zelmorind.log"));
    EXPECT_TRUE(fs::is_directory(other / "zelmorind.old.log" / "inside"));
    // The failed entry leaves nothing behind under its new name.
    EXPECT_FALSE(fs::exists(home.data() / "logs" / "vazezizidar.old.log"));
    EXPECT_TRUE(fs::is_symlink(home.root() / "Zelmorind" / "logs")) << "what was left stays reachable";

    reportLegacyMigration(m);
    // The second line appears because something failed; migrations without failures log just the
    // first.
    EXPECT_EQ(log.lines(), (Names{"Pasta antiga %APPDATA%\\Zelmorind migrada: movidos config.json, zelmorind.log",
                                  "Ficaram na pasta antiga: zelmorind.old.log"}));
    std::error_code ec;
    // The folder lies outside the temporary home, so it is removed here. The error code form keeps
    // a failed cleanup from throwing.
    fs::remove_all(other, ec);
}

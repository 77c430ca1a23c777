// Settings, data folder and log on Windows: %APPDATA%, text-mode lines, share modes
// and MoveFileExW as the Windows program meets them.
#include "base/Clock.h"
#include "base/DataFolder.h"
#include "base/Log.h"
#include "base/Platform.h"
#include "settings/Settings.h"

#include "LogCapture.h"
#include "WineTest.h"

#include <gtest/gtest.h>

#include <regex>

namespace tz {
namespace {

namespace fs = std::filesystem;
using wintest::readFileBytes;
using wintest::writeFileBytes;

class WinFiles : public ::testing::Test {
protected:
    void SetUp() override {
        closeLog();
        wintest::removeProgramFolders();
    }
    void TearDown() override {
        closeLog();
        wintest::removeProgramFolders();
    }
    fs::path roaming() const { return wintest::roamingAppData(); }
    fs::path logs() const { return roaming() / "VazezIzidar" / "logs"; }
};

TEST_F(WinFiles, DataFolderIsCreatedUnderAppData) {
    const char* appdata = std::getenv("APPDATA");
    ASSERT_NE(appdata, nullptr);
    EXPECT_EQ(roamingFolder(), fs::path(pathFromUtf8(appdata)));
    EXPECT_FALSE(fs::exists(roaming() / "VazezIzidar"));
    const fs::path data = dataFolder();
    EXPECT_EQ(data, roaming() / "VazezIzidar");
    EXPECT_TRUE(fs::is_directory(data));
}

TEST_F(WinFiles, LogLinesEndInCrLfAndCarryThePid) {
    initLog();
    ASSERT_TRUE(logStatus().open);
    logLine("Tavik Zeraro 0.6.2 iniciado");
    logFormat("Transmissão {}", "pausada");
    closeLog();
    const std::string text = readFileBytes(logs() / "vazezizidar.log");
    const std::string prefix = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[)" + std::to_string(GetCurrentProcessId()) + R"(\] )";
    EXPECT_TRUE(std::regex_match(text, std::regex(prefix + "Tavik Zeraro 0\\.6\\.2 iniciado\r\n" + prefix +
                                                  "Transmiss\xC3\xA3o pausada\r\n")))
        << text;
}

TEST_F(WinFiles, OtherProgramsMayReadAndWriteTheOpenLog) {
    initLog();
    logLine("primeira");
    const fs::path current = logs() / "vazezizidar.log";
    HANDLE reader = CreateFileW(current.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(reader);
    logLine("segunda");
    EXPECT_NE(readFileBytes(current).find("segunda\r\n"), std::string::npos);
}

// Another program holds the previous log open without sharing: the move fails, the
// current log grows on and the next try comes 512 KiB later; once it lets go, the
// rotation succeeds and the limit is 5 MiB again.
TEST_F(WinFiles, RotationWaitsForAProgramHoldingThePreviousLog) {
    const fs::path current = logs() / "vazezizidar.log";
    const fs::path previous = logs() / "vazezizidar.old.log";
    writeFileBytes(previous, "old\r\n");
    writeFileBytes(current, std::string(kLogRotateBytes - 10, 'x'));
    HANDLE holder = CreateFileW(previous.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();

    initLog();
    logLine("cruza o limite");
    const LogStatus blocked = logStatus();
    EXPECT_TRUE(blocked.open);
    EXPECT_GT(blocked.size, kLogRotateBytes);
    // The next try after another 512 KiB (of the counted size; the reopened file's
    // size also holds the CR the text mode added).
    EXPECT_GT(blocked.limit, blocked.size + kLogRetryBytes - 8);
    EXPECT_LE(blocked.limit, blocked.size + kLogRetryBytes);
    CloseHandle(holder);
    EXPECT_EQ(readFileBytes(previous), "old\r\n");

    const std::string line(1000, 'y');
    while (logStatus().limit != kLogRotateBytes) {
        ASSERT_LT(logStatus().size, blocked.limit + 2000) << "no rotation at the new limit";
        logLine(line);
    }
    EXPECT_GE(fs::file_size(previous), blocked.limit);
    EXPECT_LT(fs::file_size(current), 4096u);
}

TEST_F(WinFiles, SettingsRoundTripThroughConfigJson) {
    Settings s;
    s.name = "Zé";
    s.hotkey = "Ctrl+Alt+P";
    s.uploadMbps = 40;
    s.source = {SourceKind::Window, "jogo.exe", "Janela", 0};
    ASSERT_TRUE(saveSettings(s));
    const fs::path file = roaming() / "VazezIzidar" / "config.json";
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(loadSettings(), s);

    // A config.json opened by another program without delete sharing cannot be
    // replaced: the save fails and the file keeps its contents.
    HANDLE holder = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    test::LogCapture log;
    Settings other = s;
    other.name = "Outro";
    EXPECT_FALSE(saveSettings(other));
    CloseHandle(holder);
    EXPECT_FALSE(log.lines().empty());
    EXPECT_EQ(loadSettings(), s);
}

TEST_F(WinFiles, LegacyFolderMovesIntoTheDataFolder) {
    const fs::path legacy = roaming() / "Zelmorind";
    writeFileBytes(legacy / "config.json", "{}\n");
    writeFileBytes(legacy / "logs" / "zelmorind.log", "log\r\n");
    writeFileBytes(legacy / "logs" / "zelmorind.old.log", "old\r\n");
    // The old log is held by a program that allows reading only: it stays behind.
    const fs::path held = legacy / "logs" / "zelmorind.old.log";
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);

    const LegacyMigration m = migrateLegacyFolder(roamingFolder());
    CloseHandle(holder);
    EXPECT_TRUE(m.migrated);
    EXPECT_EQ(m.folder, "Zelmorind");
    EXPECT_EQ(m.moved, (std::vector<std::string>{"config.json", "zelmorind.log"}));
    EXPECT_EQ(m.failed, (std::vector<std::string>{"zelmorind.old.log"}));
    EXPECT_EQ(readFileBytes(roaming() / "VazezIzidar" / "config.json"), "{}\n");
    EXPECT_EQ(readFileBytes(logs() / "vazezizidar.log"), "log\r\n");
    EXPECT_TRUE(fs::exists(held)) << "a folder that is not empty stays";

    // With the data folder in place, nothing is migrated again.
    EXPECT_FALSE(migrateLegacyFolder(roamingFolder()).migrated);
}

// Run natively, the tests must leave the developer's own data as they found it.
TEST(WinTestFolders, RealFoldersAreSetAsideAndComeBackWhole) {
    const fs::path roaming = fs::temp_directory_path() / "tz-aside-test";
    std::error_code ec;
    fs::remove_all(roaming, ec);
    writeFileBytes(roaming / "VazezIzidar" / "config.json", "{\"hotkey\":\"Ctrl+F9\"}");
    writeFileBytes(roaming / "Vossaline" / "old.ini", "legacy");
    {
        wintest::ProgramFoldersAside aside(roaming);
        EXPECT_FALSE(fs::exists(roaming / "VazezIzidar"));
        EXPECT_FALSE(fs::exists(roaming / "Vossaline"));
        writeFileBytes(roaming / "VazezIzidar" / "config.json", "{}"); // what a test writes
    }
    EXPECT_EQ(readFileBytes(roaming / "VazezIzidar" / "config.json"), "{\"hotkey\":\"Ctrl+F9\"}");
    EXPECT_EQ(readFileBytes(roaming / "Vossaline" / "old.ini"), "legacy");
    EXPECT_FALSE(fs::exists(roaming / "Zelmorind"));
    EXPECT_FALSE(fs::exists(roaming / "VazezIzidar.antes-dos-testes"));

    // A run that died half-way: the real folder is still aside, the test's in its place.
    fs::rename(roaming / "VazezIzidar", roaming / "VazezIzidar.antes-dos-testes");
    writeFileBytes(roaming / "VazezIzidar" / "config.json", "{}");
    {
        wintest::ProgramFoldersAside aside(roaming);
        EXPECT_FALSE(fs::exists(roaming / "VazezIzidar"));
        EXPECT_TRUE(fs::exists(roaming / "VazezIzidar.antes-dos-testes" / "config.json"));
    }
    EXPECT_EQ(readFileBytes(roaming / "VazezIzidar" / "config.json"), "{\"hotkey\":\"Ctrl+F9\"}");
    EXPECT_FALSE(fs::exists(roaming / "VazezIzidar.antes-dos-testes"));
    fs::remove_all(roaming, ec);
}

TEST(WinClock, PerformanceCounterTicks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    EXPECT_EQ(systemClock().ticksPerSecond(), frequency.QuadPart);
    const int64_t a = systemClock().ticksNow();
    Sleep(20);
    const int64_t b = systemClock().ticksNow();
    EXPECT_GE(systemClock().ticksToMs(b - a), 15);
}

} // namespace
} // namespace tz

/*
 * Runs the platform helpers against the real file system and clock. moveFile reports its result as
 * a plain errno value, 0 for success, and the tests read the files back after a refusal to see
 * that nothing was lost. The paths live under a TempConfigHome, whose root is also what
 * roamingFolder must return. The time test reads the clock before and after the call and requires
 * the answer to fall between the two.
 */
#include "base/Platform.h"

#include "TempConfigHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace tz;
using tz::test::readFile;
using tz::test::TempConfigHome;
using tz::test::writeFile;
namespace fs = std::filesystem;

TEST(Platform, MoveFileReplacesOnlyWhenAsked) {
    TempConfigHome home;
    const fs::path a = home.root() / "a.txt", b = home.root() / "b.txt";
    writeFile(a, "novo");
    writeFile(b, "velho");

    EXPECT_EQ(moveFile(a, b, 0), uint32_t(EEXIST));
    EXPECT_EQ(readFile(a), "novo");
    EXPECT_EQ(readFile(b), "velho");

    EXPECT_EQ(moveFile(a, b, MoveReplaceExisting | MoveWriteThrough), 0u);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(readFile(b), "novo");

    // The move above consumed a.txt, so the source is missing; the target must survive the failed
    // attempt.
    EXPECT_EQ(moveFile(a, b, MoveReplaceExisting), uint32_t(ENOENT));
    EXPECT_EQ(readFile(b), "novo");

    EXPECT_EQ(moveFile(b, a, 0), 0u) << "no target: a plain move";
    EXPECT_EQ(readFile(a), "novo");
}

TEST(Platform, MoveAcrossFileSystemsNeedsCopyAllowed) {
    TempConfigHome home;
    struct stat shm {}, tmp {};
    // With equal device numbers a plain rename would succeed and EXDEV could never appear.
    if (stat("/dev/shm", &shm) != 0 || stat(home.root().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system";
    std::random_device rd;
    const fs::path other = fs::path("/dev/shm") / ("tz-move-" + std::to_string(rd()));
    writeFile(other, "conteúdo");
    const fs::path target = home.root() / "alvo";
    writeFile(target, "antigo");

    EXPECT_EQ(moveFile(other, target, MoveReplaceExisting), uint32_t(EXDEV));
    EXPECT_EQ(readFile(target), "antigo");
    EXPECT_EQ(moveFile(other, target, MoveReplaceExisting | MoveCopyAllowed | MoveWriteThrough), 0u);
    EXPECT_EQ(readFile(target), "conteúdo");
    EXPECT_FALSE(fs::exists(other));
    // The copy must leave no temporary file beside the target.
    EXPECT_FALSE(fs::exists(home.root() / "alvo.move-tmp"));
}

TEST(Platform, LocalTimeAndProcessId) {
    EXPECT_EQ(currentProcessId(), static_cast<unsigned long>(getpid()));

    const std::time_t before = std::time(nullptr);
    const LocalTime t = localTimeNow();
    const std::time_t after = std::time(nullptr);
    std::tm tm{};
    tm.tm_year = int(t.year) - 1900;
    tm.tm_mon = int(t.month) - 1;
    tm.tm_mday = int(t.day);
    tm.tm_hour = int(t.hour);
    tm.tm_min = int(t.minute);
    tm.tm_sec = int(t.second);
    // A negative value makes mktime work out daylight saving itself; 0 would shift summer times by
    // an hour.
    tm.tm_isdst = -1;
    const std::time_t back = std::mktime(&tm); // read back as local time
    EXPECT_GE(back, before - 1);
    EXPECT_LE(back, after + 1);
    EXPECT_LT(t.millisecond, 1000u);
}

TEST(Platform, RoamingFolderFollowsXdgConfigHome) {
    TempConfigHome home;
    EXPECT_EQ(roamingFolder(), home.root());
    EXPECT_EQ(pathToUtf8(pathFromUtf8("pasta/ação")), "pasta/ação");
}

/*
 * Checks the log file's format, rotation and clipping, with a new config home for each test. Text
 * goes through logLine() or logFormat() to the file and to LogCapture, and logStatus() tells
 * whether the file is open, its running size and the limit that triggers rotation. Because
 * initLog() opens the file and takes over its size, tests prepare existing files before calling
 * it. A line is written before the limit is checked, so the line that crosses it ends the old
 * file. If the move then fails, writing goes on in the same file under a higher limit.
 */
#include "base/Log.h"
#include "base/LogText.h"

#include "LogCapture.h"
#include "TempConfigHome.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace tz;
using tz::test::LogCapture;
using tz::test::readFile;
using tz::test::TempConfigHome;
using tz::test::writeFile;
namespace fs = std::filesystem;

namespace {

// The final line break adds no empty entry, so the number of entries equals the number of written
// lines. Empty lines in between are kept.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The prefix every line carries: local time to the millisecond and the process id.
std::string linePattern(const std::string& text) {
    // `text` goes in as a regular expression, so callers escape its dots. With regex_match the
    // pattern must cover the whole line.
    return R"(\d{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12]\d|3[01]) (?:[01]\d|2[0-3]):[0-5]\d:[0-5]\d\.\d{3} \[)" +
           std::to_string(getpid()) + R"(\] )" + text;
}

class LogFileTest : public ::testing::Test {
protected:
    fs::path logs() const { return home.data() / "logs"; }
    fs::path current() const { return logs() / "vazezizidar.log"; }
    fs::path previous() const { return logs() / "vazezizidar.old.log"; }
    uint64_t size(const fs::path& p) const { return fs::file_size(p); }

    // A log file of `bytes` bytes, made of whole lines, ending with "\n".
    void makeLog(const fs::path& p, uint64_t bytes) {
        fs::create_directories(p.parent_path());
        writeFile(p, "");
        // Growing the file fills it with zero bytes, which avoids writing 5 MiB by hand. `bytes`
        // must be at least 1, as the last byte is the line break.
        fs::resize_file(p, bytes - 1);
        std::ofstream(p, std::ios::binary | std::ios::app) << '\n';
        ASSERT_EQ(fs::file_size(p), bytes);
    }

    TempConfigHome home;
};

} // namespace

TEST_F(LogFileTest, WritesOneTimeStampedLinePerCall) {
    LogCapture capture;
    initLog();
    ASSERT_TRUE(logStatus().open);
    logLine("Tavik Zeraro 0.6.2 iniciado");
    logFormat("Trilha {}: {:.1f} Mbps, {:08X}", "Alta", 3.25, 48879u);
    logLine("duas\nlinhas");
    logLine("");

    const std::string text = readFile(current());
    const auto lines = splitLines(text);
    // Four calls give five lines: the embedded break splits one text in two, and the empty text
    // still gets a line with just the prefix.
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(linePattern("Tavik Zeraro 0\\.6\\.2 iniciado")))) << lines[0];
    // 3.25 is an exact tie and is printed as 3.2; 48879 is 0xBEEF, padded to eight digits.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(linePattern("Trilha Alta: 3\\.2 Mbps, 0000BEEF")))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(linePattern("duas")))) << lines[2];
    EXPECT_EQ(lines[3], "linhas") << "a line break inside the text is written unchanged";
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(linePattern("")))) << lines[4];
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // Counted in bytes, with prefixes and line breaks included.
    EXPECT_EQ(logStatus().size, text.size()) << "the running size counts what was written";

    // The observer gets the bare text, one entry per call, without prefix or splitting.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"Tavik Zeraro 0.6.2 iniciado", "Trilha Alta: 3.2 Mbps, 0000BEEF",
                                                         "duas\nlinhas", ""}));
}

TEST_F(LogFileTest, AppendsToAnExistingLogAndCountsItsSize) {
    writeFile(current(), "linha de ontem\n");
    initLog();
    // Fourteen characters and the line break.
    EXPECT_EQ(logStatus().size, 15u);
    logLine("hoje");
    const auto lines = splitLines(readFile(current()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "linha de ontem");
    EXPECT_EQ(logStatus().size, size(current()));
}

TEST_F(LogFileTest, LinesWithoutAnOpenLogReachOnlyTheObserver) {
    LogCapture capture;
    // initLog() has not run yet, so there is no file to write to.
    logLine("antes do log");
    EXPECT_FALSE(fs::exists(current()));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"antes do log"});

    // A file where the log folder should be: the log cannot open, lines are dropped.
    writeFile(logs(), "not a folder");
    initLog();
    EXPECT_FALSE(logStatus().open);
    logLine("perdida");
    EXPECT_EQ(readFile(logs()), "not a folder");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"antes do log", "perdida"}));
}

TEST_F(LogFileTest, NoDataFolderMeansNoLog) {
    writeFile(home.root() / "file", "x");
    // The config home is now a regular file, so no folder can be created below it.
    setenv("XDG_CONFIG_HOME", (home.root() / "file").c_str(), 1);
    initLog();
    EXPECT_FALSE(logStatus().open);
    logLine("nenhum lugar");
}

TEST_F(LogFileTest, TheLineThatCrossesTheLimitEndsTheOldFile) {
    // One byte below the limit: the file is not rotated at start, yet the next line is sure to
    // cross.
    makeLog(current(), kLogRotateBytes - 1);
    // An older generation is in place to show that the move replaces it.
    writeFile(previous(), "geração antiga\n");
    initLog();
    EXPECT_EQ(logStatus().size, kLogRotateBytes - 1) << "not rotated at start below the limit";
    EXPECT_TRUE(fs::exists(previous()));

    logLine("a última linha");
    EXPECT_EQ(size(current()), 0u) << "rotated right after the line";
    const uint64_t oldSize = size(previous());
    EXPECT_GT(oldSize, kLogRotateBytes - 1);
    {
        std::ifstream in(previous(), std::ios::binary);
        // Skips the filler, which ends with a line break, so `tail` starts exactly at the prefix
        // of the last line.
        in.seekg(std::streamoff(kLogRotateBytes - 1));
        std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(std::regex_match(tail, std::regex(linePattern("a última linha") + "\n"))) << tail;
    }
    EXPECT_EQ(logStatus().size, 0u);
    EXPECT_EQ(logStatus().limit, kLogRotateBytes);

    logLine("primeira do novo");
    EXPECT_EQ(splitLines(readFile(current())).size(), 1u);
    EXPECT_EQ(size(previous()), oldSize);
}

TEST_F(LogFileTest, AFullLogIsRotatedBeforeTheFirstLine) {
    // Exactly the limit already counts as full, unlike the one byte less in the test above.
    makeLog(current(), kLogRotateBytes);
    initLog();
    EXPECT_EQ(size(previous()), kLogRotateBytes);
    EXPECT_EQ(size(current()), 0u);
    logLine("início");
    const auto lines = splitLines(readFile(current()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(linePattern("início"))));
}

TEST_F(LogFileTest, AFailedMoveRetriesAfterAnotherHalfMebibyte) {
    makeLog(current(), kLogRotateBytes - 1);
    // A non-empty folder in place of the previous log: the move onto it fails, as
    // when another program holds the previous log open.
    fs::create_directories(previous() / "held");
    initLog();

    logLine("cruza o limite");
    const uint64_t grown = size(current());
    EXPECT_GT(grown, kLogRotateBytes) << "the current log keeps growing";
    EXPECT_EQ(logStatus().size, grown);
    // The new limit is measured from the size reached, not from the old limit, so a full 512 KiB
    // must follow before the next attempt.
    EXPECT_EQ(logStatus().limit, grown + kLogRetryBytes);

    // Nothing happens until the next 512 KiB are written.
    const std::string chunk(kLogLineMaxBytes, 'x');
    // The loop below stops with no more than two chunks of room left. A line is one chunk plus a
    // short prefix and a line break, so the last one written cannot cross the limit by accident.
    uint64_t limit = logStatus().limit;
    while (logStatus().size + 2 * chunk.size() < limit) logLine(chunk);
    EXPECT_EQ(size(current()), logStatus().size);
    EXPECT_EQ(logStatus().limit, limit);

    // Crossing it with the previous log still held fails again and backs off again.
    while (logStatus().limit == limit) logLine(chunk);
    // The move is tried only after the line that crosses, so the file is at least as large as the
    // old limit.
    EXPECT_GE(size(current()), limit);
    EXPECT_EQ(logStatus().limit, size(current()) + kLogRetryBytes);
    EXPECT_TRUE(fs::is_directory(previous()));

    // Once the other program lets go, the next crossing rotates and the limit is
    // back to 5 MiB.
    fs::remove_all(previous());
    limit = logStatus().limit;
    // A successful rotation sets the size back to 0, below `before`, which ends the loop. If the
    // move failed again, the size would reach `limit` and end it too.
    uint64_t before = 0;
    while (logStatus().size < limit && logStatus().size >= before) {
        before = logStatus().size;
        logLine(chunk);
    }
    EXPECT_GE(size(previous()), limit);
    EXPECT_EQ(size(current()), 0u);
    EXPECT_EQ(logStatus().limit, kLogRotateBytes);
}

TEST_F(LogFileTest, OutsideTextIsClippedToOneShortLine) {
    initLog();
    const std::string huge(70'000, 'y');
    logLine("Peer " + huge + ": saiu");
    std::string forged = "v1\n2024-01-01 00:00:00.000 [1] Transmissão parada";
    // logLine() shortens long text but keeps its line breaks. clipForLog() replaces them, so text
    // from a peer cannot start a line with a time stamp of its own.
    logFormat("Peer {}: saiu", clipForLog(forged));
    const std::string text = readFile(current());
    const auto lines = splitLines(text);
    ASSERT_EQ(lines.size(), 2u);
    // The extra 64 bytes leave room for the prefix and the note about the original size.
    EXPECT_LT(lines[0].size(), kLogLineMaxBytes + 64);
    // The note gives the size before clipping: 5 + 70,000 + 6 bytes.
    EXPECT_NE(lines[0].find("\xE2\x80\xA6 (70011 bytes)"), std::string::npos);
    EXPECT_NE(lines[1].find("Peer v1?2024-01-01"), std::string::npos);

    struct Case {
        std::string text;
        size_t limit;
        std::string clipped;
    };
    // Limits count bytes. In the third case a cut at 3 would split the two-byte character that
    // starts at offset 2, so only "ab" is kept. Tab, carriage return and DEL each become one
    // question mark.
    const Case cases[] = {
        {"curto", 200, "curto"},
        {"abcdef", 4, "abcd\xE2\x80\xA6 (6 bytes)"},
        {"ab\xC3\xA7\xC3\xA3o", 3, "ab\xE2\x80\xA6 (7 bytes)"}, // never half a character
        {"a\tb\rc\x7F", 200, "a?b?c?"},
    };
    for (const auto& c : cases) EXPECT_EQ(clipForLog(c.text, c.limit), c.clipped) << c.text;
}

TEST_F(LogFileTest, LinesFromManyThreadsStayWhole) {
    initLog();
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Each thread repeats its own letter 100 times. The pattern below wants one letter
            // followed by 99 copies of it, so text mixed from two threads fails to match.
            for (int i = 0; i < kLines; ++i) logFormat("fio {} linha {} {}", t, i, std::string(100, char('a' + t)));
        });
    for (auto& th : threads) th.join();
    const auto lines = splitLines(readFile(current()));
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    const std::regex whole(linePattern(R"(fio (\d) linha \d+ ([a-d])\2{99})"));
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

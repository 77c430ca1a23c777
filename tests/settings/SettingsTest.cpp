/*
 * Pins down the JSON text of the settings record and how config.json is read and written. The
 * SettingsFile tests mostly work on strings through settingsToJson and settingsFromJson, while the
 * SettingsLoad tests run loadSettings and saveSettings on real files in a temporary folder and
 * compare the captured log. Reading tests mostly compare the whole record with the defaults, so a
 * member that changes by accident fails too. Texts and messages are matched exactly, so a new key,
 * another default or a reworded message has to be repeated here.
 */
#include "settings/Settings.h"

#include "LogCapture.h"
#include "TempConfigHome.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tz;
using tz::test::LogCapture;
using tz::test::readFile;
using tz::test::TempConfigHome;
using tz::test::writeFile;

namespace {

// The exact text for default settings: keys in alphabetical order, two spaces of indentation and a
// final newline. Only the server address comes from its constant; the other defaults are spelled
// out, so changing one in Settings fails the tests until it is changed here.
const std::string kDefaultFile = std::string("{\n"
                                             "  \"firewallHintSeen\": false,\n"
                                             "  \"hotkey\": \"Ctrl+Shift+F9\",\n"
                                             "  \"iconRefreshVersion\": \"\",\n"
                                             "  \"name\": \"\",\n"
                                             "  \"quality\": \"padrao\",\n"
                                             "  \"serverUrl\": \"") +
                                 kDefaultServerUrl +
                                 "\",\n"
                                 "  \"soundProcess\": \"\",\n"
                                 "  \"source\": null,\n"
                                 "  \"uploadMbps\": 15,\n"
                                 "  \"windowSound\": true\n"
                                 "}\n";

} // namespace

TEST(SettingsFile, DefaultsAreWrittenInKeyOrderWithExactBytes) {
    EXPECT_EQ(settingsToJson(Settings{}), kDefaultFile);

    // Created before the save, because the file is then looked for under this object's data
    // folder.
    TempConfigHome home;
    ASSERT_TRUE(saveSettings(Settings{}));
    EXPECT_EQ(readFile(home.data() / "config.json"), kDefaultFile);
    // The text goes to config.json.tmp first and is then moved over config.json, so a finished
    // save leaves no temporary file.
    EXPECT_FALSE(std::filesystem::exists(home.data() / "config.json.tmp"));
}

TEST(SettingsFile, EveryMemberSurvivesARoundTrip) {
    Settings s;
    s.name = "Zé Ninguém 🎮";
    // The quotes and the backslash in the title need JSON escapes, so this value checks escaping
    // on the way out and back.
    s.source = {SourceKind::Window, "Chrome.exe", "Vídeo \"ao vivo\" \\ aba", 0};
    s.quality = 2;
    s.uploadMbps = 42;
    s.hotkey = "Alt+F12";
    s.serverUrl = "https://salas.example.net";
    s.firewallHintSeen = true;
    s.windowSound = false;
    s.soundProcess = "spotify.exe";
    s.iconRefreshVersion = "0.6.2";

    const std::string text = settingsToJson(s);
    EXPECT_NE(text.find("\"name\": \"Zé Ninguém 🎮\""), std::string::npos) << "raw UTF-8, no \\u escapes";
    EXPECT_EQ(settingsFromJson(text), s);

    // A monitor source is written with its kind and number alone. Process and title must be empty
    // here, or the record read back would differ.
    Settings m;
    m.source = {SourceKind::Monitor, "", "", 3};
    EXPECT_NE(settingsToJson(m).find("\"source\": {\n    \"kind\": \"monitor\",\n    \"monitor\": 3\n  }"),
              std::string::npos);
    EXPECT_EQ(settingsFromJson(settingsToJson(m)), m);

    TempConfigHome home;
    ASSERT_TRUE(saveSettings(s));
    EXPECT_EQ(loadSettings(), s);
}

TEST(SettingsFile, InvalidUtf8IsWrittenAsReplacementCharacter) {
    Settings s;
    // The byte ff never occurs in UTF-8. The literal is split because "\xffcd" would take c and d
    // as further hex digits.
    s.name = "ab\xff" "cd";
    // The byte c3 opens a two-byte sequence that the dot cannot complete, so c3 alone is replaced
    // and the dot stays.
    s.source = {SourceKind::Window, "x\xc3.exe", "t", 0};
    const std::string text = settingsToJson(s);
    EXPECT_NE(text.find("\"name\": \"ab\xEF\xBF\xBD" "cd\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"process\": \"x\xEF\xBF\xBD.exe\""), std::string::npos) << text;
    // Such a name does not survive unchanged: what comes back is the replacement character U+FFFD,
    // not the original byte.
    EXPECT_EQ(settingsFromJson(text).name, "ab\xEF\xBF\xBD" "cd");
}

// The index is clamped to the range 0 to 2 before the preset name is chosen: -3 becomes 0 (leve)
// and 7 becomes 2 (nitido).
TEST(SettingsFile, OutOfRangeQualityIsWrittenAsTheNearestPreset) {
    Settings s;
    s.quality = -3;
    EXPECT_NE(settingsToJson(s).find("\"quality\": \"leve\""), std::string::npos);
    s.quality = 7;
    EXPECT_NE(settingsToJson(s).find("\"quality\": \"nitido\""), std::string::npos);
}

// An empty lambda in the table means that the input is refused and the defaults stand. A bad
// member costs only itself: with a numeric name, soundProcess and iconRefreshVersion are still
// read.
TEST(SettingsFile, EachMemberIsReadOnItsOwn) {
    struct Case {
        const char* json;
        std::function<void(Settings&)> expect; // applied to the defaults
    };
    const std::string earlier1(kEarlierServerUrls[0]);
    const std::string earlier2(kEarlierServerUrls[1]);
    const std::string longName(513, 'n');
    // 512 bytes is the longest text accepted. One byte more drops the value altogether; it is not
    // cut to fit.
    const std::string maxName(512, 'n');
    const std::string earlierSlash = R"({"serverUrl":")" + earlier1 + R"(//"})";
    // In a raw string, \t, \r and \n are JSON escapes, so the parser is what turns them into
    // blanks. Both the outer blanks and the slash before them must go before the address matches
    // an earlier default.
    const std::string earlierBlanks = R"({"serverUrl":" \t)" + earlier2 + R"(/ \r\n"})";
    // Replaces the seven characters of the scheme with capitals. The comparison is case-sensitive,
    // so this address counts as the user's own and is kept as written.
    const std::string earlierUpper = R"({"serverUrl":"HTTP://)" + earlier1.substr(7) + R"("})";
    const std::string nameTooLong = R"({"name":")" + longName + R"(","soundProcess":")" + longName + R"("})";
    const std::string nameAtLimit = R"({"name":")" + maxName + R"("})";
    // The large numbers catch narrowing: 4294967297 is 2^32 + 1 and would become 1 in 32 bits,
    // giving a rate of 2 instead of 100, or a valid monitor 1. Likewise 18446744073709551615 would
    // become -1 if read as signed. Rates outside 2 to 100 are clamped, whereas numbers in
    // floating-point form are ignored, even 20.0. The c_str() pointers need the strings above to
    // outlive the table.
    const Case cases[] = {
        {"[1,2]", [](Settings&) {}},
        {"\"text\"", [](Settings&) {}},
        {"{}", [](Settings&) {}},
        {R"({"uploadMbps":0})", [](Settings& s) { s.uploadMbps = 2; }},
        {R"({"uploadMbps":1})", [](Settings& s) { s.uploadMbps = 2; }},
        {R"({"uploadMbps":-40})", [](Settings& s) { s.uploadMbps = 2; }},
        {R"({"uploadMbps":2})", [](Settings& s) { s.uploadMbps = 2; }},
        {R"({"uploadMbps":100})", [](Settings& s) { s.uploadMbps = 100; }},
        {R"({"uploadMbps":101})", [](Settings& s) { s.uploadMbps = 100; }},
        {R"({"uploadMbps":4294967297})", [](Settings& s) { s.uploadMbps = 100; }},
        {R"({"uploadMbps":18446744073709551615})", [](Settings& s) { s.uploadMbps = 100; }},
        {R"({"uploadMbps":15.5})", [](Settings&) {}},
        {R"({"uploadMbps":20.0})", [](Settings&) {}},
        {R"({"uploadMbps":2e1})", [](Settings&) {}},
        {R"({"uploadMbps":"20"})", [](Settings&) {}},
        {R"({"quality":"leve"})", [](Settings& s) { s.quality = 0; }},
        {R"({"quality":"nitido"})", [](Settings& s) { s.quality = 2; }},
        {R"({"quality":"Padrão"})", [](Settings&) {}},
        {R"({"quality":"NITIDO"})", [](Settings&) {}},
        {R"({"quality":2})", [](Settings&) {}},
        {R"({"hotkey":"  alt + f4 "})", [](Settings& s) { s.hotkey = "Alt+F4"; }},
        {R"({"hotkey":"ctrl + shift + f9"})", [](Settings&) {}},
        {R"({"hotkey":"Ctrl+F25"})", [](Settings&) {}},
        {R"({"hotkey":"Q"})", [](Settings&) {}},
        {R"({"hotkey":false})", [](Settings&) {}},
        {earlierSlash.c_str(), [](Settings&) {}},
        {earlierBlanks.c_str(), [](Settings&) {}},
        {earlierUpper.c_str(), [&](Settings& s) { s.serverUrl = "HTTP://" + earlier1.substr(7); }},
        {R"({"serverUrl":" https://outro.example/ "})", [](Settings& s) { s.serverUrl = " https://outro.example/ "; }},
        {R"({"serverUrl":"não é endereço"})", [](Settings& s) { s.serverUrl = "não é endereço"; }},
        {R"({"serverUrl":""})", [](Settings& s) { s.serverUrl = ""; }},
        {R"({"serverUrl":7})", [](Settings&) {}},
        {nameTooLong.c_str(), [](Settings&) {}},
        {nameAtLimit.c_str(), [&](Settings& s) { s.name = maxName; }},
        {R"({"name":12,"soundProcess":"a.exe","iconRefreshVersion":"0.6.1"})",
         [](Settings& s) { s.soundProcess = "a.exe"; s.iconRefreshVersion = "0.6.1"; }},
        {R"({"firewallHintSeen":true,"windowSound":false})",
         [](Settings& s) { s.firewallHintSeen = true; s.windowSound = false; }},
        {R"({"firewallHintSeen":1,"windowSound":"false"})", [](Settings&) {}},
        {R"({"source":{"kind":"window","process":"game.exe","title":"Jogo"}})",
         [](Settings& s) { s.source = {SourceKind::Window, "game.exe", "Jogo", 0}; }},
        {R"({"source":{"kind":"window","process":"game.exe"}})",
         [](Settings& s) { s.source = {SourceKind::Window, "game.exe", "", 0}; }},
        {R"({"source":{"kind":"window","process":"","title":"Jogo"}})", [](Settings&) {}},
        {R"({"source":{"kind":"Window","process":"game.exe","title":"Jogo"}})", [](Settings&) {}},
        {R"({"source":{"kind":"monitor","monitor":2}})",
         [](Settings& s) { s.source = {SourceKind::Monitor, "", "", 2}; }},
        {R"({"source":{"kind":"monitor","monitor":0}})", [](Settings&) {}},
        {R"({"source":{"kind":"monitor","monitor":-1}})", [](Settings&) {}},
        {R"({"source":{"kind":"monitor","monitor":1.5}})", [](Settings&) {}},
        {R"({"source":{"kind":"monitor","monitor":4294967297}})", [](Settings&) {}},
        {R"({"source":{"kind":"monitor"}})", [](Settings&) {}},
        {R"({"source":"monitor"})", [](Settings&) {}},
        {R"({"source":null,"name":"Ana"})", [](Settings& s) { s.name = "Ana"; }},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters so that the 513-byte names do not flood a failure message.
        SCOPED_TRACE(std::string(c.json).substr(0, 80));
        Settings expected;
        c.expect(expected);
        EXPECT_EQ(settingsFromJson(c.json), expected);
    }
}

TEST(SettingsFile, UnusableValuesAreWrittenBackInTheirCleanForm) {
    // All three values are unusable: the accented preset name, a window without a process, and a
    // hotkey that does not parse.
    Settings s = settingsFromJson(
        R"({"quality":"Padrão","source":{"kind":"window","process":"","title":"x"},"hotkey":"nada"})");
    EXPECT_EQ(settingsToJson(s), kDefaultFile);
    // Monitor numbers start at 1, so 0 leaves no source and is written back as null.
    Settings m = settingsFromJson(R"({"source":{"kind":"monitor","monitor":0}})");
    EXPECT_NE(settingsToJson(m).find("\"source\": null"), std::string::npos);
}

TEST(SettingsFile, EarlierDefaultAddressesBecomeTheCurrentOne) {
    // Goes through the whole list, so an address added to it later is covered without a new case.
    for (std::string_view earlier : kEarlierServerUrls) {
        for (const std::string& form : {std::string(earlier), std::string(earlier) + "/", " " + std::string(earlier) + "/\t"}) {
            SCOPED_TRACE(form);
            // Built as a JSON object so that dump() escapes the tab in the third form.
            nlohmann::json j = {{"serverUrl", form}};
            EXPECT_EQ(settingsFromJson(j.dump()).serverUrl, kDefaultServerUrl);
        }
    }
}

// GoogleTest builds a new fixture for each test, so files and log lines do not carry over from one
// test to the next.
class SettingsLoad : public ::testing::Test {
protected:
    std::filesystem::path config() const { return home.data() / "config.json"; }
    TempConfigHome home;
    LogCapture log;
};

// A missing file is a normal state, not a failure, so nothing may be logged.
TEST_F(SettingsLoad, AbsentFileGivesDefaultsSilently) {
    EXPECT_EQ(loadSettings(), Settings{});
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(std::filesystem::is_directory(home.data())) << "the data folder is created";
}

TEST_F(SettingsLoad, SizeLimitIs65536Bytes) {
    const std::string body = R"({"name":"Ana"})";
    // Trailing spaces are valid JSON whitespace, so the padding changes the size but not the
    // content. The second file differs by one space, which leaves its size as the only reason for
    // refusal.
    writeFile(config(), body + std::string(65'536 - body.size(), ' '));
    ASSERT_EQ(std::filesystem::file_size(config()), 65'536u);
    EXPECT_EQ(loadSettings().name, "Ana");
    EXPECT_TRUE(log.lines().empty());

    writeFile(config(), body + std::string(65'537 - body.size(), ' '));
    EXPECT_EQ(loadSettings(), Settings{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"config.json ignorado (tamanho inválido)"});
}

TEST_F(SettingsLoad, BrokenFilesGiveDefaultsWithTheirMessage) {
    struct Case {
        std::string content;
        const char* message; // nullptr: none
    };
    // Text that does not parse, invalid UTF-8 included, is logged. An array or null is valid JSON
    // without members, so it gives the defaults without a message.
    const Case cases[] = {
        {"", "config.json inválido; usando os valores padrão"},
        {"{\"name\": \"Ana\"", "config.json inválido; usando os valores padrão"},
        {"{\"name\": \"A\xff\"}", "config.json inválido; usando os valores padrão"},
        {"[\"name\", \"Ana\"]", nullptr},
        {"null", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // The log is compared as a whole, so lines from the previous case must go first.
        log.clear();
        writeFile(config(), c.content);
        EXPECT_EQ(loadSettings(), Settings{});
        if (c.message)
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.message});
        else
            EXPECT_TRUE(log.lines().empty());
    }

    // A folder in place of the file has no readable size.
    std::filesystem::remove(config());
    // The file of the last case had to be removed first, since a folder cannot be created over it.
    std::filesystem::create_directories(config() / "x");
    log.clear();
    EXPECT_EQ(loadSettings(), Settings{});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"config.json ignorado (tamanho inválido)"});
}

TEST_F(SettingsLoad, WithoutADataFolderNothingIsReadOrWritten) {
    // The roaming folder is a file, so the data folder cannot be created under it.
    writeFile(home.root() / "roaming-file", "x");
    // No folder can be created below a regular file. Loading then falls back to the defaults and
    // saving reports false, both without a log line.
    setenv("XDG_CONFIG_HOME", (home.root() / "roaming-file").c_str(), 1);
    EXPECT_EQ(loadSettings(), Settings{});
    EXPECT_FALSE(saveSettings(Settings{}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsLoad, FailedWriteLeavesConfigUntouched) {
    const std::string before = "{\"name\": \"antes\"}\n";
    writeFile(config(), before);
    // A folder where the temporary file should go makes the write fail.
    std::filesystem::create_directories(home.data() / "config.json.tmp" / "busy");
    Settings s;
    s.name = "depois";
    EXPECT_FALSE(saveSettings(s));
    // The failure comes while the temporary file is being written, before config.json is touched,
    // so the old bytes must be intact.
    EXPECT_EQ(readFile(config()), before);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"Falha ao gravar " + (home.data() / "config.json.tmp").string()});
    EXPECT_EQ(loadSettings().name, "antes");
}

TEST_F(SettingsLoad, FailedReplaceLeavesConfigUntouchedAndLogsTheErrorCode) {
    // config.json is a non-empty folder: the temporary file is written, but moving
    // it over config.json fails (EISDIR).
    std::filesystem::create_directories(config());
    // The file inside keeps the folder from being empty, and its content shows afterwards that the
    // failed move removed nothing.
    writeFile(config() / "keep", "kept");
    EXPECT_FALSE(saveSettings(Settings{}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Falha ao substituir config.json (erro " +
                                                    std::to_string(EISDIR) + ")"});
    EXPECT_EQ(readFile(config() / "keep"), "kept");

    // Once the way is clear, the next save writes the whole record.
    std::filesystem::remove_all(config());
    // Drops the line about the failed move, so the last check sees only what the second save logs.
    log.clear();
    EXPECT_TRUE(saveSettings(Settings{}));
    EXPECT_EQ(readFile(config()), kDefaultFile);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsLoad, SaveReplacesAnExistingFile) {
    // At 70,000 bytes the old file is over the reading limit, so saving must not depend on loading
    // it. Any old bytes left after the shorter new text would make it invalid JSON.
    writeFile(config(), std::string(70'000, 'x'));
    Settings s;
    s.name = "novo";
    ASSERT_TRUE(saveSettings(s));
    EXPECT_EQ(loadSettings(), s);
}

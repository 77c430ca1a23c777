/*
 * Checks the text helpers that bring server addresses, room codes, links and keys into a fixed
 * form or refuse them. The first tests settle what counts as a valid address and a valid code; the
 * tests for finding and building links rest on those rules. Refused input gives an empty optional
 * or false. No test shares state with another, so their order does not matter.
 */
#include "net/RoomLinks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tz {
namespace {

using Opt = std::optional<std::string>;

struct Case {
    const char* input;
    Opt expected;
};

TEST(RoomLinks, NormalizeServerUrl) {
    const Case cases[] = {
        {"http://example.com", "http://example.com"},
        {"  https://example.com/// \r\n", "https://example.com"},
        {"\thttp://127.0.0.1:8787/", "http://127.0.0.1:8787"},
        {"https://a.b/path/", "https://a.b/path"},
        {"http://", std::nullopt},
        {"https://", std::nullopt},
        {"http:///", std::nullopt},
        {"https:///", std::nullopt},
        {"http://x", "http://x"},
        {"https://x", "https://x"},
        {"HTTP://example.com", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeServerUrl(c.input), c.expected) << c.input;
}

// A code has six characters and comes back in upper case. I, L, O, 0 and 1 are refused, and blanks
// are not trimmed. The É row takes six bytes in UTF-8, so a length check in bytes alone would let
// it through.
TEST(RoomLinks, NormalizeRoomCode) {
    const Case cases[] = {
        {"ABCDEF", "ABCDEF"},
        {"abc234", "ABC234"},
        {"zz9988", "ZZ9988"},
        {"ABCDE", std::nullopt},
        {"ABCDEFG", std::nullopt},
        {"ABCDEI", std::nullopt},
        {"ABCDEL", std::nullopt},
        {"ABCDEO", std::nullopt},
        {"ABCDE0", std::nullopt},
        {"ABCDE1", std::nullopt},
        {" ABCDE", std::nullopt},
        {"ABCDÉ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeRoomCode(c.input), c.expected) << c.input;
}

// The text is either a bare code, with blanks around it trimmed, or holds a # followed at once by
// the code. After # the code must run up to the end or an &, so #ABCDEFG is not cut down to
// ABCDEF.
TEST(RoomLinks, RoomCodeFromText) {
    const Case cases[] = {
        {"abcdef", "ABCDEF"},
        {"  abcdef \r\n", "ABCDEF"},
        {"http://host:8787/#xyz234&self=abc&key=k", "XYZ234"},
        {"https://host/#XYZ234", "XYZ234"},
        {"#ABC234&", "ABC234"},
        {"text # ABC234", std::nullopt},
        {"ABCDE", std::nullopt},
        {"ABCDEI", std::nullopt},
        {"http://host/#ABCDEI&x", std::nullopt},
        {"http://host/#ABCDEFG", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(roomCodeFromText(c.input), c.expected) << c.input;
}

TEST(RoomLinks, FindRoomLink) {
    auto m = findRoomLink("http://Host:8787/", "veja HTTP://host:8787/#abc234 agora");
    ASSERT_TRUE(m);
    // The position is where the link starts, not the code: "veja " takes five characters.
    EXPECT_EQ(m->position, 5u);
    EXPECT_EQ(m->code, "ABC234");

    // A failing occurrence is skipped and the search goes on.
    m = findRoomLink("http://h", "http://h/#ABCDEFG http://h/#ABCDEI http://h/#ABCDEF.");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code, "ABCDEF");
    // The first link has 17 characters and the second 16, each followed by a space: 17 + 1 + 16 +
    // 1 = 35.
    EXPECT_EQ(m->position, 35u);

    EXPECT_TRUE(findRoomLink("http://h", "http://h/#ABCDEF&x=1"));
    EXPECT_TRUE(findRoomLink("http://h", "http://h/#ABCDEF"));
    EXPECT_FALSE(findRoomLink("http://h", "http://h/#ABCDE"));
    // A seventh letter or digit spoils the code, whereas the full stop, the & and the end of the
    // text above do end it.
    EXPECT_FALSE(findRoomLink("http://h", "http://h/#ABCDEF9"));
    EXPECT_FALSE(findRoomLink("http://h", "http://other/#ABCDEF"));
    EXPECT_FALSE(findRoomLink("h", "h/#ABCDEF"));
}

TEST(RoomLinks, PickRoomLinkTakesTheEarlierMatch) {
    const std::string server = "https://server.example";
    const std::string site = "https://site.example";
    EXPECT_EQ(pickRoomLink(server, site, "https://site.example/#SYTE23 https://server.example/#SERV23"),
              "SYTE23");
    EXPECT_EQ(pickRoomLink(server, site, "https://server.example/#SERV23 https://site.example/#SYTE23"),
              "SERV23");
    EXPECT_EQ(pickRoomLink(server, "", "https://site.example/#SYTE23 https://server.example/#SERV23"),
              "SERV23");
    EXPECT_EQ(pickRoomLink(server, site, "only https://site.example/#SYTE23"), "SYTE23");
    // Same base for both: the server's match wins the tie.
    EXPECT_EQ(pickRoomLink(server, server, "https://server.example/#SERV23"), "SERV23");
    // An unusable server address gives no result even though the site link matches; an empty site
    // address, as above, is merely left out.
    EXPECT_EQ(pickRoomLink("bad", site, "https://site.example/#SYTE23"), std::nullopt);
    EXPECT_EQ(pickRoomLink(server, site, "nothing here"), std::nullopt);
}

TEST(RoomLinks, DerivedLinks) {
    EXPECT_EQ(roomLink("https://s.example/ ", "abc234"), "https://s.example/#ABC234");
    EXPECT_EQ(roomLink("https://s.example", "abc"), std::nullopt);
    EXPECT_EQ(roomLink("s.example", "ABC234"), std::nullopt);
    EXPECT_EQ(adminUrl("http://127.0.0.1:8787/"), "http://127.0.0.1:8787/admin");
    EXPECT_EQ(adminUrl("nope"), std::nullopt);

    // https turns into wss and http into ws, a base path is kept, and an empty token leaves out
    // the whole parameter.
    EXPECT_EQ(signalingUrl("https://s.example/base/", "abc234", "tok-1"),
              "wss://s.example/base/ws?code=ABC234&token=tok-1");
    EXPECT_EQ(signalingUrl("http://127.0.0.1:8787", "ABC234", ""),
              "ws://127.0.0.1:8787/ws?code=ABC234");
    EXPECT_EQ(signalingUrl("http://127.0.0.1:8787", "ABC23", ""), std::nullopt);
    EXPECT_EQ(signalingUrl("ws://127.0.0.1", "ABC234", ""), std::nullopt);
}

TEST(RoomLinks, RoomKeys) {
    const std::string key(43, 'a');
    EXPECT_TRUE(isValidRoomKey(key));
    EXPECT_TRUE(isValidRoomKey("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijk-_0123"));
    EXPECT_FALSE(isValidRoomKey(std::string(42, 'a')));
    EXPECT_FALSE(isValidRoomKey(std::string(44, 'a')));
    // Both strings have the accepted length of 43, so the last character alone causes the refusal:
    // = and + are outside the set, - and _ are in it.
    EXPECT_FALSE(isValidRoomKey(std::string(42, 'a') + "="));
    EXPECT_FALSE(isValidRoomKey(std::string(42, 'a') + "+"));
    EXPECT_EQ(roomKeyHeader(""), "");
    EXPECT_EQ(roomKeyHeader(key), "X-Room-Key: " + key + "\r\n");
}

} // namespace
} // namespace tz

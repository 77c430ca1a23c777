/*
 * Checks that JSON is written compactly with sorted keys, and that reading tolerates bad input by
 * returning empty values.
 */
#include "net/Json.h"

#include <gtest/gtest.h>

namespace tz {
namespace {

TEST(Json, CompactSortedAndInvalidUtf8Replaced) {
    nlohmann::json j;
    j["t"] = "hello";
    // The lone FF byte is not valid UTF-8 and becomes EF BF BD; the valid C3 A3 stays.
    j["name"] = std::string("Jo\xC3\xA3o \xFF!");
    j["v"] = 2;
    j["a"] = nlohmann::json::object();
    EXPECT_EQ(compactJson(j), "{\"a\":{},\"name\":\"Jo\xC3\xA3o \xEF\xBF\xBD!\",\"t\":\"hello\",\"v\":2}");
    EXPECT_EQ(compactJson(nlohmann::json::object()), "{}");
}

TEST(Json, ParseAnythingElseAsEmptyObject) {
    EXPECT_TRUE(parseJsonObject("[1,2]").empty());
    EXPECT_TRUE(parseJsonObject("not json").empty());
    EXPECT_TRUE(parseJsonObject("\"x\"").empty());
    EXPECT_TRUE(parseJsonObject("").empty());
    // Types are not converted: the number 1 reads as "", and the string "true" is not true.
    auto o = parseJsonObject(R"({"s":"x","n":1,"b":true,"f":"true"})");
    EXPECT_EQ(jsonString(o, "s"), "x");
    EXPECT_EQ(jsonString(o, "n"), "");
    EXPECT_EQ(jsonString(o, "missing"), "");
    EXPECT_TRUE(jsonTrue(o, "b"));
    EXPECT_FALSE(jsonTrue(o, "f"));
    EXPECT_FALSE(jsonTrue(o, "missing"));
}

} // namespace
} // namespace tz

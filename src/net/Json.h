#pragma once
// JSON as the room service expects it: compact, keys in alphabetical order (nlohmann's
// default object keeps its keys sorted), and text that is not valid UTF-8 written with
// U+FFFD in place of the bad bytes instead of failing.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tz {

std::string compactJson(const nlohmann::json& value);

// Parses a message or response body; anything that is not a JSON object (including
// text that does not parse) reads as an empty object.
nlohmann::json parseJsonObject(std::string_view text);

// A string field: missing or not a string reads as empty.
std::string jsonString(const nlohmann::json& object, const char* key);

// A boolean field: true only for the JSON value true.
bool jsonTrue(const nlohmann::json& object, const char* key);

} // namespace tz

/*
 * Wraps nlohmann::json so that malformed text and missing or mistyped fields become defaults
 * instead of exceptions.
 */
#include "net/Json.h"

namespace tz {

std::string compactJson(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json parseJsonObject(std::string_view text) {
    // With exceptions turned off, a parse failure yields a discarded value, which is_object()
    // rejects just as it rejects an array or a number.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return nlohmann::json::object();
    return parsed;
}

std::string jsonString(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool jsonTrue(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

} // namespace tz

/*
 * Calls the room service over HTTP and turns its JSON answers into rooms, keys and ICE servers.
 * runRoomSetup drives the sequence: it creates a room, or takes the given code and unlocks it when
 * there is a password, and then asks for the ICE servers with the resulting code and key. Each
 * request is described by a constant Endpoint that callService interprets, so URL checks and
 * status handling sit in one place. Failures travel as an empty optional plus a user-facing text
 * in the error reference, with a separate flag when a password is the problem.
 */
#include "net/RoomApi.h"

#include "base/Log.h"
#include "base/LogText.h"
#include "base/Product.h"
#include "net/Json.h"
#include "net/RoomLinks.h"

#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>

namespace tz {
namespace {

constexpr const char* kRoomNotFound = "sala não encontrada (código errado ou sala já encerrada)";

// Reads a number leniently: a missing or non-numeric field gives 0, a fraction is cut toward zero
// (12.9 reads as 12) and a value outside the int64_t range is clamped to the nearest limit.
int64_t readInt64(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    // is_number_integer() is also true for unsigned values, so this test has to come first;
    // otherwise a value above the int64_t maximum would skip the clamp.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                  : int64_t(v);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        // NaN and infinities have no integer value, and converting them would be undefined
        // behaviour.
        if (!std::isfinite(d)) return 0;
        // As a double this bound is exactly 2^63, one more than the largest int64_t, so equality
        // must clamp as well: converting 2^63 itself would be undefined.
        if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return int64_t(d);
    }
    return 0;
}

// A TURN URL may carry "user:password@"; the log gets the URL without it.
std::string withoutUserInfo(const std::string& url) {
    // The last "@" is used, so a password that contains "@" is hidden whole.
    // "turn:ana:x@y@host:3478" becomes "turn:***@host:3478". In "stun:host:3478" there is no "@"
    // and the URL comes back unchanged.
    size_t at = url.rfind('@');
    size_t colon = url.find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

void addIceEntry(std::vector<rtc::IceServer>& out, const std::string& url, const std::string& username,
                 const std::string& credential) {
    // The IceServer constructor throws on a URL it can't parse. Catching here, per URL, drops that
    // one entry and keeps the rest of the list usable.
    try {
        rtc::IceServer server(url);
        if (server.type == rtc::IceServer::Type::Turn &&
            server.relayType != rtc::IceServer::RelayType::TurnUdp)
            return; // only TURN over UDP is used
        // With an empty username the server keeps whatever the constructor took from the URL;
        // otherwise the separate fields replace it.
        if (!username.empty()) {
            server.username = username;
            server.password = credential;
        }
        out.push_back(std::move(server));
    } catch (const std::exception& e) {
        logFormat("ICE: servidor ignorado ({}): {}", clipForLog(withoutUserInfo(url)), clipForLog(e.what()));
    }
}

// Flattens the list: an element's "urls" may be one string or an array, and each accepted URL
// becomes a server of its own with the element's username and credential. An element with two URLs
// therefore gives two servers. Malformed elements are skipped, so the result can be empty without
// being an error.
std::vector<rtc::IceServer> readIceServers(const nlohmann::json& list) {
    std::vector<rtc::IceServer> out;
    for (const auto& element : list) {
        if (!element.is_object()) continue;
        const std::string username = jsonString(element, "username");
        const std::string credential = jsonString(element, "credential");
        auto urls = element.find("urls");
        if (urls == element.end()) continue;
        if (urls->is_string()) {
            addIceEntry(out, urls->get<std::string>(), username, credential);
        } else if (urls->is_array()) {
            for (const auto& u : *urls)
                if (u.is_string()) addIceEntry(out, u.get<std::string>(), username, credential);
        }
    }
    return out;
}

} // namespace

// callService comes here only after the endpoint's own table had no text for the status. That is
// why 429 can speak of the room limit here, while unlocking has its own 429 text about wrong
// passwords.
std::string httpStatusText(const HttpResponse& response) {
    const uint32_t status = response.status;
    if (status == 429) return "limite de 10 salas por hora atingido; espere um pouco";
    if (status >= 500)
        return fmt::format("o servidor está com problemas (HTTP {}); tente de novo em alguns minutos", status);
    if (status == 404) return fmt::format("esse endereço não é de um servidor do {} (HTTP 404)", kProductName);
    if (status == 400) {
        // The service's own explanation is shown, clipped. A body that isn't JSON or has no
        // "error" string falls through to the generic text below.
        std::string message = jsonString(parseJsonObject(response.body), "error");
        if (!message.empty()) return clipForLog(message);
    }
    return fmt::format("o servidor respondeu HTTP {}", status);
}

namespace {

// A status that an endpoint answers with a text of its own.
struct StatusFailure {
    uint32_t status;
    const char* text;
    bool passwordFlag; // sets the endpoint's password flag (wrong password, or the key is missing)
};

// One row per request. success is the single status taken as good, so a 200 from an endpoint that
// expects 201 is a failure. path starts with "/" because it is appended to a normalized base,
// which has no trailing slash.
struct Endpoint {
    const char* method;
    const char* path;
    uint32_t success;
    const char* invalidServerText;
    // A view only: the tables it points to must live as long as the endpoint, which the
    // namespace-scope constants below do.
    std::span<const StatusFailure> failures;
};

// The flag reaches runRoomSetup as needsPassword. It stays false for 404, since no password helps
// with a room that isn't there.
constexpr StatusFailure kUnlockFailures[] = {
    {401, "senha errada", true},
    {429, "muitas senhas erradas; tente de novo daqui a 15 minutos", true},
    {404, kRoomNotFound, false},
};
constexpr StatusFailure kIceFailures[] = {
    {401, "esta sala tem senha", true},
    {404, kRoomNotFound, false},
};

constexpr Endpoint kCreateRoom{"POST", "/api/rooms", 201,
                               "endereço do servidor inválido (use http:// ou https://)", {}};
constexpr Endpoint kUnlockRoom{"POST", "/api/rooms/unlock", 200, "endereço do servidor inválido", kUnlockFailures};
// The path stops right after "code=", and the caller's pathSuffix supplies the value.
constexpr Endpoint kIceServers{"GET", "/api/ice?code=", 200, "endereço do servidor inválido", kIceFailures};

// Every call to the service: the server URL normalized, the request, and the status
// read. Returns the response only for the endpoint's success status; otherwise the
// error is the URL's, the transport's, the endpoint's own text for the status, or
// httpStatusText.
std::optional<HttpResponse> callService(const Endpoint& endpoint, std::string_view serverUrl,
                                        std::string_view pathSuffix, std::string_view body,
                                        std::string_view headers, std::string& error, bool& passwordFlag) {
    // Cleared before anything can fail, so a bad URL or a transport error can't leave an earlier
    // call's flag standing.
    passwordFlag = false;
    auto base = normalizeServerUrl(serverUrl);
    if (!base) {
        error = endpoint.invalidServerText;
        return std::nullopt;
    }
    auto response = httpRequest(endpoint.method, *base + endpoint.path + std::string(pathSuffix), body, error,
                                headers);
    // httpRequest has already written the error text.
    if (!response) return std::nullopt;
    if (response->status == endpoint.success) return response;
    for (const StatusFailure& failure : endpoint.failures) {
        if (failure.status != response->status) continue;
        error = failure.text;
        passwordFlag = failure.passwordFlag;
        return std::nullopt;
    }
    error = httpStatusText(*response);
    return std::nullopt;
}

} // namespace

// Creates a room and accepts it only if the answer is complete: a valid code, a non-empty owner
// token and, for a locked room, a well-formed key. A missing expiresAt is tolerated and stays 0.
std::optional<RoomInfo> createRoom(std::string_view serverUrl, std::string_view password,
                                   std::string& error) {
    nlohmann::json body = nlohmann::json::object();
    if (!password.empty()) body["password"] = std::string(password);
    bool unused = false;
    auto response = callService(kCreateRoom, serverUrl, {}, compactJson(body), {}, error, unused);
    if (!response) return std::nullopt;
    const nlohmann::json answer = parseJsonObject(response->body);
    const std::string incompatible =
        fmt::format("o servidor não é compatível com esta versão do {}", kProductName);
    RoomInfo room;
    auto code = normalizeRoomCode(jsonString(answer, "code"));
    room.ownerToken = jsonString(answer, "ownerToken");
    room.expiresAt = readInt64(answer, "expiresAt");
    // A success status with a body that isn't a JSON object also ends here, because it parses as
    // an empty object and both fields read as empty.
    if (!code || room.ownerToken.empty()) {
        error = incompatible;
        return std::nullopt;
    }
    room.code = *code;
    if (jsonTrue(answer, "locked")) {
        room.locked = true;
        room.key = jsonString(answer, "key");
        // The key must be usable now, since fetchIceServers sends it as a header right after
        // creation.
        if (!isValidRoomKey(room.key)) {
            error = incompatible;
            return std::nullopt;
        }
    }
    // A server that ignores the password field answers without "locked". Returning that room would
    // present it as password-protected when it is open to anyone with the code.
    if (!password.empty() && !room.locked) {
        error = "o servidor não aceita senha de sala; atualize o servidor ou crie a sala sem senha";
        return std::nullopt;
    }
    return room;
}

// There are three outcomes: a key, an empty string when the answer has no "key" (a success, not a
// failure), and nothing with error set.
std::optional<std::string> unlockRoom(std::string_view serverUrl, std::string_view code,
                                      std::string_view password, std::string& error,
                                      bool& passwordProblem) {
    nlohmann::json body;
    body["code"] = std::string(code);
    body["password"] = std::string(password);
    auto response = callService(kUnlockRoom, serverUrl, {}, compactJson(body), {}, error, passwordProblem);
    if (!response) return std::nullopt;
    const nlohmann::json answer = parseJsonObject(response->body);
    auto key = answer.find("key");
    if (key == answer.end()) return std::string();
    // A "key" that is present but malformed is an error, even an empty string, because
    // isValidRoomKey wants 43 characters. passwordProblem stays false in that case.
    if (key->is_string() && isValidRoomKey(key->get<std::string>())) return key->get<std::string>();
    error = "resposta inválida do servidor (senha)";
    return std::nullopt;
}

std::optional<std::vector<rtc::IceServer>> fetchIceServers(std::string_view serverUrl,
                                                           std::string_view code,
                                                           std::string_view key,
                                                           std::string& error,
                                                           bool& needsPassword) {
    // The code goes into the query as it is: a normalized code needs no escaping.
    auto response = callService(kIceServers, serverUrl, code, "", roomKeyHeader(key), error, needsPassword);
    if (!response) return std::nullopt;
    const nlohmann::json answer = parseJsonObject(response->body);
    auto list = answer.find("iceServers");
    // An empty array passes and gives an empty server list; only a missing or non-array field is
    // refused.
    if (list == answer.end() || !list->is_array()) {
        error = "resposta inválida do servidor (ICE)";
        return std::nullopt;
    }
    return readIceServers(*list);
}

// Runs the whole setup in order, since the ICE request needs the code and key from the step
// before. A failed first step leaves room empty and skips the ICE request, keeping its error text.
RoomSetupResult runRoomSetup(std::string_view serverUrl, std::string_view joinCode,
                             std::string_view password) {
    RoomSetupResult result;
    if (!joinCode.empty()) {
        RoomInfo room;
        room.code = std::string(joinCode);
        bool passwordProblem = false;
        if (!password.empty()) {
            auto key = unlockRoom(serverUrl, room.code, password, result.error, passwordProblem);
            if (key) {
                room.key = *key;
                // An empty key means the service named none for this room, so it counts as
                // unlocked and the ICE request goes out without a key header.
                room.locked = !key->empty();
                result.room = room;
            } else {
                result.needsPassword = passwordProblem;
            }
        } else {
            // No request has checked the code yet. A wrong code or a room that wants a password
            // shows up as 404 or 401 in the ICE request below.
            result.room = room;
        }
    } else {
        result.room = createRoom(serverUrl, password, result.error);
    }

    if (result.room) {
        bool needsPassword = false;
        auto servers = fetchIceServers(serverUrl, result.room->code, result.room->key, result.error,
                                       needsPassword);
        if (servers) {
            result.iceServers = std::move(*servers);
        } else {
            // Without ICE servers the setup has failed, and callers recognize failure by the
            // absent room, so a room that was just created is dropped from the result too.
            result.room.reset();
            result.needsPassword = needsPassword;
        }
    }
    // Set on failure as well: it says that the setup has finished, not that it worked.
    result.ready = true;
    return result;
}

void runRoomSetup(std::string_view serverUrl, std::string_view joinCode, std::string_view password,
                  std::mutex& lock, RoomSetupResult& slot) {
    // The blocking requests finish before the lock is taken, so a thread reading the slot waits
    // only for the move. lock and slot are references and must outlive this call.
    RoomSetupResult result = runRoomSetup(serverUrl, joinCode, password);
    std::lock_guard guard(lock);
    slot = std::move(result);
}

} // namespace tz

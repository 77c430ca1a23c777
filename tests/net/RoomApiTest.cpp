/*
 * Checks the room API, the room setup built on it and the update check against a local HTTP server
 * with prepared replies. Most tests are tables: each row starts a new server, makes one call and
 * compares the result, the error text and often the requests the server recorded. Setup chains the
 * separate calls, first creating or unlocking a room and then fetching its ICE servers, so its
 * table also fixes the order of requests and where a failure ends the chain.
 */
#include "net/RoomApi.h"
#include "net/UpdateCheck.h"

#include "LogCapture.h"
#include "support/TestServers.h"

#include <gtest/gtest.h>

#include <map>

namespace tz {
namespace {

using test::CannedReply;
using test::HttpTestServer;
using test::RecordedRequest;

// Passes as a room key, including the characters - and _, where the tests expect "short" and "bad"
// to be refused.
const std::string kKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
const std::string kIncompatible = "o servidor não é compatível com esta versão do Tavik Zeraro";
const std::string kRoomNotFound = "sala não encontrada (código errado ou sala já encerrada)";

// Answers by "METHOD /path" (query string left out); anything else is a 404.
class RoomService {
public:
    // Holds the replies and the server that gives them. The handler captures this, so the object
    // must stay in place for as long as the server runs. A route that a test leaves out answers
    // 404, so an unexpected call shows up as an error.
    explicit RoomService(std::map<std::string, CannedReply> routes)
        : routes_(std::move(routes)), server_([this](const RecordedRequest& r) {
              // For "/api/ice?code=ABC234" this gives "/api/ice"; without a query, find returns
              // npos and substr takes the whole target.
              std::string path = r.target.substr(0, r.target.find('?'));
              auto it = routes_.find(r.method + " " + path);
              return it == routes_.end() ? CannedReply{404, "{}"} : it->second;
          }) {}
    std::string url() const { return server_.url(); }
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

private:
    // Declared before server_, so the routes exist before the first request can arrive and outlive
    // the server on destruction.
    std::map<std::string, CannedReply> routes_;
    HttpTestServer server_;
};

// The long error at the end is 300 letters, a line break and 13 more characters, 314 bytes in all.
// The result keeps the first 200, adds an ellipsis and states the full size, so the line break
// never gets through.
TEST(RoomApi, HttpStatusText) {
    struct Case {
        uint32_t status;
        const char* body;
        const char* text;
    };
    // The status decides first: 429, 5xx and 404 have fixed texts, and the 503 row shows that the
    // body's error is then ignored. For other statuses a non-empty string in "error" is used as it
    // stands; an empty one, a number or a body that isn't JSON falls back to the status number.
    const Case cases[] = {
        {429, "", "limite de 10 salas por hora atingido; espere um pouco"},
        {500, "", "o servidor está com problemas (HTTP 500); tente de novo em alguns minutos"},
        {503, "{\"error\":\"x\"}", "o servidor está com problemas (HTTP 503); tente de novo em alguns minutos"},
        {404, "", "esse endereço não é de um servidor do Tavik Zeraro (HTTP 404)"},
        {400, "{\"error\":\"nome inválido\"}", "nome inválido"},
        {400, "{\"error\":\"\"}", "o servidor respondeu HTTP 400"},
        {400, "{\"error\":7}", "o servidor respondeu HTTP 400"},
        {400, "oops", "o servidor respondeu HTTP 400"},
        {200, "", "o servidor respondeu HTTP 200"},
        {403, "", "o servidor respondeu HTTP 403"},
    };
    for (const auto& c : cases) EXPECT_EQ(httpStatusText({c.status, c.body}), c.text) << c.status;

    // A service's error text reaches the window and the log short and on one line.
    EXPECT_EQ(httpStatusText({400, "{\"error\":\"" + std::string(300, 'e') + "\\nlinha forjada\"}"}),
              std::string(200, 'e') + "\xE2\x80\xA6 (314 bytes)");
}

TEST(RoomApi, CreateRoomOutcomes) {
    struct Case {
        const char* name;
        CannedReply reply;
        const char* password;
        // Empty when the call must fail; otherwise the fields are compared one by one.
        std::optional<RoomInfo> room;
        std::string error;
    };
    // The code is in lower case and must come back as ABC234. The expiry doesn't fit in 32 bits,
    // so a narrower type on the way would show.
    const std::string good = R"({"code":"abc234","ownerToken":"tok","expiresAt":1700000000123})";
    // Only 201 counts as success. A missing or unusable expiry is tolerated, 17.9 becoming 17 and
    // "x" becoming 0, but a bad code, an empty owner token or a malformed key of a locked room is
    // not. "locked" must be a real boolean: as the string "true" it means unlocked, and the key
    // beside it is dropped. When a password was given but the reply doesn't say locked, creation
    // fails, so the user never gets an open room by mistake.
    const Case cases[] = {
        {"created", {201, good}, "", RoomInfo{"ABC234", "tok", 1700000000123, "", false}, ""},
        {"float expiry", {201, R"({"code":"ABC234","ownerToken":"t","expiresAt":17.9})"}, "",
         RoomInfo{"ABC234", "t", 17, "", false}, ""},
        {"no expiry", {201, R"({"code":"ABC234","ownerToken":"t","expiresAt":"x"})"}, "",
         RoomInfo{"ABC234", "t", 0, "", false}, ""},
        {"locked", {201, R"({"code":"ABC234","ownerToken":"t","locked":true,"key":")" + kKey + "\"}"},
         "senha1", RoomInfo{"ABC234", "t", 0, kKey, true}, ""},
        {"200 is not success", {200, good}, "", std::nullopt, "o servidor respondeu HTTP 200"},
        {"rate limited", {429, "{}"}, "", std::nullopt,
         "limite de 10 salas por hora atingido; espere um pouco"},
        {"bad code", {201, R"({"code":"ABC2I4","ownerToken":"t"})"}, "", std::nullopt, kIncompatible},
        {"no token", {201, R"({"code":"ABC234","ownerToken":""})"}, "", std::nullopt, kIncompatible},
        {"locked, bad key", {201, R"({"code":"ABC234","ownerToken":"t","locked":true,"key":"short"})"},
         "senha1", std::nullopt, kIncompatible},
        {"locked as a string", {201, R"({"code":"ABC234","ownerToken":"t","locked":"true","key":"x"})"}, "",
         RoomInfo{"ABC234", "t", 0, "", false}, ""},
        {"password ignored", {201, good}, "senha1", std::nullopt,
         "o servidor não aceita senha de sala; atualize o servidor ou crie a sala sem senha"},
        {"not json", {201, "<html>"}, "", std::nullopt, kIncompatible},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomService service({{"POST /api/rooms", c.reply}});
        std::string error;
        // The extra slash must not reach the path: "//api/rooms" would miss the route and turn
        // each row into a 404.
        auto room = createRoom(service.url() + "/", c.password, error);
        EXPECT_EQ(error, c.error);
        // Stops the test on a mismatch, because the comparisons below dereference both optionals.
        ASSERT_EQ(room.has_value(), c.room.has_value());
        if (room) {
            EXPECT_EQ(room->code, c.room->code);
            EXPECT_EQ(room->ownerToken, c.room->ownerToken);
            EXPECT_EQ(room->expiresAt, c.room->expiresAt);
            EXPECT_EQ(room->key, c.room->key);
            EXPECT_EQ(room->locked, c.room->locked);
        }
    }
}

// Looks at what is sent, so the reply is a plain 500 and the returned rooms are ignored.
TEST(RoomApi, CreateRoomRequestBody) {
    RoomService service({{"POST /api/rooms", {500, ""}}});
    std::string error;
    createRoom(service.url(), "", error);
    // The FF byte is not valid UTF-8; it must be replaced in the body and not make the
    // serialization throw.
    createRoom(service.url(), "p\xFFss", error);
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, "{}");
    EXPECT_EQ(reqs[1].body, "{\"password\":\"p\xEF\xBF\xBDss\"}");
    EXPECT_EQ(reqs[1].header("content-type"), "application/json");
    EXPECT_EQ(error, "o servidor está com problemas (HTTP 500); tente de novo em alguns minutos");

    error.clear();
    // A foreign scheme is refused before a request is made, with a text that names the accepted
    // ones.
    EXPECT_FALSE(createRoom("ftp://x", "", error));
    EXPECT_EQ(error, "endereço do servidor inválido (use http:// ou https://)");
}

TEST(RoomApi, UnlockOutcomes) {
    struct Case {
        CannedReply reply;
        // An empty string and no value differ: "" means the service answered without a key, while
        // nullopt means the unlock failed.
        std::optional<std::string> key;
        std::string error;
        bool passwordProblem;
    };
    // A missing key is a success, but a key that is present and malformed, or null, is an invalid
    // reply. Here 429 speaks of wrong passwords and not of the room limit as it does on creation,
    // and together with 401 it is what sets passwordProblem.
    const Case cases[] = {
        {{200, "{}"}, "", "", false},
        {{200, "{\"key\":\"" + kKey + "\"}"}, kKey, "", false},
        {{200, "{\"key\":\"bad\"}"}, std::nullopt, "resposta inválida do servidor (senha)", false},
        {{200, "{\"key\":null}"}, std::nullopt, "resposta inválida do servidor (senha)", false},
        {{401, "{}"}, std::nullopt, "senha errada", true},
        {{429, "{}"}, std::nullopt, "muitas senhas erradas; tente de novo daqui a 15 minutos", true},
        {{404, "{}"}, std::nullopt, kRoomNotFound, false},
        {{502, "{}"}, std::nullopt, "o servidor está com problemas (HTTP 502); tente de novo em alguns minutos",
         false},
        {{400, "{\"error\":\"código inválido\"}"}, std::nullopt, "código inválido", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status);
        RoomService service({{"POST /api/rooms/unlock", c.reply}});
        std::string error;
        // Starts as the opposite of the expected value, so the check fails if unlockRoom leaves
        // the flag unwritten.
        bool problem = !c.passwordProblem;
        EXPECT_EQ(unlockRoom(service.url(), "ABC234", "senha", error, problem), c.key);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(problem, c.passwordProblem);
        auto reqs = service.requests();
        ASSERT_EQ(reqs.size(), 1u);
        // Both values travel in the body, which keeps the password out of the URL.
        EXPECT_EQ(reqs[0].body, R"({"code":"ABC234","password":"senha"})");
        EXPECT_FALSE(reqs[0].has("x-room-key"));
    }
}

TEST(RoomApi, IceServerDocument) {
    // The first entry gives three servers that share its login, its number 7 being skipped; the
    // last gives one, for a total of four. TURN over TLS or TCP, the bare string and the entry
    // without urls are dropped without a word. The unknown scheme and the port "tres" are dropped
    // with a log line each. "urls" may be a list or a single string.
    const std::string doc = R"({"iceServers":[
        {"urls":["stun:stun.example.org","turn:turn.example.org?transport=udp","turn:t2.example.org:3479",7],
         "username":"u1","credential":"c1"},
        {"urls":"turns:turn.example.org"},
        {"urls":"turn:turn.example.org?transport=tcp","username":"x","credential":"y"},
        {"urls":"http://nope"},
        {"urls":"turn:alice:s3cret@turn.example.org:tres"},
        "not an object",
        {"username":"no urls"},
        {"urls":"stun:plain.example.org:19302","credential":"ignored"}
    ]})";
    test::LogCapture log;
    RoomService service({{"GET /api/ice", {200, doc}}});
    std::string error;
    // Starts true so that the check below proves a success clears it.
    bool needsPassword = true;
    auto servers = fetchIceServers(service.url(), "ABC234", kKey, error, needsPassword);
    ASSERT_TRUE(servers) << error;
    EXPECT_FALSE(needsPassword);
    ASSERT_EQ(servers->size(), 4u);
    EXPECT_EQ((*servers)[0].hostname, "stun.example.org");
    EXPECT_EQ((*servers)[0].type, rtc::IceServer::Type::Stun);
    EXPECT_EQ((*servers)[1].hostname, "turn.example.org");
    EXPECT_EQ((*servers)[1].type, rtc::IceServer::Type::Turn);
    EXPECT_EQ((*servers)[2].port, 3479);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ((*servers)[i].username, "u1");
        EXPECT_EQ((*servers)[i].password, "c1");
    }
    EXPECT_EQ((*servers)[3].hostname, "plain.example.org");
    // A credential without a username is not used, so both fields stay empty.
    EXPECT_EQ((*servers)[3].username, "");
    EXPECT_EQ((*servers)[3].password, "");
    // Exactly two lines: the URLs that can't be parsed are reported, the filtered transports and
    // malformed entries are not.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.lines()[0].starts_with("ICE: servidor ignorado (http://nope): ")) << log.lines()[0];
    // A password in a URL never reaches the log.
    EXPECT_TRUE(log.lines()[1].starts_with("ICE: servidor ignorado (turn:***@turn.example.org:tres): "))
        << log.lines()[1];
    EXPECT_FALSE(log.hasSubstring("s3cret"));

    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/ice?code=ABC234");
    // The key goes in a header and the code in the query.
    EXPECT_EQ(reqs[0].header("x-room-key"), kKey);
}

TEST(RoomApi, IceOutcomes) {
    struct Case {
        CannedReply reply;
        bool ok;
        std::string error;
        bool needsPassword;
    };
    // An empty list is a valid answer, as a room may have no ICE servers, but an object in its
    // place or a bare array is an invalid reply. Only 401 asks for a password.
    const Case cases[] = {
        {{200, R"({"iceServers":[]})"}, true, "", false},
        {{200, R"({"iceServers":{}})"}, false, "resposta inválida do servidor (ICE)", false},
        {{200, R"([])"}, false, "resposta inválida do servidor (ICE)", false},
        {{401, "{}"}, false, "esta sala tem senha", true},
        {{404, "{}"}, false, kRoomNotFound, false},
        {{429, "{}"}, false, "limite de 10 salas por hora atingido; espere um pouco", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        RoomService service({{"GET /api/ice", c.reply}});
        std::string error;
        bool needsPassword = false;
        auto servers = fetchIceServers(service.url(), "ABC234", "", error, needsPassword);
        EXPECT_EQ(servers.has_value(), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(needsPassword, c.needsPassword);
        ASSERT_EQ(service.requests().size(), 1u);
        // With an empty key the header is left out altogether and not sent blank.
        EXPECT_FALSE(service.requests()[0].has("x-room-key"));
    }
}

TEST(RoomSetup, CreatesARoomAndFetchesIceServers) {
    RoomService service({
        {"POST /api/rooms", {201, R"({"code":"ABC234","ownerToken":"tok","expiresAt":5})"}},
        {"GET /api/ice", {200, R"({"iceServers":[{"urls":"stun:127.0.0.1:3478"}]})"}},
    });
    // This overload writes into the caller's slot and takes the mutex that guards it. The call
    // here is direct, so the slot is read after it returns without locking.
    std::mutex lock;
    RoomSetupResult slot;
    runRoomSetup(service.url(), "", "", lock, slot);
    EXPECT_TRUE(slot.ready);
    ASSERT_TRUE(slot.room);
    EXPECT_EQ(slot.room->code, "ABC234");
    EXPECT_EQ(slot.room->ownerToken, "tok");
    EXPECT_EQ(slot.room->expiresAt, 5);
    ASSERT_EQ(slot.iceServers.size(), 1u);
    EXPECT_EQ(slot.error, "");
    EXPECT_FALSE(slot.needsPassword);
}

// An empty join code creates a room and any other joins one. Each row lists the requests in the
// order they must arrive, so it also shows which ones must not be made.
TEST(RoomSetup, Outcomes) {
    struct Case {
        const char* name;
        std::map<std::string, CannedReply> routes;
        const char* joinCode;
        const char* password;
        bool room;
        std::string error;
        bool needsPassword;
        std::vector<std::string> requests; // "METHOD target [key]"
    };
    const std::string keyBody = "{\"key\":\"" + kKey + "\"}";
    // An empty list is enough for the chain to succeed, so rows with this reply test the other
    // steps.
    const CannedReply ice{200, R"({"iceServers":[]})"};
    // Unlocking happens only when a password is given; without one, a locked room is discovered by
    // the 401 of the ICE request. A failed create or unlock ends the chain before ICE is asked
    // for. A failed ICE request discards the room even when creation had succeeded, as the last
    // row shows. The key is sent along only if a step before supplied it.
    const Case cases[] = {
        {"join with password", {{"POST /api/rooms/unlock", {200, keyBody}}, {"GET /api/ice", ice}}, "ABC234",
         "senha", true, "", false, {"POST /api/rooms/unlock", "GET /api/ice?code=ABC234 key"}},
        {"join, unlock gives no key", {{"POST /api/rooms/unlock", {200, "{}"}}, {"GET /api/ice", ice}},
         "ABC234", "senha", true, "", false, {"POST /api/rooms/unlock", "GET /api/ice?code=ABC234"}},
        {"join, wrong password", {{"POST /api/rooms/unlock", {401, "{}"}}}, "ABC234", "senha", false,
         "senha errada", true, {"POST /api/rooms/unlock"}},
        {"join a password room without one", {{"GET /api/ice", {401, "{}"}}}, "ABC234", "", false,
         "esta sala tem senha", true, {"GET /api/ice?code=ABC234"}},
        {"join a room that is gone", {}, "ABC234", "", false, kRoomNotFound, false,
         {"GET /api/ice?code=ABC234"}},
        {"create fails", {{"POST /api/rooms", {500, ""}}}, "", "", false,
         "o servidor está com problemas (HTTP 500); tente de novo em alguns minutos", false,
         {"POST /api/rooms"}},
        {"create locked",
         {{"POST /api/rooms", {201, R"({"code":"ABC234","ownerToken":"t","locked":true,"key":")" + kKey + "\"}"}},
          {"GET /api/ice", ice}},
         "", "senha", true, "", false, {"POST /api/rooms", "GET /api/ice?code=ABC234 key"}},
        {"ice fails after create",
         {{"POST /api/rooms", {201, R"({"code":"ABC234","ownerToken":"t"})"}}, {"GET /api/ice", {200, "{}"}}},
         "", "", false, "resposta inválida do servidor (ICE)", false, {"POST /api/rooms", "GET /api/ice?code=ABC234"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RoomService service(c.routes);
        RoomSetupResult r = runRoomSetup(service.url(), c.joinCode, c.password);
        // Set on failure too, so that whoever waits for the result doesn't wait forever.
        EXPECT_TRUE(r.ready);
        EXPECT_EQ(r.room.has_value(), c.room);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.needsPassword, c.needsPassword);
        std::vector<std::string> seen;
        for (const auto& req : service.requests())
            seen.push_back(req.method + " " + req.target + (req.has("x-room-key") ? " key" : ""));
        // Comparing whole lists catches a missing, repeated or reordered request as well as a
        // wrong target.
        EXPECT_EQ(seen, c.requests);
        // A room that was joined keeps the given code, has no owner token, and counts as locked
        // exactly when unlocking returned a key.
        if (r.room && std::string(c.joinCode) == "ABC234") {
            EXPECT_EQ(r.room->code, "ABC234");
            EXPECT_EQ(r.room->ownerToken, "");
            EXPECT_EQ(r.room->locked, !r.room->key.empty());
        }
    }
}

// The address without a scheme fails in the first step of either path: creation gives the longer
// text with the hint, while unlocking gives the short one.
TEST(RoomSetup, InvalidServerAddressAndUnreachableService) {
    RoomSetupResult r = runRoomSetup("example.com", "", "");
    EXPECT_TRUE(r.ready);
    EXPECT_FALSE(r.room);
    EXPECT_EQ(r.error, "endereço do servidor inválido (use http:// ou https://)");

    r = runRoomSetup("example.com", "ABC234", "senha");
    EXPECT_EQ(r.error, "endereço do servidor inválido");

    // A well-formed address whose name can't resolve gets past that check and reports the network
    // error instead.
    r = runRoomSetup("http://rooms.example.invalid", "", "");
    EXPECT_FALSE(r.room);
    EXPECT_EQ(r.error, "servidor não encontrado (sem internet ou endereço errado)");
}

TEST(UpdateCheck, SiteVersionOutcomes) {
    struct Case {
        CannedReply reply;
        std::string version;
        std::string error;
    };
    // A version needs three numeric parts: "0.7" has two, and 100000 is beyond what a part may
    // hold. It must also be a string inside an object, so the number 7 and the array are refused.
    // The second part of the first row shows that 10 is read whole and not digit by digit.
    const Case cases[] = {
        {{200, R"({"version":"0.6.10","notes":"x"})"}, "0.6.10", ""},
        {{200, R"({"version":"0.6.2"})"}, "0.6.2", ""},
        {{200, R"({"version":"0.7"})"}, "", "resposta inválida"},
        {{200, R"({"version":"100000.0.0"})"}, "", "resposta inválida"},
        {{200, R"({"version":7})"}, "", "resposta inválida"},
        {{200, R"(["0.6.3"])"}, "", "resposta inválida"},
        {{404, "{}"}, "", "HTTP 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        HttpTestServer site([&](const RecordedRequest& r) {
            // Another target gets a 500, so asking for the wrong path would appear as an HTTP
            // error in each row.
            return r.target == "/version.json" ? c.reply : CannedReply{500, ""};
        });
        UpdateCheckResult r = fetchSiteVersion(site.url() + "/version.json");
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.error, c.error);
    }
    UpdateCheckResult r = fetchSiteVersion("http://site.example.invalid/version.json");
    EXPECT_EQ(r.version, "");
    EXPECT_EQ(r.error, "servidor não encontrado (sem internet ou endereço errado)");
}

// The check runs in the background: start returns at once, and take gives nothing until the reply
// is in.
TEST(UpdateCheck, ResultIsTakenOnce) {
    HttpTestServer site([](const RecordedRequest&) { return CannedReply{200, R"({"version":"0.6.10"})"}; });
    UpdateCheck check;
    EXPECT_FALSE(check.pending());
    check.start(site.url());
    EXPECT_TRUE(check.pending());
    std::optional<UpdateCheckResult> result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Bounded by the deadline, so a check that never finishes fails at the assertion below and
    // doesn't hang the test.
    while (!result && std::chrono::steady_clock::now() < deadline) {
        result = check.take();
        if (!result) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->version, "0.6.10");
    EXPECT_EQ(result->error, "");
    // Taking the result ends the pending state, and a second take finds nothing, so one answer
    // can't be handled twice.
    EXPECT_FALSE(check.pending());
    EXPECT_FALSE(check.take());
    ASSERT_EQ(site.requests().size(), 1u);
    EXPECT_EQ(site.requests()[0].target, "/version.json");
}

} // namespace
} // namespace tz

// The REST layer driven by a page's side of the protocol written from the note, in process.
#include "service/rest/RestServer.h"
#include "pageclient/SessionClient.h"
#include "service/TalCardService.h"
#include "service/rest/TableRights.h"

#include "core/Exception.h"
#include "support/FakeCardSource.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <zlib.h>

namespace tal::service::rest {
namespace {

using page::THttpAnswer;
using page::TSessionClient;

// A host whose register and post calls do nothing, so the card hears of events only when a test
// calls Card.Receive itself. HubExists answers a plain field, which a test can change after the
// fixture is built.
struct THub : ITalCardHost {
    bool Exists = true;
    bool HubExists() const override { return Exists; }
    void RegisterReceiverOnce(ITalCardReceiver*) override {}
    void PostServiceConnected() override {}
};

// Runs the server in process: a request goes straight to Handle and no socket is opened. Members
// are destroyed in reverse order, so Server goes before the Users, Card and Hub it was built on;
// keep it declared after them. Tests that need other settings put a new TRestServer in Server.
struct RestServer : ::testing::Test {
    THub Hub;
    TTalCard Card{Hub};
    TUserStore Users;
    std::unique_ptr<TRestServer> Server;
    // Headers of the latest answer that went through Raw, calls made by a Client() page included.
    // The next request overwrites them, so check Header() before sending another.
    std::vector<std::pair<std::string, std::string>> LastHeaders;

    // Seeds the store with the stock accounts the tests log in to: Admin, Supervisor and User,
    // rows 1 to 3. The password the tests give for them is "synopse".
    void SetUp() override {
        Users.SeedIfEmpty(TUserStore::StockSeedPassword);
        TRestSettings settings;
        // The folder must not exist: the wrapper page then answers with its request to copy
        // template files, which the transport test looks for.
        settings.TemplatesFolder = ::testing::TempDir() + "no-templates-here";
        Server = std::make_unique<TRestServer>(Card, Users, settings);
    }
    // Sends one request as given, with no session signature added, and keeps the answer's headers
    // for Header(). Tests use it for unsigned or altered targets and for request headers, which a
    // page's transport function has no argument for.
    TRestResponse Raw(const std::string& method, const std::string& target,
                      const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        // The request takes its headers before its body, the other way round from Raw's own
        // parameters.
        TRestRequest request{method, target, std::move(headers), body};
        TRestResponse response = Server->Handle(request);
        LastHeaders = response.Headers;
        return response;
    }
    // A server whose sessions and logins run on the test's clock; the clock, to move it on.
    std::chrono::steady_clock::time_point Now = std::chrono::steady_clock::now();
    // Replaces the server, so any session opened before the call is lost: call it first, then log
    // in. The clock comes back by reference, and a test that writes now += 1s moves the time the
    // server sees.
    std::chrono::steady_clock::time_point& RunOnTestClock(std::size_t maxSessions = 256) {
        TRestSettings settings;
        // The function reads the member at each call and does not keep a copy, which is what lets
        // a test move time under a running server.
        settings.Now = [this] { return Now; };
        settings.MaxSessions = maxSessions;
        Server = std::make_unique<TRestServer>(Card, Users, settings);
        return Now;
    }
    // The page's transport goes through Raw, which looks up Server at each request. A client made
    // before Server is replaced therefore talks to the new one, but has to log in again because
    // its session stayed in the old one.
    TSessionClient Client() {
        return TSessionClient(
            [this](const std::string& method, const std::string& target, const std::string& body) {
                const TRestResponse response = Raw(method, target, body);
                return THttpAnswer{response.Status, response.Body};
            });
    }
    std::string Header(const std::string& name) const {
        for (const auto& [key, value] : LastHeaders) {
            if (key == name) {
                return value;
            }
        }
        return "<none>";
    }
    // Writes a file of the given size and plays the two events by which a company key offers it:
    // connecting with the key's folder, then data available with the file's path. In a test that
    // starts with an empty queue the first file becomes block 1 and the second block 2. The
    // process id in the folder's name keeps test programs running side by side apart.
    void QueueKeyFile(const std::string& name, std::size_t size) {
        const std::string key = ::testing::TempDir() + "rest-key-" + std::to_string(::getpid());
        std::filesystem::create_directories(key);
        const std::string path = key + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before the card hears of it below.
        std::ofstream(path, std::ios::binary) << std::string(size, 'k');
        Card.Receive(nullptr, 0, download::dsetConnecting, key, "", 0);
        Card.Receive(nullptr, 0, download::dsetDataAvailable, key, path,
                     static_cast<std::int32_t>(size));
    }
};

// The exact bytes of a refusal, line ends included. Unsigned calls, failed logins, closed
// accounts, foreign host names and missing rights are all compared with this one text, so none of
// them tells the caller which reason applied.
const std::string Forbidden = "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Forbidden\"\r\n}";

// One page's whole life in order: log in, connect, see two files queue up, fetch them, disconnect,
// log out. The steps share one card and one session, so a step moved or left out changes the
// answers after it.
TEST_F(RestServer, LoginAndThePollingProtocol) {
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("User", "synopse"));
    // A part of the answer is searched for, not the whole, so other members may stand around it.
    // The timeout of 60 is the User group's, in minutes, as the expiry test further down shows.
    EXPECT_NE(page.LoginAnswer().find(R"("logonid":3,"logonname":"User","logondisplay":"User",)"
                                      R"("logongroup":3,"timeout":60,"server":"taljscard",)"
                                      R"("version":""})"),
              std::string::npos)
        << page.LoginAnswer();
    // The hash answered when the settings give none. The diagnosis test expects the same value,
    // since calls outside the interface must not change it.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard._contract_").Body,
              R"({"result":["3FB4FF81F51A9FAA"]})");
    // With nothing queued the block number and the two sizes that follow are 0, 0 and 100: the
    // total reads 100 here, not 0.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Body,
              R"({"result":[0,0,0,100,"",0]})");
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.Connect").Body, R"({"result":[1]})");
    // The second Connect is refused with -1. It is written with slashes, in lower case and as a
    // GET, which shows that both spellings of a call reach the same card.
    EXPECT_EQ(page.Call("GET", "/TalCard/talcard/connect", "").Body, R"({"result":[-1]})");
    QueueKeyFile("F1.DDD", 25000);
    QueueKeyFile("F2.DDD", 3000);
    // The status describes the block at the head of the queue, number 1 of 25000 bytes, and then
    // the sum over the queue: 25000 + 3000 = 28000.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Body,
              R"({"result":[107,1,25000,28000,"F1.DDD",0]})");
    const THttpAnswer data = page.Call("POST", "/TalCard/TalCard.GetData", "[1]");
    // Three bytes 'k' (0x6B) are "a2tr" in Base64. The 12 characters before them open the result,
    // which makes the 16 compared; the five compared next close the text and give the return code
    // 0.
    EXPECT_EQ(data.Body.substr(0, 16), R"({"result":["a2tr)");
    EXPECT_EQ(data.Body.substr(data.Body.size() - 5), R"(",0]})");
    // Fetching a block takes it off the queue: asking for number 1 again finds nothing and returns
    // -1, and the status below has moved on to block 2 with a total of 3000.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetData", "[1]").Body, R"({"result":["",-1]})");
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Body,
              R"({"result":[107,2,3000,3000,"F2.DDD",0]})");
    EXPECT_EQ(page.Call("GET", "/TalCard/TalCard.GetData?id=2", "").Status, 200);
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.Disconnect").Body, R"({"result":[0]})");
    // Disconnecting when not connected is answered with -3 inside a normal result, not with an
    // HTTP error.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.Disconnect").Body, R"({"result":[-3]})");
    EXPECT_EQ(page.Logout().Status, 200);
    // The page still holds its key and signs as before; the refusal comes from the server having
    // dropped the session at logout.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Body, Forbidden)
        << "the session is gone";
}

// No block is queued here, so status 200 means only that the argument could be read; the call
// itself then finds nothing under that number. 406 means the argument was missing or not a usable
// number.
TEST_F(RestServer, ArgumentsComeFromTheBodyOrTheQuery) {
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("Admin", "synopse"));
    page.Call("POST", "/TalCard/TalCard.Connect");
    struct Case {
        const char* target;
        const char* body;
        int status;
    };
    // An absent body and a bare null are accepted, while an empty array or an array holding null
    // is not. %5B9%5D is [9] encoded. The range cases matter because a plain 32-bit cast would
    // keep the low bits: 4294967297 is 2^32 + 1 and would become block 1. The lowest value that
    // fits, -2147483648, is taken. GetStatus needs no argument, yet a body that is not JSON is
    // still refused.
    const Case cases[] = {
        {"/TalCard/TalCard.GetData", "[5]", 200},
        {"/TalCard/TalCard.GetData", R"({"ID":5})", 200},
        {"/TalCard/TalCard.GetData", "[4.5]", 200},
        {"/TalCard/TalCard.GetData", "null", 200},
        {"/TalCard/TalCard.GetData?id=7", "", 200},
        {"/TalCard/TalCard.GetData?%5B9%5D", "", 200},
        {"/TalCard/TalCard.GetData", "", 200},
        {"/TalCard/TalCard.GetData", "[]", 406},
        {"/TalCard/TalCard.GetData", R"(["abc"])", 406},
        {"/TalCard/TalCard.GetData", "[null]", 406},
        {"/TalCard/TalCard.GetData", "id=5", 406},
        {"/TalCard/TalCard.GetData?id=abc", "", 406},
        // An id a 32-bit block number cannot hold is refused, not wrapped onto another block.
        {"/TalCard/TalCard.GetData", "[12222222222222222222222222222224.5]", 406},
        {"/TalCard/TalCard.GetData", "[-2147483649.5]", 406},
        {"/TalCard/TalCard.GetData", "[4294967297]", 406},
        {"/TalCard/TalCard.GetData", "[18446744073709551615]", 406},
        {"/TalCard/TalCard.GetData?id=1e300", "", 406},
        {"/TalCard/TalCard.GetData", "[-2147483648]", 200},
        {"/TalCard/TalCard.GetStatus", "not json", 406},
        {"/TalCard/TalCard.Unknown", "[]", 400},
        {"/TalCard/TalCard._signature_", "[]", 400},
    };
    for (const Case& c : cases) {
        const THttpAnswer answer = page.Call("POST", c.target, c.body);
        EXPECT_EQ(answer.Status, c.status) << c.target << " " << c.body << ": " << answer.Body;
    }
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetData", "[]").Body,
              "{\r\n\"errorCode\":406,\r\n\"errorText\":\"execution failed (probably due to bad "
              "input parameters)\"\r\n}");
}

// A body nested far deeper than any argument of the contract (a megabyte of "[[[[" took a hundred
// megabytes to parse) is refused before it is parsed, as a malformed one is.
TEST_F(RestServer, BodiesNestedDeeperThanTheContractNeedsAreRefused) {
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("Admin", "synopse"));
    // Builds a body of the wanted depth: nested(2, "[", "5", "]") gives [[5]].
    const auto nested = [](int depth, const std::string& open, const std::string& inner,
                           const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += open;
        }
        text += inner;
        for (int i = 0; i < depth; ++i) {
            text += close;
        }
        return text;
    };
    struct Case {
        const char* Name;
        std::string Target;
        std::string Body;
        int Status;
    };
    // The limit is 32 levels: 32 pass and 33 do not, and objects count as arrays do. Brackets
    // inside a string must not count. The string case also holds an escaped quote with 40 braces
    // after it: a scan that took that quote for the string's end would count them and refuse a
    // valid body.
    const Case cases[] = {
        {"32 arrays", "/TalCard/TalCard.GetStatus", nested(32, "[", "", "]"), 200},
        {"33 arrays", "/TalCard/TalCard.GetStatus", nested(33, "[", "", "]"), 406},
        {"a megabyte of arrays", "/TalCard/TalCard.GetStatus", std::string(1000000, '['), 406},
        {"33 objects", "/TalCard/TalCard.Connect", nested(33, "{\"a\":", "1", "}"), 406},
        {"brackets inside a string", "/TalCard/TalCard.GetStatus",
         "[\"" + std::string(40, '[') + "\\\"" + std::string(40, '{') + "\"]", 200},
        {"an id nested deep", "/TalCard/TalCard.GetData", nested(40, "[", "5", "]"), 406},
    };
    for (const Case& c : cases) {
        const THttpAnswer answer = page.Call("POST", c.Target, c.Body);
        // The answer is cut to 200 characters so that a failure does not print a megabyte.
        EXPECT_EQ(answer.Status, c.Status) << c.Name << ": " << answer.Body.substr(0, 200);
    }
}

// Covers three separate checks: the signature on the target, the age of its time stamp, and the
// rights of the session's group.
TEST_F(RestServer, SignaturesAndRightsAreChecked) {
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("Supervisor", "synopse"));
    EXPECT_EQ(Raw("POST", "/TalCard/TalCard.Connect", "[]").Body, Forbidden) << "unsigned";
    std::string signedTarget = page.Sign("/TalCard/TalCard.GetStatus");
    EXPECT_EQ(Raw("POST", signedTarget, "[]").Status, 200);
    EXPECT_EQ(Raw("POST", signedTarget, "[]").Status, 200) << "a replay is accepted";
    // Changes the last digit of the signature whatever it was: '0' becomes '1' and anything else
    // becomes '0', so the altered target cannot by chance equal the valid one.
    signedTarget.back() = signedTarget.back() == '0' ? '1' : '0';
    EXPECT_EQ(Raw("POST", signedTarget, "[]").Status, 403) << "a wrong signature";
    // The call with the stamp moved 1000 ahead has to be accepted first. The next one, 30 back, is
    // still far ahead of the login, so it is refused for being older than the last stamp the
    // server took, not for being older than the session.
    page.Timestamp() += 1000;
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
    page.Timestamp() -= 30;
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 403) << "too old";

    // Guest may log in but not call services.
    TUserStore withGuest;
    withGuest.SeedIfEmpty(TUserStore::StockSeedPassword);
    // The store's file is an array with one object per table. The password is kept as the SHA-256
    // of "salt" followed by the password, here "saltguest" for "guest", and GroupRights 4 points
    // at the group with RowID 4. The temporary stream is closed at the end of the statement,
    // before Load reads the file.
    std::ofstream(::testing::TempDir() + "guest.json")
        << R"([{"AuthGroup":[{"RowID":4,"Ident":"Guest","SessionTimeout":60,)"
           R"("AccessRights":"0,3-256,0,0,0,0"}]},{"AuthUser":[{"RowID":9,"LogonName":"Visitor",)"
           R"("PasswordHashHexa":")"
        << page::PageSha256Hex("saltguest") << R"(","GroupRights":4}]}])";
    TUserStore guests;
    guests.Load(::testing::TempDir() + "guest.json");
    // A server of its own on the guests' store, sharing the fixture's card. Its answers do not
    // pass through Raw, so Header() knows nothing of them.
    TRestServer guestServer(Card, guests, {});
    TSessionClient visitor([&](const std::string& m, const std::string& t, const std::string& b) {
        const TRestResponse r = guestServer.Handle({m, t, {}, b});
        return THttpAnswer{r.Status, r.Body};
    });
    ASSERT_TRUE(visitor.Login("Visitor", "guest"));
    // The session is valid and the call is signed, so the refusal comes from the group's rights.
    // The heart-beat below needs no such right, and a guest can keep the session open with it.
    EXPECT_EQ(visitor.Call("POST", "/TalCard/TalCard.GetStatus").Body, Forbidden);
    EXPECT_EQ(visitor.Call("POST", "/TalCard/CacheFlush/_ping_", "").Body, R"({"count":0})");
}

// None of these attempts may leave a session behind, which the count at the end checks. The first
// step alone, asking for a nonce, opens none either.
TEST_F(RestServer, LoginFailures) {
    TSessionClient wrongPassword = Client();
    EXPECT_FALSE(wrongPassword.Login("User", "secret"));
    TSessionClient unknown = Client();
    EXPECT_FALSE(unknown.Login("Nobody", "synopse"));
    TSessionClient wrongCase = Client();
    EXPECT_FALSE(wrongCase.Login("user", "synopse")) << "the proof uses the stored name";
    EXPECT_EQ(Raw("GET", "/TalCard/Auth").Status, 400);
    // An unknown name gets a nonce like a known one; the login fails only at the second step, with
    // the same text as for a wrong password.
    const TRestResponse nonce = Raw("GET", "/TalCard/Auth?UserName=Nobody");
    EXPECT_EQ(nonce.Status, 200) << "no user enumeration";
    // The second login step written by hand: a proof of the wrong length with a client nonce of 64
    // characters. It gets the ordinary refusal and not an error that describes its form.
    EXPECT_EQ(
        Raw("GET", "/TalCard/Auth?UserName=User&Password=00&ClientNonce=" + std::string(64, 'a'))
            .Body,
        Forbidden);
    EXPECT_EQ(Server->SessionCount(), 0u);
}

// Covers what is answered before any session matters: a wrong root, an unknown verb, the public
// time stamp, the cross-origin headers and the wrapper page. Header() reads the latest answer, so
// the order of requests and checks must be kept.
TEST_F(RestServer, TransportAnswersErrorsAndHeaders) {
    EXPECT_EQ(Raw("GET", "/").Status, 400);
    EXPECT_EQ(Raw("GET", "/").Body, "");
    EXPECT_EQ(Header("Server-InternalState"), "<none>");
    EXPECT_EQ(Raw("GET", "/Other/Timestamp").Body,
              "{\r\n\"errorCode\":404,\r\n\"errorText\":\"Invalid Root\"\r\n}");
    EXPECT_EQ(Raw("FOO", "/TalCard/Timestamp").Body,
              "{\r\n\"errorCode\":400,\r\n\"errorText\":\"Unknown VERB\"\r\n}");
    // The root and the method are written in another case than elsewhere and are still found. With
    // no list of origins in the settings, a request that names an origin is answered with "*".
    const TRestResponse timestamp = Raw("GET", "/talcard/TimeStamp", "", {{"Origin", "http://x"}});
    EXPECT_EQ(timestamp.ContentType, "text/plain; charset=UTF-8");
    // std::stoll throws when the body does not begin with a number, so this line checks the form
    // of the answer as well as its size.
    EXPECT_GT(std::stoll(timestamp.Body), 136010577585);
    // The state of a server whose tables have not changed yet. A later test follows how it moves.
    EXPECT_EQ(Header("Server-InternalState"), "1");
    EXPECT_EQ(Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(Header("Access-Control-Allow-Methods"), "POST, PUT, GET, DELETE, LOCK, OPTIONS");

    // A pre-flight carries no signature and is still answered 200. The headers the browser asks to
    // send are given back as the allowed ones.
    const TRestResponse preflight =
        Raw("OPTIONS", "/TalCard/TalCard.Connect", "",
            {{"Origin", "http://x"}, {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(preflight.Status, 200);
    EXPECT_EQ(Header("Access-Control-Allow-Headers"), "content-type");
    EXPECT_EQ(Header("Access-Control-Max-Age"), "1728000");
    EXPECT_EQ(Header("Access-Control-Expose-Headers"),
              "content-length,location,server-internalstate");
    EXPECT_EQ(Header("Access-Control-Allow-Private-Network"), "<none>")
        << "only a pre-flight that asks for it gets it";
    // The same pre-flight, now asking for access to a private network. It has to come after the
    // check above, which looks at the answer without that request.
    Raw("OPTIONS", "/TalCard/TalCard.Connect", "",
        {{"Origin", "https://fleet.example"}, {"Access-Control-Request-Private-Network", "true"}});
    EXPECT_EQ(Header("Access-Control-Allow-Private-Network"), "true");

    // A GET of the wrapper page with no template folder explains what to install, while a POST to
    // the same address gets the plain error text. Both have status 400.
    const TRestResponse wrapper = Raw("GET", "/TalCard/wrapper");
    EXPECT_EQ(wrapper.Status, 400);
    EXPECT_NE(wrapper.Body.find("Please copy some .mustache files in the expected folder (e.g. "),
              std::string::npos);
    EXPECT_EQ(Raw("POST", "/TalCard/wrapper").Body,
              "{\r\n\"errorCode\":400,\r\n\"errorText\":\"Bad Request\"\r\n}");
}

// The built-in hash is replaced by the setting and sent back as it was given. The server is
// replaced before the login because sessions live in the server.
TEST_F(RestServer, ContractHashComesFromTheSettingsWhenGiven) {
    TRestSettings settings;
    settings.ContractHash = "0123456789ABCDEF";
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("User", "synopse"));
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard._contract_", "[]").Body,
              R"({"result":["0123456789ABCDEF"]})");
}

TEST_F(RestServer, SessionsExpireAfterTheirGroupsTimeoutUnlessUsed) {
    using namespace std::chrono_literals;
    auto& now = RunOnTestClock();
    TSessionClient admin = Client(); // group Admin: 10 minutes
    TSessionClient user = Client();  // group User: 60 minutes
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    ASSERT_TRUE(user.Login("User", "synopse"));
    struct Step {
        // Counted from the logins, not from the step before, unlike the steps in the password test
        // further down.
        std::chrono::minutes at; // since the logins
        TSessionClient* page;
        const char* target;
        int expected;
    };
    // Each accepted call moves the deadline to its own time plus the group's timeout. Admin: the
    // call at 9 gives 19, the one at 18 gives 28, so 29 is too late. User: 29 gives 89, the
    // heart-beat at 80 gives 140, the call at 139 gives 199, so 200 is too late.
    const Step steps[] = {
        {9min, &admin, "/TalCard/TalCard.GetStatus", 200},  // each call moves the deadline
        {18min, &admin, "/TalCard/TalCard.GetStatus", 200}, //
        {29min, &admin, "/TalCard/TalCard.GetStatus", 403}, // 11 minutes idle
        {29min, &user, "/TalCard/TalCard.GetStatus", 200},  //
        {80min, &user, "/TalCard/CacheFlush/_ping_", 200},  // the heart-beat counts as use
        {139min, &user, "/TalCard/TalCard.GetStatus", 200}, //
        {200min, &user, "/TalCard/TalCard.GetStatus", 403}, // 61 minutes idle
    };
    // This must be a copy: now is a reference to the clock, and a reference here would move with
    // it and add the steps' times together.
    const auto start = now;
    for (const Step& step : steps) {
        now = start + step.at;
        EXPECT_EQ(step.page->Call("POST", step.target, "").Status, step.expected)
            << step.target << " at " << step.at.count() << " min";
    }
    // The sessions are gone from the table, not merely refused: each was removed by the time its
    // late request had been answered.
    EXPECT_EQ(Server->SessionCount(), 0u);
}

// Anyone can name a session's id; only a request its key signed keeps it open.
TEST_F(RestServer, RequestsWithWrongSignaturesDoNotKeepASessionOpen) {
    using namespace std::chrono_literals;
    auto& now = RunOnTestClock();
    TSessionClient admin = Client(); // group Admin: 10 minutes
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    const auto start = now;
    // Had these altered requests counted as use, the one at 8 minutes would have moved the
    // deadline to 18 and the call at 11 would pass. It has to fail, since the last request that
    // counts is the login at 0.
    for (const auto at : {4min, 8min}) {
        now = start + at;
        // Signed anew at each time, so that nothing but the changed last digit is wrong with the
        // request.
        std::string forged = admin.Sign("/TalCard/TalCard.GetStatus");
        forged.back() = forged.back() == '0' ? '1' : '0';
        EXPECT_EQ(Raw("POST", forged).Status, 403) << at.count() << " min";
    }
    now = start + 11min;
    EXPECT_EQ(admin.Call("POST", "/TalCard/TalCard.GetStatus", "").Status, 403)
        << "11 minutes without a signed request";
}

// The 3000 bytes become 4000 characters of Base64, well past the 1024 bytes from which an answer
// is compressed. The text helpers checked at the end are the ones for JSON strings and Base64.
TEST_F(RestServer, LargeAnswersAreGzippedWhenAcceptedAndTextStaysJson) {
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("User", "synopse"));
    page.Call("POST", "/TalCard/TalCard.Connect");
    QueueKeyFile("BIG.DDD", 3000);
    // The query is part of what is signed, so it has to be there before Sign adds the signature.
    // Raw is used because the page's transport cannot send an Accept-Encoding header.
    const std::string target = page.Sign("/TalCard/TalCard.GetData?id=1");
    const TRestResponse zipped = Raw("GET", target, "", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(Header("Content-Encoding"), "gzip");
    // 0x1F is the first byte of any gzip stream. The cast is needed because char may be signed.
    EXPECT_EQ(static_cast<unsigned char>(zipped.Body[0]), 0x1F);
    const TRestResponse small =
        Raw("GET", page.Sign("/TalCard/TalCard.GetStatus"), "", {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(Header("Content-Encoding"), "<none>") << "under 1024 bytes";
    // The fetch above took the only block off the queue, so the status is back to that of an empty
    // one. A client that accepts gzip still gets a short answer as plain text.
    EXPECT_EQ(small.Body, R"({"result":[0,0,0,100,"",0]})");

    EXPECT_EQ(JsonString("h\xC3\xA9llo \"q\"\x01"), "\"h\xC3\xA9llo \\\"q\\\"\\u0001\"");
    // 0xFF can start no UTF-8 character and the 0xC3 lacks its second byte. Each is replaced by
    // U+FFFD (EF BF BD), and the space after the 0xC3 is kept, so the JSON stays valid text.
    EXPECT_EQ(JsonString("bad \xFF \xC3 end"), "\"bad \xEF\xBF\xBD \xEF\xBF\xBD end\"");
    // Seven bytes are two groups of three and one left over: 0xFF alone becomes "/w" with two
    // padding signs.
    EXPECT_EQ(Base64({0x00, 0x01, 0x02, 0x41, 0x42, 0x43, 0xFF}), "AAECQUJD/w==");
}

// With a list in the settings the allowed origin is named in the answer in place of "*".
TEST_F(RestServer, AnAllowListOfOriginsKeepsOtherSitesOut) {
    TRestSettings settings;
    settings.AllowedOrigins = {"https://fleet.example", "http://localhost:3000"};
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    struct Case {
        const char* Method;
        const char* Origin; // empty: no Origin header
        int Status;
        const char* AllowOrigin;
    };
    // An origin has to match an entry as a whole: fleet.example.evil begins like a listed one and
    // is refused. For other sites the pre-flight gets 403, while a plain GET is answered without
    // the cross-origin headers, and a browser then keeps the answer from the page. A request with
    // no Origin header is served, as it does not come from another site's script.
    const Case cases[] = {
        {"OPTIONS", "https://fleet.example", 200, "https://fleet.example"},
        {"OPTIONS", "http://localhost:3000", 200, "http://localhost:3000"},
        {"OPTIONS", "https://evil.example", 403, "<none>"},
        {"OPTIONS", "https://fleet.example.evil", 403, "<none>"},
        {"GET", "https://fleet.example", 200, "https://fleet.example"},
        {"GET", "https://evil.example", 200, "<none>"},
        {"GET", "", 200, "<none>"},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (*c.Origin != '\0') {
            headers = {{"Origin", c.Origin}, {"Access-Control-Request-Headers", "content-type"}};
        }
        const TRestResponse answer = Raw(c.Method, "/TalCard/Timestamp", "", headers);
        EXPECT_EQ(answer.Status, c.Status) << c.Method << " " << c.Origin;
        EXPECT_EQ(Header("Access-Control-Allow-Origin"), c.AllowOrigin)
            << c.Method << " " << c.Origin;
        const bool allowed = std::string(c.AllowOrigin) != "<none>";
        EXPECT_EQ(Header("Access-Control-Allow-Methods") != "<none>", allowed) << c.Origin;
        // The answer depends on who asks, so Vary tells caches not to give one origin's copy to
        // another.
        EXPECT_EQ(Header("Vary"), allowed ? "Origin" : "<none>") << c.Origin;
    }
}

// A page of another site whose name was made to point at this machine (DNS rebinding) names its
// own host: only the names this service is reached by are served.
TEST_F(RestServer, OnlyTheNamesTheServiceIsReachedByAreServed) {
    TRestSettings settings;
    settings.AllowedOrigins = {"https://fleet.example"};
    // The names come in addition to the local ones. The second is in mixed case and is asked for
    // in lower case below, which shows that case does not count.
    settings.AllowedHosts = {"tsrv01", "Fleet-Terminal.corp.example"};
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    struct Case {
        const char* Host; // empty: no Host header (HTTP/1.0)
        int Status;
    };
    // Names for this machine and plain IP addresses pass without being listed, with or without a
    // port, since rebinding needs a name. Host names are compared whole: localhost.evil.example,
    // tsrv01.evil.example and 127.0.0.1.nip.io only begin like something accepted. An IPv6 address
    // without its closing bracket is refused.
    const Case cases[] = {
        {"localhost", 200},
        {"localhost:8889", 200},
        {"LOCALHOST:8889", 200},
        {"127.0.0.1:8889", 200},
        {"[::1]:8889", 200},
        {"[::1]", 200},
        {"192.168.1.20:8889", 200},
        {"tsrv01:8889", 200},
        {"fleet-terminal.corp.example", 200},
        {"", 200},
        {"evil.example:8889", 403},
        {"evil.example", 403},
        {"localhost.evil.example", 403},
        {"127.0.0.1.nip.io:8889", 403},
        {"[::1", 403},
        {"tsrv01.evil.example", 403},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (*c.Host != '\0') {
            headers = {{"Host", c.Host}};
        }
        EXPECT_EQ(Raw("GET", "/TalCard/Timestamp", "", headers).Status, c.Status) << c.Host;
        // The first login step is checked too, so a page under a foreign name cannot even begin to
        // log in.
        EXPECT_EQ(Raw("GET", "/TalCard/Auth?UserName=User", "", headers).Status,
                  c.Status == 200 ? 200 : 403)
            << c.Host;
    }
    const TRestResponse refused = Raw("GET", "/TalCard/Timestamp", "", {{"Host", "evil.example"}});
    EXPECT_EQ(refused.Body, Forbidden);
}

// After a wrong password an account's password is not checked again for a while, from the
// origin that asked, however the account is spelt: a guesser learns one answer per period, and no refusal is
// held back (a held answer keeps a connection). A page's open session is never touched.
TEST_F(RestServer, AnAccountsPasswordIsCheckedAtMostOncePerPeriod) {
    using namespace std::chrono_literals;
    auto& now = RunOnTestClock();
    TSessionClient page = Client();
    // This session is opened before any wrong password and used again at the very end, after its
    // account has been closed several times.
    ASSERT_TRUE(page.Login("User", "synopse"));
    std::vector<std::string> refusals;
    // Each attempt uses a new client, so nothing carries over from one to the next but what the
    // server remembers. An empty origin sends no Origin header.
    const auto login = [&](const std::string& user, const std::string& password,
                           const std::string& origin = "") {
        TSessionClient client(
            [&](const std::string& method, const std::string& target, const std::string& body) {
                const TRestResponse response =
                    origin.empty() ? Raw(method, target, body)
                                   : Raw(method, target, body, {{"Origin", origin}});
                // Only the second login step carries a client nonce; this picks out the refusals
                // of the password and leaves the nonce answers aside.
                if (target.find("ClientNonce=") != std::string::npos && response.Status != 200) {
                    EXPECT_EQ(response.Delay.count(), 0) << "no refusal is held back";
                    refusals.push_back(response.Body);
                }
                return THttpAnswer{response.Status, response.Body};
            });
        return client.Login(user, password);
    };
    struct Step {
        std::chrono::milliseconds After; // since the step before
        const char* User;
        const char* Password;
        bool Opens;
    };
    // One failure closes the account for 250 ms and a second in a row for 500 ms; a success starts
    // the count afresh. "3" and "003" are both row 3, so they count against User. A try during the
    // closed time is not checked and does not lengthen it: after the second failure the right
    // password is refused at 250 ms and still opens at 500 ms.
    const Step steps[] = {
        {0ms, "User", "guess", false},
        {0ms, "User", "synopse", false},   // not checked: the account is closed 250 ms
        {0ms, "Admin", "synopse", true},   // another account has its own period
        {250ms, "User", "synopse", true},  // checked again, and a success forgets
        {0ms, "3", "guess", false},        // the account by its row id
        {0ms, "User", "synopse", false},   // is the same account
        {250ms, "003", "guess", false},    // a second failure: closed 500 ms
        {250ms, "User", "synopse", false}, //
        {250ms, "User", "synopse", true},  //
    };
    int index = 0;
    for (const Step& step : steps) {
        // Time runs on from step to step, so inserting or removing one shifts where the later ones
        // fall within a closed period.
        now += step.After;
        EXPECT_EQ(login(step.User, step.Password), step.Opens)
            << "step " << index << ": " << step.User << " " << step.Password;
        ++index;
    }
    // Made-up names have a bound of their own: they never close the real accounts.
    for (int i = 0; i < 25; ++i) {
        // 25 different names, each failing once, must not use up anything the real accounts depend
        // on: Supervisor logs in right after, with the clock unmoved.
        EXPECT_FALSE(login("nobody" + std::to_string(i), "guess"));
    }
    EXPECT_TRUE(login("Supervisor", "synopse"));
    // A page's failures close the account to that page's origin only: the page that knows the
    // password still gets in.
    now += 10s;
    EXPECT_FALSE(login("Admin", "guess", "https://guess.example"));
    EXPECT_FALSE(login("Admin", "synopse", "https://guess.example")) << "closed to that origin";
    // Requests that name no origin are counted apart as well: this wrong password closes Admin to
    // them, and the page at the third origin still gets in.
    EXPECT_FALSE(login("Admin", "guess"));
    EXPECT_TRUE(login("Admin", "synopse", "https://transport.example"));
    // Holds for a checked wrong password and for an unchecked try alike, so the answer does not
    // tell which of the two it was.
    for (const std::string& body : refusals) {
        EXPECT_EQ(body, Forbidden) << "the answer's bytes do not change";
    }
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
}

// One account's logins cannot push out the sessions of others, nor its own in use: past a cap
// the login is refused rather than a session used in the last minutes dropped.
TEST_F(RestServer, ALoginFloodNeverDropsASessionInUse) {
    using namespace std::chrono_literals;
    // The per-account limit is half of the table: with 8 places, 4 for one account.
    auto& now = RunOnTestClock(8); // four per account
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("Admin", "synopse"));
    int opened = 0;
    for (int i = 0; i < 40; ++i) {
        // The clients are dropped at once without logging out, so their sessions stay in the
        // server's table.
        opened += Client().Login("User", "synopse") ? 1 : 0;
    }
    EXPECT_EQ(opened, 4) << "half the table";
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
    // The table fills up exactly: one Admin, four User and three Supervisor sessions make 8.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Client().Login("Supervisor", "synopse")) << "the others still log in";
    }
    // The table is full of sessions used a moment ago: a new login is refused.
    EXPECT_EQ(Server->SessionCount(), 8u);
    // Supervisor has three sessions, one short of its own limit of four, so the refusal here comes
    // from the full table.
    EXPECT_FALSE(Client().Login("Supervisor", "synopse"));
    // Minutes later the flood's sessions, unused, give way; the page's, in use, stays.
    now += TSessionTable::RecentUse;
    // This call marks the page's session as used now. One second later the others have been idle
    // for longer than RecentUse and the page's for one second, so the next login can only replace
    // one of the others.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
    now += 1s;
    EXPECT_TRUE(Client().Login("Supervisor", "synopse"));
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
}

// Follows which session gives way, by number: page 0 is Admin, 1 is User, 2 and 3 are Supervisor,
// and 4 and 5 are later logins of User.
TEST_F(RestServer, OpenSessionsAreCappedDroppingExpiredThenLeastRecentlyUsed) {
    using namespace std::chrono_literals;
    auto& now = RunOnTestClock(4); // two per account
    std::vector<TSessionClient> pages;
    for (const char* user : {"Admin", "User", "Supervisor", "Supervisor"}) {
        pages.push_back(Client());
        ASSERT_TRUE(pages.back().Login(user, "synopse"));
        // The second between logins gives the sessions different times of last use, so that which
        // one is the oldest is never a tie.
        now += 1s;
    }
    // Asking for the status is itself a use: it renews the session it looks at. The loops below
    // therefore leave out the page that is meant to grow old.
    const auto status = [&](std::size_t page) {
        return pages[page].Call("POST", "/TalCard/TalCard.GetStatus").Status;
    };
    // The Admin session (10 minutes) expires; the next login takes its place.
    now += 11min;
    // Page 0 is not asked, as the next login has to find its expired session still to be replaced.
    // The other three are used, so none of them may be taken.
    for (const std::size_t page : {1U, 2U, 3U}) {
        EXPECT_EQ(status(page), 200);
    }
    pages.push_back(Client());
    ASSERT_TRUE(pages[4].Login("User", "synopse"));
    EXPECT_EQ(Server->SessionCount(), 4u);
    // User at its two: its least recently used (page 1), unused for minutes, goes for the next.
    now += TSessionTable::RecentUse + 1s;
    // Pages 2, 3 and 4 are renewed and page 1 is left unused for longer than RecentUse, which
    // makes it the one session of User that may be dropped.
    for (const std::size_t page : {2U, 3U, 4U}) {
        EXPECT_EQ(status(page), 200);
    }
    pages.push_back(Client());
    // User holds pages 1 and 4, its full share of two. The login takes the place of its own page 1
    // and not that of another account's session, so the count stays at 4.
    ASSERT_TRUE(pages[5].Login("User", "synopse"));
    EXPECT_EQ(Server->SessionCount(), 4u);
    EXPECT_EQ(status(1), 403);
    for (const std::size_t page : {2U, 3U, 4U, 5U}) {
        EXPECT_EQ(status(page), 200);
    }
}

// The cap is on the size after decompression: a short body that would grow past it is refused. A
// text of exactly the cap's size still passes.
TEST(InflateCapped, StopsAtTheCapAndRefusesBrokenStreams) {
    const std::string text(5000, 'z');
    const std::string zipped = Gzip(text);
    struct TCase {
        const char* Name;
        std::string Input;
        std::size_t Cap;
        TInflateResult Result;
        std::size_t Size;
    };
    // A stream cut in half must be told apart from a finished one, and input that was never
    // compressed, or is empty, is broken and not an empty success.
    const TCase cases[] = {
        {"within the cap", zipped, 5000, TInflateResult::irDone, 5000},
        {"one byte over", zipped, 4999, TInflateResult::irTooLarge, 0},
        {"cut short", zipped.substr(0, zipped.size() / 2), 5000, TInflateResult::irBroken, 0},
        {"not compressed", "[1]", 5000, TInflateResult::irBroken, 0},
        {"empty", "", 5000, TInflateResult::irBroken, 0},
    };
    for (const TCase& c : cases) {
        // Starts with old content to show that a failed call leaves the output empty: the expected
        // size is 0 there, not 5.
        std::string out = "stale";
        EXPECT_EQ(InflateCapped(c.Input, c.Cap, out), c.Result) << c.Name;
        EXPECT_EQ(out.size(), c.Size) << c.Name;
    }
}

// Only a call that may wait on a file goes to a worker thread: a card image is fetched from
// memory on the connection's own thread, a key's file is not, and whatever the name cannot be
// told for sure goes to a worker.
TEST_F(RestServer, OnlyCallsThatMayReadAFileGoToAWorker) {
    TRestSettings settings;
    // The server asks the card about one block number at a time. It needs this because block
    // numbers alone do not say whether the data lies in memory or in a file.
    settings.GetDataReadsFile = [this](std::int32_t id) { return Card.DataReadsFile(id); };
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    // Called on the card directly, without a login: MayWaitOnFiles is asked about a request before
    // anything in it is checked.
    Card.Connect();
    QueueKeyFile("F1.DDD", 10); // id 1
    // Ends the key's part before the card's events begin. Block 1 stays queued, so the image that
    // follows becomes block 2.
    Card.Receive(nullptr, 0, download::dsetDisconnected, "", "", 0);
    testing::TFakeCardSource source;
    // The image is stored under 4, the same number that is passed to Receive with each event
    // below.
    source.Images[4] = {1, 2};
    // The order is that of a real card: connecting, identified, then data available, at which
    // point the image can be fetched.
    for (const auto event :
         {download::dsetConnecting, download::dsetIdentified, download::dsetDataAvailable}) {
        Card.Receive(&source, 4, event, "", "", 0);
    }
    // The doubtful cases lean to true, because a needless trip to a worker costs little while a
    // file read would hold up the connection's thread. %44 is 'D', so the encoded name is GetData,
    // but it is sent to a worker undecoded even for the image in block 2. The signature 00 plays
    // no part in the choice.
    const struct {
        std::string Target;
        std::string Body;
        bool MayWait;
    } cases[] = {
        {"/TalCard/TalCard.GetStatus", "", false},
        {"/TalCard/TalCard.GetData", "[2]", false}, // the card image
        {"/TalCard/TalCard/getdata?id=2&session_signature=00", "", false},
        {"/TalCard/TalCard.GetData", "[1]", true},   // the key's file
        {"/TalCard/TalCard.GetData", "[77]", false}, // nothing under it
        {"/TalCard/TalCard.GetData", "[", true},     // cannot be read
        {"/TalCard/TalCard.Get%44ata", "[2]", true}, // an encoded name
        {"/TalCard/wrapper/Delphi/mORMotClient.pas.txt", "", true},
    };
    for (const auto& c : cases) {
        // The request is built in the order method, target, headers, body.
        EXPECT_EQ(Server->MayWaitOnFiles({"POST", c.Target, {}, c.Body}), c.MayWait)
            << c.Target << " " << c.Body;
    }
}

// The diagnosis call outside the interface: signed like the others, answered with what the
// program says of the smart-card service; the contract's hash does not change.
TEST_F(RestServer, TheDiagnosisIsASignedCallOutsideTheContract) {
    TRestSettings settings;
    // A fixed text in place of a real look at the readers; the answer must be exactly this text,
    // without another layer of JSON around it.
    settings.Diagnosis = [] { return std::string(R"({"service":"stopped","readers":[]})"); };
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    EXPECT_EQ(Raw("GET", "/TalCard/Diagnosis").Status, 403) << "not without a session";
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("User", "synopse"));
    const auto answer = page.Call("GET", "/TalCard/Diagnosis");
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, R"({"service":"stopped","readers":[]})");
    // Pages compare this hash to know the interface, so it has to be the same with the setting as
    // without it.
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard._contract_").Body,
              R"({"result":["3FB4FF81F51A9FAA"]})");
    EXPECT_TRUE(Server->MayWaitOnFiles({"GET", "/TalCard/Diagnosis", {}, ""}))
        << "it asks the smart-card service: never on the connection's thread";
    // Made before the server is replaced and logged in after: its transport finds the new server,
    // and the session must belong to that one.
    TSessionClient guest = Client();
    // Without the setting there is no such call.
    Server = std::make_unique<TRestServer>(Card, Users, TRestSettings{});
    ASSERT_TRUE(guest.Login("User", "synopse"));
    // Without the setting the name is treated as an unknown method, 400, even for a signed call.
    EXPECT_EQ(guest.Call("GET", "/TalCard/Diagnosis").Status, 400);
}

// The check of a card image and its card report, each asked by the image's id through a signed
// call outside the interface.
TEST_F(RestServer, TheVerificationAndTheReportOfAnImageAreSignedCallsByItsId) {
    // The words hold accented letters to show that the text goes out as the UTF-8 it came in.
    const std::string verification = R"({"id":4,"verified":true,"words":"Téléchargement vérifié"})";
    const std::string report = R"({"id":4,"holder":"DUBOIS Nathalie"})";
    // Makes a function that knows one image, number 4, and gives no value for any other. The inner
    // function keeps its own copy of the text, since the argument is gone once byId returns.
    const auto byId = [](std::string answer) {
        return [answer](std::int32_t id) {
            return id == 4 ? std::optional<std::string>(answer) : std::nullopt;
        };
    };
    TRestSettings settings;
    settings.Verification = byId(verification);
    settings.CardReport = byId(report);
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    EXPECT_EQ(Raw("GET", "/TalCard/Verify?id=4").Status, 403) << "not without a session";
    EXPECT_EQ(Raw("GET", "/TalCard/Card?id=4").Status, 403) << "not without a session";
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("User", "synopse"));
    // An id that cannot be read is answered like one that names no image, with 404, where GetData
    // answers 406. The id is taken from the query or from the body, as for the interface's calls.
    const struct {
        std::string Target;
        std::string Body;
        int Status;
        std::string Answer;
    } cases[] = {
        {"/TalCard/Verify?id=4", "", 200, verification},
        {"/TalCard/Verify", "[4]", 200, verification},
        {"/TalCard/Verify?id=5", "", 404, ""},
        {"/TalCard/Verify", "[", 404, ""},
        {"/TalCard/Card?id=4", "", 200, report},
        {"/TalCard/Card", "[4]", 200, report},
        {"/TalCard/Card?id=5", "", 404, ""},
        {"/TalCard/Card?id=x", "", 404, ""},
    };
    for (const auto& c : cases) {
        const auto answer = page.Call(c.Body.empty() ? "GET" : "POST", c.Target, c.Body);
        EXPECT_EQ(answer.Status, c.Status) << c.Target << " " << c.Body;
        if (c.Status == 200) {
            EXPECT_EQ(answer.Body, c.Answer);
        }
    }
}

// Only Connect needs the hub: the login before it works without one.
TEST_F(RestServer, ConnectBeforeTheHubExistsIsAServerError) {
    Hub.Exists = false;
    TSessionClient page = Client();
    ASSERT_TRUE(page.Login("User", "synopse"));
    const THttpAnswer answer = page.Call("POST", "/TalCard/TalCard.Connect");
    EXPECT_EQ(answer.Status, 500);
    // rfind with position 0 looks at the start alone, so this checks how the body begins. A server
    // error carries an object under "error" where the refusals carry a text under "errorText".
    EXPECT_EQ(answer.Body.rfind("{\r\n\"errorCode\":500,\r\n\"error\":\r\n{", 0), 0u)
        << answer.Body;
}

namespace tal::service::rest {
namespace {

// The rights of the platform's four stock groups on the model's tables (AuthGroup is table 0,
// AuthUser 1; a third index stands for any other table).
TEST(TableRights, TheStockGroupsRightsReadAsThePlatformReadsThem) {
    using enum TTableVerb;
    // After the first number come lists of table numbers counted from 1, each ended by a 0, the
    // first list being for GET. So 3-256 begins at index 2 and leaves out both account tables. In
    // 2,2,1,0,0,0,0 the GET list is tables 2 and 1, that is indexes 1 and 0, and the other lists
    // are empty. A text that cannot be read grants nothing.
    const struct {
        const char* group;
        const char* rights;
        bool getAuth, postAuth, putAuth, deleteAuth, getOther;
    } cases[] = {
        {"Admin", "47,1-256,0,1-256,0,1-256,0,1-256,0", true, true, true, true, true},
        {"Supervisor", "46,1-256,0,3-256,0,3-256,0,3-256,0", true, false, false, false, true},
        {"User", "14,3-256,0,3-256,0,3-256,0,3-256,0", false, false, false, false, true},
        {"Guest", "0,3-256,0,0,0,0", false, false, false, false, true},
        {"a list of single tables", "2,2,1,0,0,0,0", true, false, false, false, false},
        {"unreadable", "47,x-256,0", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const TTableRights rights = TTableRights::Parse(c.rights);
        for (const std::size_t table : {0U, 1U}) {
            EXPECT_EQ(rights.Allows(tvGet, table), c.getAuth) << c.group << " GET " << table;
            EXPECT_EQ(rights.Allows(tvPost, table), c.postAuth) << c.group << " POST " << table;
            EXPECT_EQ(rights.Allows(tvPut, table), c.putAuth) << c.group << " PUT " << table;
            EXPECT_EQ(rights.Allows(tvDelete, table), c.deleteAuth) << c.group << " DELETE";
        }
        EXPECT_EQ(rights.Allows(tvGet, 2), c.getOther) << c.group << " GET another table";
    }
}

// The model's tables over the wire, as the platform answers them (its public source,
// mORMot.pas 1.18: TSQLRestServerURIContext.ExecuteORMGet/ExecuteORMWrite, the stock groups'
// AccessRights; and the protocol notes' "ORM tables" section for the list's layout): what each
// stock group may do, the rows' JSON, a change written to the store at once.
TEST_F(RestServer, TheModelsTablesAreServedWithEachGroupsRights) {
    const std::string store =
        ::testing::TempDir() + "tables-" + std::to_string(::getpid()) + ".json";
    // A file left by an earlier run under the same process id would mix with what is read back at
    // the end.
    std::filesystem::remove(store);
    TRestSettings settings;
    // Called by the server when a table has changed; the store then writes itself to the file.
    settings.SaveUsers = [&] { Users.SaveIfModified(store); };
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    TSessionClient admin = Client();
    TSessionClient supervisor = Client();
    TSessionClient user = Client();
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    ASSERT_TRUE(supervisor.Login("Supervisor", "synopse"));
    ASSERT_TRUE(user.Login("User", "synopse"));
    // Expected rows are made from a copy with the hash emptied, because answers leave the hash out
    // even for Admin. The check on the line after the next makes sure the expected text really has
    // it empty.
    TAuthUser userAsAnswered = *Users.FindUser("User");
    userAsAnswered.PasswordHashHexa.clear();
    const std::string userRow = TUserStore::UserJson(userAsAnswered);
    ASSERT_NE(userRow.find(R"("PasswordHashHexa":"")"), std::string::npos) << userRow;
    std::string groups = "[";
    for (const TAuthGroup& group : Users.Groups()) {
        // A size of 1 means that only the opening bracket is there yet: the first row is then
        // preceded by a line end and the later ones by a comma and a line end.
        groups += (groups.size() == 1 ? "\r\n" : ",\r\n") + TUserStore::GroupJson(group);
    }
    groups += "]";
    // Refused by the group's rights: 403, as the platform answers (its clients then call their
    // authentication-failed handler).
    const std::string refused = Forbidden;
    const std::string driverHash = page::PageSha256Hex("saltroute66");
    // Gives no RowID: the store assigns the next one, 4, and the cases below count on that number.
    const std::string newDriver = R"({"LogonName":"Driver","DisplayName":"Driver One",)"
                                  R"("PasswordHashHexa":")" +
                                  driverHash + R"(","GroupRights":3})";
    // The cases run in order on one store. Driver is added as row 4, then gets the display name
    // Chauffeur, and the later reads expect both. A PUT changes the members it names and leaves
    // the rest; an empty hash in it means no change, which the login with "route66" further down
    // confirms. A case inserted between them must keep these rows as they are.
    const struct {
        const char* what;
        TSessionClient* who; // null: unsigned
        const char* method;
        const char* target;
        std::string body;
        int status;
        std::string answer; // "*": not compared
    } cases[] = {
        {"Admin lists the groups", &admin, "GET", "/TalCard/AuthGroup?select=*", "", 200, groups},
        {"Admin reads a user", &admin, "GET", "/TalCard/AuthUser/3", "", 200, userRow},
        {"the table's name in any case", &admin, "GET", "/TalCard/authuser/3", "", 200, userRow},
        {"no such row", &admin, "GET", "/TalCard/AuthUser/99", "", 404, "*"},
        {"some members of every row", &admin, "GET", "/TalCard/AuthUser?select=id,LogonName", "",
         200,
         "[\r\n{\"ID\":1,\"LogonName\":\"Admin\"},\r\n{\"ID\":2,\"LogonName\":\"Supervisor\"},"
         "\r\n{\"ID\":3,\"LogonName\":\"User\"}]"},
        {"a member the table lacks", &admin, "GET", "/TalCard/AuthGroup?select=Ident%2CColour", "",
         400, "*"},
        {"Admin adds a user", &admin, "POST", "/TalCard/AuthUser", newDriver, 201, ""},
        {"a name taken", &admin, "POST", "/TalCard/AuthUser", R"({"LogonName":"user"})", 400, "*"},
        {"not an object", &admin, "POST", "/TalCard/AuthUser", "[1]", 400, "*"},
        {"Admin changes a member", &admin, "PUT", "/TalCard/AuthUser/4",
         R"({"DisplayName":"Chauffeur"})", 200, ""},
        {"Supervisor reads, without the password's hash", &supervisor, "GET",
         "/TalCard/AuthUser/4", "", 200,
         R"({"RowID":4,"LogonName":"Driver","DisplayName":"Chauffeur","PasswordHashHexa":"",)"
         R"("GroupRights":3,"Data":null})"},
        {"Supervisor lists every member of every row", &supervisor, "GET",
         "/TalCard/AuthUser?select=*", "", 200, "*"},
        {"the hash asked by name", &supervisor, "GET",
         "/TalCard/AuthUser?select=LogonName,PasswordHashHexa", "", 200,
         "[\r\n{\"LogonName\":\"Admin\",\"PasswordHashHexa\":\"\"},\r\n{\"LogonName\":"
         "\"Supervisor\",\"PasswordHashHexa\":\"\"},\r\n{\"LogonName\":\"User\","
         "\"PasswordHashHexa\":\"\"},\r\n{\"LogonName\":\"Driver\",\"PasswordHashHexa\":"
         "\"\"}]"},
        {"Admin sends back the row as read: the password stays", &admin, "PUT",
         "/TalCard/AuthUser/4",
         R"({"RowID":4,"LogonName":"Driver","DisplayName":"Chauffeur","PasswordHashHexa":"",)"
         R"("GroupRights":3})",
         200, ""},
        {"a body nested past any row", &admin, "POST", "/TalCard/AuthUser",
         std::string(100, '[') + std::string(100, ']'), 400, "*"},
        {"the last account that manages the accounts stays", &admin, "DELETE",
         "/TalCard/AuthUser/1", "", 409, "*"},
        {"and its group", &admin, "DELETE", "/TalCard/AuthGroup/1", "", 409, "*"},
        {"Supervisor may not add", &supervisor, "POST", "/TalCard/AuthUser", newDriver, 403,
         refused},
        {"Supervisor may not change", &supervisor, "PUT", "/TalCard/AuthUser/4",
         R"({"GroupRights":1})", 403, refused},
        {"Supervisor may not remove", &supervisor, "DELETE", "/TalCard/AuthUser/4", "", 403,
         refused},
        {"User may not read the users", &user, "GET", "/TalCard/AuthUser?select=*", "", 403,
         refused},
        {"User may not read the groups", &user, "GET", "/TalCard/AuthGroup/1", "", 403, refused},
        {"User may not add", &user, "POST", "/TalCard/AuthGroup", R"({"Ident":"X"})", 403, refused},
        {"unsigned", nullptr, "GET", "/TalCard/AuthUser?select=*", "", 403, Forbidden},
    };
    for (const auto& c : cases) {
        const THttpAnswer answer = c.who != nullptr ? c.who->Call(c.method, c.target, c.body)
                                                    : THttpAnswer{Raw(c.method, c.target).Status,
                                                                  Raw(c.method, c.target).Body};
        EXPECT_EQ(answer.Status, c.status) << c.what;
        if (c.answer != "*") {
            EXPECT_EQ(answer.Body, c.answer) << c.what;
        }
        // Looks for the stored hash of each account, Driver's included once it exists, in the
        // answers of all cases, also those whose body is not compared. An account without a hash
        // would make this fail, since an empty text is found anywhere.
        for (const TAuthUser& account : Users.Users()) {
            EXPECT_EQ(answer.Body.find(account.PasswordHashHexa), std::string::npos)
                << c.what << ": no answer carries a password's hash";
        }
    }
    // Written at once, in the file's layout: the new account logs in with its password.
    std::ifstream in(store);
    // Read while the server is still running, so the change must have been written by the request
    // itself and not at shutdown.
    const std::string written((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(written.find(R"("LogonName":"Driver","DisplayName":"Chauffeur")"), std::string::npos)
        << written;
    TSessionClient driver = Client();
    // Proves two things at once: the hash sent over the wire works for a login, and sending the
    // row back with an empty hash did not erase it.
    EXPECT_TRUE(driver.Login("Driver", "route66"));
    // Removed, it no longer logs in, and the file says so.
    EXPECT_EQ(admin.Call("DELETE", "/TalCard/AuthUser/4", "").Status, 200);
    // Removing the same row twice is not a quiet success: the second time it is gone and the
    // answer is 404.
    EXPECT_EQ(admin.Call("DELETE", "/TalCard/AuthUser/4", "").Status, 404);
    TSessionClient again = Client();
    EXPECT_FALSE(again.Login("Driver", "route66"));
    std::ifstream after(store);
    const std::string rewritten((std::istreambuf_iterator<char>(after)),
                                std::istreambuf_iterator<char>());
    EXPECT_EQ(rewritten.find("Driver"), std::string::npos);
    std::filesystem::remove(store);
}

// A list asks the rows it wants, as the platform's in-memory tables take it: one member compared
// to one value, a count, a window; what goes beyond is refused, never answered as if it were not
// there (a tool that finds an account by name, then changes it by its id, must not get Admin's).
TEST_F(RestServer, AListAnswersTheRowsItAsksForOrIsRefused) {
    Server = std::make_unique<TRestServer>(Card, Users, TRestSettings{});
    TSessionClient admin = Client();
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    // Builds the expected answer for a list of ids: ids({2, 3}) gives the rows 2 and 3, each on
    // its own line as the server lays them out.
    const auto ids = [](std::initializer_list<int> rows) {
        std::string answer = "[";
        for (const int row : rows) {
            answer += (answer.size() == 1 ? "\r\n" : ",\r\n") + std::string("{\"ID\":") +
                      std::to_string(row) + "}";
        }
        return answer + "]";
    };
    // In the targets %3D is =, %3E is >, %3C is < and %27 is a quote, so RowID%3E1 asks for
    // RowID>1. RowID and ID name the same member. Of the rows 1, 2, 3 a window with startIndex=1
    // and results=1 skips one and takes one: row 2. Texts match in any case here, though a login
    // needs the name as stored.
    const struct {
        const char* what;
        const char* target;
        int status;
        std::string answer; // "*": not compared
    } cases[] = {
        {"a name, quoted", "/TalCard/AuthUser?select=ID,LogonName&where=LogonName%3D%27User%27",
         200, "[\r\n{\"ID\":3,\"LogonName\":\"User\"}]"},
        {"a name in another case, as the platform collates text",
         "/TalCard/AuthUser?select=ID&where=LogonName%3D%27user%27", 200, ids({3})},
        {"an inlined parameter", "/TalCard/AuthUser?select=ID&where=LogonName%3D%3A(%27User%27)%3A",
         200, ids({3})},
        {"no such name", "/TalCard/AuthUser?select=ID&where=LogonName%3D%27Nobody%27", 200, "[]"},
        {"ids past 1", "/TalCard/AuthUser?select=ID&where=RowID%3E1", 200, ids({2, 3})},
        {"ids up to 2", "/TalCard/AuthUser?select=ID&where=ID%3C%3D2", 200, ids({1, 2})},
        {"not a group", "/TalCard/AuthUser?select=ID&where=GroupRights%3C%3E1", 200, ids({2, 3})},
        {"no select: the ids", "/TalCard/AuthUser", 200, ids({1, 2, 3})},
        {"a count", "/TalCard/AuthUser?select=count(*)", 200, "[\r\n{\"count(*)\":3}]"},
        {"a count of some", "/TalCard/AuthUser?select=count(*)&where=ID%3E1", 200,
         "[\r\n{\"count(*)\":2}]"},
        {"a window", "/TalCard/AuthUser?select=ID&startIndex=1&results=1", 200, ids({2})},
        {"a window past the end", "/TalCard/AuthUser?select=ID&startIndex=5", 200, "[]"},
        {"two conditions", "/TalCard/AuthUser?select=ID&where=ID%3E1%20AND%20ID%3C3", 400, "*"},
        {"a member the table lacks", "/TalCard/AuthUser?select=ID&where=Colour%3D1", 400, "*"},
        {"an unquoted text", "/TalCard/AuthUser?select=ID&where=LogonName%3DUser", 400, "*"},
        {"an order, not taken", "/TalCard/AuthUser?select=ID&sort=LogonName", 400, "*"},
        {"another parameter", "/TalCard/AuthUser?select=ID&colour=red", 400, "*"},
        {"a negative window", "/TalCard/AuthUser?select=ID&results=-1", 400, "*"},
        {"a condition twice", "/TalCard/AuthUser?select=ID&where=ID%3D1&where=ID%3D2", 400, "*"},
    };
    for (const auto& c : cases) {
        const THttpAnswer answer = admin.Call("GET", c.target, "");
        EXPECT_EQ(answer.Status, c.status) << c.what;
        if (c.answer != "*") {
            EXPECT_EQ(answer.Body, c.answer) << c.what;
        }
    }
    // The same asked by a statement in the body of a GET of the root, as the platform's clients
    // send it to retrieve a list, count rows or find one.
    TSessionClient user = Client();
    ASSERT_TRUE(user.Login("User", "synopse"));
    // The statement has the same limits as the query: one condition, a window, no order. LIMIT 2
    // OFFSET 1 skips row 1 and gives 2 and 3. The group's rights hold on this way in too, so User
    // gets 403 for a statement that works for Admin.
    const struct {
        const char* what;
        TSessionClient* who;
        const char* statement;
        int status;
        std::string answer;
    } statements[] = {
        {"a name", &admin, "SELECT ID,LogonName FROM AuthUser WHERE LogonName='User'", 200,
         "[\r\n{\"ID\":3,\"LogonName\":\"User\"}]"},
        {"keywords in any case", &admin, "select ID from authuser where RowID>1 limit 1", 200,
         ids({2})},
        {"a window", &admin, "SELECT ID FROM AuthUser LIMIT 2 OFFSET 1", 200, ids({2, 3})},
        {"a count", &admin, "SELECT count(*) FROM AuthGroup", 200, "[\r\n{\"count(*)\":4}]"},
        {"an order, not taken", &admin, "SELECT ID FROM AuthUser ORDER BY LogonName", 400, "*"},
        {"another table", &admin, "SELECT * FROM sqlite_master", 400, "*"},
        {"not a select", &admin, "DELETE FROM AuthUser", 400, "*"},
        {"a User may not read the users", &user, "SELECT ID FROM AuthUser", 403, "*"},
    };
    for (const auto& s : statements) {
        // The target is the bare root; the table is named in the statement alone.
        const THttpAnswer answer = s.who->Call("GET", "/TalCard", s.statement);
        EXPECT_EQ(answer.Status, s.status) << s.what;
        if (s.answer != "*") {
            EXPECT_EQ(answer.Body, s.answer) << s.what;
        }
    }
}

// The platform's clients keep a table's rows until the server's state moves: STATE answers it,
// and it moves with every change a table takes (and only then).
TEST_F(RestServer, TheServersStateMovesWhenATableChanges) {
    Server = std::make_unique<TRestServer>(Card, Users, TRestSettings{});
    TSessionClient admin = Client();
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    // The number is read from the headers of the answer just received, which works because a
    // page's calls also pass through Raw.
    const auto state = [&] {
        EXPECT_EQ(admin.Call("STATE", "/TalCard", "").Status, 200);
        return Header("Server-InternalState");
    };
    const std::string first = state();
    EXPECT_EQ(state(), first) << "reading changes nothing";
    EXPECT_EQ(admin.Call("GET", "/TalCard/AuthUser?select=*", "").Status, 200);
    EXPECT_EQ(state(), first);
    EXPECT_EQ(admin.Call("PUT", "/TalCard/AuthUser/3", R"({"DisplayName":"Someone"})").Status,
              200);
    const std::string changed = state();
    EXPECT_NE(changed, first);
    // The row does not exist, so nothing is written and the state must stay: moving it would make
    // clients throw away rows that are still good.
    EXPECT_EQ(admin.Call("PUT", "/TalCard/AuthUser/99", R"({"DisplayName":"Nobody"})").Status,
              404);
    EXPECT_EQ(state(), changed) << "a refused change is no change";
}

// A change the store cannot take is undone: the answer says it failed, and what is read after,
// what logs in and what quit would write is the store as it was.
TEST_F(RestServer, AChangeThatCannotBeWrittenIsNotInEffect) {
    bool writable = true;
    TRestSettings settings;
    // Reads writable at each call, so the test can turn the failure on after the login and off
    // again at the end.
    settings.SaveUsers = [&] {
        if (!writable) {
            throw std::runtime_error("cannot write the user store: disk full");
        }
    };
    Server = std::make_unique<TRestServer>(Card, Users, settings);
    TSessionClient admin = Client();
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    writable = false;
    const std::string newHash = page::PageSha256Hex("saltchanged");
    // One case for each kind of change: a member, a new row, a removed row, and a group's rights.
    // Each has to be undone in full, since the next starts from the same store.
    const struct {
        const char* what;
        const char* method;
        const char* target;
        std::string body;
    } cases[] = {
        {"a new password", "PUT", "/TalCard/AuthUser/3",
         R"({"PasswordHashHexa":")" + newHash + R"("})"},
        {"a new account", "POST", "/TalCard/AuthUser",
         R"({"LogonName":"Driver","PasswordHashHexa":")" + newHash + R"(","GroupRights":3})"},
        {"an account removed", "DELETE", "/TalCard/AuthUser/2", ""},
        {"a group's rights", "PUT", "/TalCard/AuthGroup/3", R"({"AccessRights":"0,0,0,0,0"})"},
    };
    // The whole store as text. Comparing it after each case finds any member left changed, not
    // only the one the request named.
    const std::string before = Users.Serialize();
    for (const auto& c : cases) {
        const THttpAnswer answer = admin.Call(c.method, c.target, c.body);
        EXPECT_EQ(answer.Status, 500) << c.what;
        EXPECT_NE(answer.Body.find("nothing was changed"), std::string::npos) << c.what;
        EXPECT_EQ(Users.Serialize(), before) << c.what;
    }
    TSessionClient user = Client();
    EXPECT_TRUE(user.Login("User", "synopse")) << "the old password holds";
    TSessionClient driver = Client();
    EXPECT_FALSE(driver.Login("Driver", "changed"));
    writable = true;
    // The removal that failed above now succeeds, so an undone change leaves nothing behind that
    // stands in the way of a later one.
    EXPECT_EQ(admin.Call("DELETE", "/TalCard/AuthUser/2", "").Status, 200);
}

} // namespace
} // namespace tal::service::rest

// The statistics call: signed, its members named as the platform's monitor names them, the
// counts following the calls made, the per-table, per-method and per-interface lists on request.
TEST_F(RestServer, TheStatisticsFollowTheCallsInThePlatformsLayout) {
    // Refused, yet it counts as a request and as an error in the numbers below. It belongs to the
    // sequence and cannot be moved or repeated without changing them.
    EXPECT_EQ(Raw("GET", "/TalCard/stat").Status, 403) << "not without a session";
    TSessionClient admin = Client();
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    ASSERT_EQ(admin.Call("POST", "/TalCard/TalCard.Connect").Status, 200);
    ASSERT_EQ(admin.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
    ASSERT_EQ(admin.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
    ASSERT_EQ(admin.Call("GET", "/TalCard/AuthUser/3").Status, 200);
    ASSERT_EQ(admin.Call("GET", "/TalCard/AuthUser/99").Status, 404);
    ASSERT_EQ(admin.Call("DELETE", "/TalCard/AuthGroup/99").Status, 404);

    const auto plain = admin.Call("GET", "/TalCard/stat");
    ASSERT_EQ(plain.Status, 200);
    // The ordered kind keeps members as they were written; the plain json type would sort them by
    // name and the comparison of their order would mean nothing.
    const auto stats = nlohmann::ordered_json::parse(plain.Body);
    std::vector<std::string> members;
    for (const auto& [name, value] : stats.items()) {
        members.push_back(name);
    }
    const std::vector<std::string> expected = {"Name",
                                               "Processing",
                                               "TaskCount",
                                               "TotalTime",
                                               "LastTime",
                                               "MinimalTime",
                                               "AverageTime",
                                               "MaximalTime",
                                               "PerSec",
                                               "Errors",
                                               "Input",
                                               "Output",
                                               "InputThroughput",
                                               "OutputThroughput",
                                               "CurrentRequestCount",
                                               "ClientsCurrent",
                                               "ClientsMax",
                                               "StartDate",
                                               "Success",
                                               "ServiceMethod",
                                               "ServiceInterface",
                                               "Created",
                                               "Read",
                                               "Updated",
                                               "Deleted",
                                               "CurrentThreadCount"};
    EXPECT_EQ(members, expected);
    // 1 refused + 2 login steps + 3 interface calls + 3 table calls = 9, of which 3 failed, which
    // leaves 6. A table call is counted by its kind even when the row is not found: the read of
    // user 99 is one of the 2 reads, and the failed removal is the 1 in Deleted.
    const struct {
        const char* member;
        std::uint64_t value;
    } counts[] = {
        // the refused stat, the two login steps, 3 interface calls, 3 table calls; not itself
        {"TaskCount", 9},
        {"Errors", 3}, // the refused stat and the two rows not found
        {"Success", 6},
        {"ServiceMethod", 2}, // the login's two steps (the refused stat
                              // reached no method)
        {"ServiceInterface", 3},
        {"Read", 2},
        {"Deleted", 1},
        {"Created", 0},
        {"ClientsCurrent", 1},
    };
    for (const auto& count : counts) {
        EXPECT_EQ(stats.at(count.member).get<std::uint64_t>(), count.value) << count.member;
    }
    EXPECT_TRUE(stats.at("TotalTime").contains("MicroSec"));
    EXPECT_FALSE(stats.contains("tables")) << "only on request";

    const auto all = nlohmann::json::parse(admin.Call("GET", "/TalCard/stat?withall=1").Body);
    // Stops the test here on a wrong size, because the lines below index into the array and would
    // read past its end.
    ASSERT_EQ(all.at("tables").size(), 2U);
    EXPECT_EQ(all.at("tables")[0].begin().key(), "AuthGroup");
    EXPECT_EQ(all.at("tables")[1]["AuthUser"][0]["read"]["TaskCount"], 2);
    // The removal of group 99 is the one write tried on that table, and it failed.
    EXPECT_EQ(all.at("tables")[0]["AuthGroup"][0]["write"]["Errors"], 1);
    const nlohmann::json& interfaces = all.at("interfaces");
    // Two entries for three calls: Connect and GetStatus, the second with a count of 2. Methods of
    // the interface that were not called are not listed.
    ASSERT_EQ(interfaces.size(), 2U);
    EXPECT_EQ(interfaces[1]["TalCard.GetStatus"]["TaskCount"], 2);
    EXPECT_EQ(all.at("methods")[0].begin().key(), "Auth");
    EXPECT_EQ(all.at("methods")[1]["Stat"]["TaskCount"], 1) << "the first stat call";

    // Each list has a parameter of its own; withall=1 above stands for all of them.
    const auto tables = nlohmann::json::parse(admin.Call("GET", "/TalCard/stat?withtables=1").Body);
    EXPECT_TRUE(tables.contains("tables"));
    EXPECT_FALSE(tables.contains("interfaces"));
    // The address with /json gives the same members laid out on lines, indented by two spaces.
    const auto laidOut = admin.Call("GET", "/TalCard/stat/json");
    EXPECT_NE(laidOut.Body.find("\n  \"Name\""), std::string::npos) << laidOut.Body;
}

// Each value is read twice, as microseconds and as bytes. Times go by 1000 and then by 60, sizes
// by 1024: 1500 is 1.50ms but 1.5 KB, rounded from 1.46.
TEST(ServerMonitor, TimesAndSizesReadAsThePlatformWritesThem) {
    const struct {
        std::uint64_t value;
        const char* time;
        // One decimal at most, and none when it would be zero: 3072 bytes are "3 KB". 61000000
        // microseconds are 61 seconds, written 1m01.
        const char* size;
    } cases[] = {
        {0, "0us", "0 B"},
        {999, "999us", "999 B"},
        {1500, "1.50ms", "1.5 KB"},
        {3072, "3.07ms", "3 KB"},
        {2500000, "2.50s", "2.4 MB"},
        {61000000, "1m01", "58.2 MB"},
        {7200000000, "2h00", "6.7 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TServerMonitor::TimeText(c.value), c.time) << c.value;
        EXPECT_EQ(TServerMonitor::SizeText(c.value), c.size) << c.value;
    }
}

// The inputs from "f" to "foobar" go through the three possible lengths of the last group: one
// byte left gives two padding signs, two bytes give one, none gives none. The last case has bytes
// above 0x7F, which fail if they are taken as signed, and needs the character '/'.
TEST(HttpText, Base64IsRfc4648s) {
    const struct {
        std::string bytes;
        const char* text;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"\xff\xfe\x7f", "//5/"}};
    for (const auto& c : cases) {
        // Built from the iterators so that each char is converted to an unsigned byte: 0xFF
        // becomes 255 even where char is signed.
        EXPECT_EQ(Base64(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end())), c.text)
            << c.text;
    }
}

} // namespace
} // namespace tal::service::rest

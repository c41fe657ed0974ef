// The HTTP host against clients that hold, trickle, flood or bend the protocol: every page still
// gets its answer at once, and every request gets the platform's answer. Each case is bounded.
#include "core/ScopeGuard.h"
#include "pageclient/HttplibExchange.h"
#include "pageclient/SessionClient.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "support/FakeCardSource.h"
#include "support/RawHttp.h"
#include "support/ServiceOverHttp.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tal::service::rest {
namespace {

using namespace std::chrono_literals;
using page::HttplibExchange;
using page::TSessionClient;
using testing::SlowBuildFactor;
using testing::TRawConnection;
using Clock = std::chrono::steady_clock;

// A thread that is told to stop and joined however the test ends.
class TBackground {
public:
    explicit TBackground(std::function<void(const std::atomic<bool>& done)> work)
        : FThread([this, work = std::move(work)] { work(FDone); }) {}
    ~TBackground() {
        FDone = true;
        FThread.join();
    }
    TBackground(const TBackground&) = delete;
    TBackground& operator=(const TBackground&) = delete;

private:
    std::atomic<bool> FDone{false};
    std::thread FThread;
};

// What "answered at once" allows, stretched in the slow sanitizer builds.
const auto AtOnce = 100ms * SlowBuildFactor;

struct HttpHostLimits : testing::TServiceOverHttp {
    HttpHostLimits() : TServiceOverHttp(THttpHost::DefaultAddresses()) {}

    std::unique_ptr<httplib::Client> Client() {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", Host->Port());
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        // A test that fails must not hang: no answer within this is no answer.
        client->set_connection_timeout(10, 0);
        client->set_read_timeout(10, 0);
        return client;
    }
    // A key whose files (F1.DDD...) wait for the page, each read of them blocked until the
    // promise answered is kept, as a key that stopped answering; a fetch waits the deadline.
    std::promise<void> StalledKey(std::chrono::milliseconds deadline, int files) {
        std::promise<void> release;
        Card.SetFileReader([released = release.get_future().share()](
                               const std::string&, std::int32_t, std::vector<std::uint8_t>&,
                               const std::string&, const std::optional<core::TFileIdentity>&) {
            released.wait();
            return service::TTalCard::TFileRead::frUnreadable;
        });
        Card.SetKeyReadDeadline(deadline);
        Card.Connect();
        Card.Receive(nullptr, 0, download::dsetConnecting, "/media/k", "", 0);
        Card.Receive(nullptr, 0, download::dsetConnected, "/media/k", "", 0);
        for (int i = 1; i <= files; ++i) {
            Card.Receive(nullptr, 0, download::dsetDataAvailable, "/media/k",
                         "/media/k/F" + std::to_string(i) + ".DDD", 4);
        }
        return release;
    }
    // How long one signed GetStatus of a fresh page takes, its login apart.
    Clock::duration TimeOfAFreshPagesPoll() {
        auto http = Client();
        TSessionClient page(HttplibExchange(*http));
        EXPECT_TRUE(page.Login("User", "synopse"));
        const auto start = Clock::now();
        EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
        return Clock::now() - start;
    }
};

TEST_F(HttpHostLimits, IdleConnectionsDoNotKeepAPageWaiting) {
    std::vector<std::unique_ptr<TRawConnection>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<TRawConnection>(Host->Port()));
        ASSERT_TRUE(idle.back()->Connected()) << i;
    }
    std::this_thread::sleep_for(100ms); // every one accepted and waiting
    EXPECT_LT(TimeOfAFreshPagesPoll(), AtOnce);
}

TEST_F(HttpHostLimits, ClientsTricklingTheirHeadersDoNotHoldThePagesUp) {
    std::vector<std::unique_ptr<TRawConnection>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<TRawConnection>(Host->Port()));
    }
    const TBackground trickle([&](const std::atomic<bool>& done) {
        const std::string head = "GET /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n";
        for (std::size_t sent = 0; !done && sent < head.size(); ++sent) {
            for (const auto& connection : slow) {
                connection->Send(head.substr(sent, 1));
            }
            for (int tenth = 0; tenth < 10 && !done; ++tenth) {
                std::this_thread::sleep_for(100ms);
            }
        }
    });
    auto http = Client();
    TSessionClient page(HttplibExchange(*http));
    ASSERT_TRUE(page.Login("User", "synopse"));
    auto slowest = Clock::duration::zero();
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
        const auto start = Clock::now();
        ASSERT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Status, 200);
        slowest = std::max(slowest, Clock::now() - start);
    }
    EXPECT_LT(slowest, AtOnce);
    // A head still unfinished after the header deadline is cut off.
    EXPECT_TRUE(slow.front()->ClosedByPeer(THttpHost::HeaderDeadline + 2s));
}

TEST_F(HttpHostLimits, ThirtyTwoPollingPagesLeaveRoomForAThirtyThird) {
    std::atomic<int> polls{0};
    std::vector<std::unique_ptr<TBackground>> pages;
    for (int i = 0; i < 32; ++i) {
        pages.push_back(std::make_unique<TBackground>([&](const std::atomic<bool>& done) {
            auto http = Client();
            TSessionClient page(HttplibExchange(*http));
            if (!page.Login("User", "synopse")) {
                return;
            }
            while (!done) {
                if (page.Call("POST", "/TalCard/TalCard.GetStatus").Status == 200) {
                    ++polls;
                }
            }
        }));
    }
    for (const auto until = Clock::now() + 10s; polls < 320 && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(polls, 320) << "the 32 pages poll";
    EXPECT_LT(TimeOfAFreshPagesPoll(), AtOnce);
}

TEST_F(HttpHostLimits, AFetchThatWaitsOnItsFileHoldsNoOtherPageUp) {
    // A key file that gives its bytes only when the test says so, as a slow key would.
    const std::string path = "/media/k/slow.DDD";
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    Card.SetFileReader([released](const std::string&, std::int32_t, std::vector<std::uint8_t>& data,
                                  const std::string&, const std::optional<core::TFileIdentity>&) {
        released.wait();
        data = {'d', 'a', 't', 'a'};
        return service::TTalCard::TFileRead::frRead;
    });
    Card.Connect();
    Card.Receive(nullptr, 0, download::dsetConnecting, "/media/k", "", 0);
    Card.Receive(nullptr, 0, download::dsetDataAvailable, "/media/k", path, 4);
    std::atomic<int> fetched{0};
    {
        const TBackground fetch([&](const std::atomic<bool>&) {
            auto http = Client();
            TSessionClient page(HttplibExchange(*http));
            if (page.Login("User", "synopse")) {
                fetched = page.Call("POST", "/TalCard/TalCard.GetData", "[1]").Status;
            }
        });
        std::this_thread::sleep_for(300ms); // the fetch now waits for the pipe
        EXPECT_EQ(fetched, 0);
        EXPECT_LT(TimeOfAFreshPagesPoll(), AtOnce);
        release.set_value();
    }
    EXPECT_EQ(fetched, 200);
}

// A key whose file system stopped answering, fetched from by more pages than there are worker
// threads: each fetch has the platform's error at the read deadline, a card image read after
// it is answered at once, the status stays that of a plugged key, and stopping the host waits
// for none of the stuck reads.
TEST_F(HttpHostLimits, AStalledKeyHoldsNoOtherFetchNorTheStop) {
    constexpr int Files = THttpHost::WorkerThreads + 8;
    std::promise<void> release = StalledKey(300ms, Files);
    std::atomic<int> refused{0};
    std::atomic<int> answered{0};
    std::vector<std::unique_ptr<TBackground>> fetches;
    // Lets the stuck reads go however the test ends, before the fetches are joined.
    const core::TFinally unstall([&] { release.set_value(); });
    for (int id = 1; id <= Files; ++id) {
        fetches.push_back(std::make_unique<TBackground>([&, id](const std::atomic<bool>&) {
            auto http = Client();
            TSessionClient page(HttplibExchange(*http));
            if (page.Login("User", "synopse")) {
                const auto answer =
                    page.Call("POST", "/TalCard/TalCard.GetData", "[" + std::to_string(id) + "]");
                refused += answer.Status == 200 && answer.Body == R"({"result":["",-1]})" ? 1 : 0;
            }
            ++answered;
        }));
    }
    for (const auto until = Clock::now() + 5s; answered < Files && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(refused, Files) << "each fetch has the platform's error at the deadline";
    service::TTalCardStatusAnswer status;
    Card.GetStatus(status);
    EXPECT_EQ(status.Status, service::tsKeyConnected);

    // Every file was taken, so a card is read; its image comes from memory.
    testing::TFakeCardSource source;
    source.Images[9] = {1, 2, 3};
    for (const auto event :
         {download::dsetConnecting, download::dsetIdentified, download::dsetDataAvailable}) {
        Card.Receive(&source, 9, event, "", "", 0);
    }
    auto http = Client();
    TSessionClient page(HttplibExchange(*http));
    ASSERT_TRUE(page.Login("User", "synopse"));
    const auto start = Clock::now();
    const auto image =
        page.Call("POST", "/TalCard/TalCard.GetData", "[" + std::to_string(Files + 1) + "]");
    EXPECT_LT(Clock::now() - start, AtOnce);
    EXPECT_EQ(image.Body, R"({"result":["AQID",0]})");

    const auto stopping = Clock::now();
    Host->Stop();
    EXPECT_LT(Clock::now() - stopping, 1s) << "no stuck read is waited for";
}

// A fetch still waiting on a stalled key when the program quits (the key read's deadline is
// seconds away) is answered at once, so that stopping the server does not wait for its worker.
TEST_F(HttpHostLimits, AFetchWaitingOnAStalledKeyDoesNotHoldTheQuitUp) {
    std::promise<void> release = StalledKey(60s, 1);
    const core::TFinally unstall([&] { release.set_value(); });
    std::atomic<bool> fetched{false};
    const TBackground fetch([&](const std::atomic<bool>&) {
        auto http = Client();
        TSessionClient page(HttplibExchange(*http));
        if (page.Login("User", "synopse")) {
            page.Call("POST", "/TalCard/TalCard.GetData", "[1]");
        }
        fetched = true;
    });
    std::this_thread::sleep_for(500ms); // the fetch waits on the key
    ASSERT_FALSE(fetched);
    const auto stopping = Clock::now();
    Card.StopWaitingForKeys();
    Host->Stop();
    EXPECT_LT(Clock::now() - stopping, 1s * SlowBuildFactor) << "the waiting fetch is let go";
}

TEST_F(HttpHostLimits, EveryRequestGetsThePlatformsAnswer) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        int Status;
        const char* Expected; // in the answer, when not empty
    };
    const std::string length = "Content-Length: 2\r\n";
    const TCase cases[] = {
        {"a body without a length is empty",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "Content-Length: 12"},
        {"a verb of the platform outside the common ones",
         "LOCK /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, ""},
        {"an unknown verb, from a page",
         "FOO /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\nOrigin: http://page.test\r\n\r\n",
         400, "\"errorText\":\"Unknown VERB\""},
        {"two lengths",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n" + length + length + "\r\n[]",
         400, ""},
        {"a length and chunks",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n" + length +
             "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         400, ""},
        // A coding other than chunked alone: the body would be read as the next request.
        {"chunked then another coding",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n"
         "Transfer-Encoding: chunked, identity\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         501, ""},
        {"a coding that is not chunked",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n"
         "Transfer-Encoding: xchunked\r\n\r\nGET /TalCard/Timestamp HTTP/1.1\r\n\r\n",
         501, ""},
        {"two codings on two lines (the parser itself refuses them)",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         400, ""},
        {"chunked alone, in any case",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n"
         "Transfer-Encoding: Chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
         200, ""},
        {"too many header lines",
         [] {
             std::string head = "GET /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n";
             for (int i = 0; i < 200; ++i) {
                 head += "X-Filler-" + std::to_string(i) + ": 1\r\n";
             }
             return head + "\r\n";
         }(),
         431, ""},
        {"a header too long",
         "GET /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70000, 'b') +
             "\r\n\r\n",
         431, ""},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRawConnection connection(Host->Port());
        ASSERT_TRUE(connection.Send(c.Bytes));
        const auto start = Clock::now();
        const std::string answer = connection.ReadAnswer(3s);
        EXPECT_LT(Clock::now() - start, AtOnce) << "answered at once";
        ASSERT_GE(answer.size(), 12u) << "no answer";
        EXPECT_EQ(std::atoi(answer.c_str() + 9), c.Status) << answer.substr(0, 200);
        EXPECT_NE(answer.find(c.Expected), std::string::npos) << answer.substr(0, 400);
    }
    // The unknown verb's refusal carries the cross-origin lines, so the page can read it.
    TRawConnection page(Host->Port());
    page.Send(
        "FOO /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\nOrigin: http://page.test\r\n\r\n");
    const std::string answer = page.ReadAnswer(3s);
    EXPECT_NE(answer.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Server-InternalState: 1\r\n"), std::string::npos) << answer;
}

// More clients than the table holds, each sending a byte every half second, of its head or of
// a body it announced: they hold no descriptor a page needs, since a page's connection takes the
// place of the slowest sender. The head's deadline is longer than the test, so that what frees
// room is the rate alone.
TEST_F(HttpHostLimits, ATableFullOfSlowSendersMakesRoomForPages) {
    struct TCase {
        const char* Name;
        std::string Opening; // sent at once
        char Trickled;       // then one byte of this every half second
    };
    const TCase cases[] = {
        {"bodies",
         "POST /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n",
         '['},
        {"heads", "GET /TalCard/Timestamp HTTP/1.1\r\nHost: localhost\r\n", 'X'},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::unique_ptr<TRawConnection>> slow;
        for (std::size_t i = 0; i < THttpHost::MaxConnections + 18; ++i) {
            slow.push_back(std::make_unique<TRawConnection>(Host->Port()));
            ASSERT_TRUE(slow.back()->Connected()) << i;
            slow.back()->Send(c.Opening);
        }
        const TBackground trickle([&](const std::atomic<bool>& done) {
            while (!done) {
                for (const auto& connection : slow) {
                    connection->Send(std::string(1, c.Trickled));
                }
                for (int tenth = 0; tenth < 5 && !done; ++tenth) {
                    std::this_thread::sleep_for(100ms);
                }
            }
        });
        std::this_thread::sleep_for(1500ms); // every one accepted and sending slowly
        int answered = 0;
        for (int page = 0; page < 10; ++page) {
            auto http = Client();
            TSessionClient client(HttplibExchange(*http));
            answered += client.Login("User", "synopse") &&
                                client.Call("POST", "/TalCard/TalCard.GetStatus").Status == 200
                            ? 1
                            : 0;
        }
        EXPECT_EQ(answered, 10);
    }
}

// More tricklers than the table holds, each sending a byte every tenth of a second and connecting
// again at once when closed: every connection is younger than a second, and none is idle but the
// pages'. The pages' fresh connections and their kept-alive one are answered every time.
TEST_F(HttpHostLimits, ReconnectingTricklersLeaveThePagesTheirRoom) {
    constexpr std::size_t Tricklers = THttpHost::MaxConnections + 88;
    std::atomic<int> reconnects{0};
    const TBackground trickle([&](const std::atomic<bool>& done) {
        std::vector<std::unique_ptr<TRawConnection>> slow;
        for (std::size_t i = 0; i < Tricklers && !done; ++i) {
            slow.push_back(std::make_unique<TRawConnection>(Host->Port()));
            slow.back()->Send("G");
        }
        while (!done) {
            for (auto& connection : slow) {
                if (connection->ClosedByPeer(0ms) || !connection->Send("E")) {
                    connection = std::make_unique<TRawConnection>(Host->Port());
                    connection->Send("G");
                    ++reconnects;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(1500ms); // the table full, the tricklers reconnecting
    auto keptAlive = Client();
    TSessionClient polling(HttplibExchange(*keptAlive));
    ASSERT_TRUE(polling.Login("User", "synopse"));
    int fresh = 0;
    int kept = 0;
    constexpr int Rounds = 26;
    for (int round = 0; round < Rounds; ++round) {
        auto http = Client();
        TSessionClient page(HttplibExchange(*http));
        fresh += page.Login("User", "synopse") &&
                         page.Call("POST", "/TalCard/TalCard.GetStatus").Status == 200
                     ? 1
                     : 0;
        kept += polling.Call("POST", "/TalCard/TalCard.GetStatus").Status == 200 ? 1 : 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(fresh, Rounds) << "fresh connections";
    EXPECT_EQ(kept, Rounds) << "the kept-alive connection";
    EXPECT_GT(reconnects.load(), 0) << "the tricklers were closed and came again";
}

// What a client written for the original may send and the platform answers, over the wire. The
// platform's REST server matches the verb without regard to case (mORMot.pas, TSQLRestServer.URI:
// the method is read with IdemPChar against upper-case names), and its method-based service
// Timestamp answers whatever follows its name but "info" (mORMot.pas, TSQLRestServer.Timestamp:
// only Ctxt.URIBlobFieldName = 'info' differs); an unknown verb stays refused.
TEST_F(HttpHostLimits, VerbsInAnyCaseAndTimestampPathsAsThePlatformAnswers) {
    struct TCase {
        const char* Name;
        std::string Request;
        int Status;
        const char* Expected; // in the answer
        bool Body;            // the answer carries a body
    };
    const std::string host = " HTTP/1.1\r\nHost: localhost\r\n";
    const TCase cases[] = {
        {"get", "get /TalCard/Timestamp" + host + "\r\n", 200, "Content-Type: text/plain", true},
        {"Post", "Post /TalCard/Timestamp" + host + "Content-Length: 0\r\n\r\n", 200,
         "Server-InternalState: 1", true},
        {"head", "head /TalCard/Timestamp" + host + "\r\n", 200, "Content-Length: ", false},
        {"options (a pre-flight)",
         "options /TalCard/TalCard.Connect" + host +
             "Origin: http://page.test\r\n"
             "Access-Control-Request-Method: POST\r\n\r\n",
         200, "Access-Control-Allow-Origin: *", false},
        {"Timestamp/", "GET /TalCard/Timestamp/" + host + "\r\n", 200, "Content-Type: text/plain",
         true},
        {"Timestamp/anything", "GET /TalCard/Timestamp/anything" + host + "\r\n", 200,
         "Content-Type: text/plain", true},
        {"timestamp in lower case, with a query", "GET /talcard/timestamp?x=1" + host + "\r\n", 200,
         "Content-Type: text/plain", true},
        {"an unknown verb in lower case", "foo /TalCard/Timestamp" + host + "\r\n", 400,
         "\"errorText\":\"Unknown VERB\"", true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TRawConnection connection(Host->Port());
        ASSERT_TRUE(connection.Send(c.Request));
        // Without a body the length announced never comes: what came by then is the answer.
        const std::string answer = connection.ReadAnswer(c.Body ? 3000ms : 500ms);
        ASSERT_GE(answer.size(), 12u) << "no answer";
        EXPECT_EQ(std::atoi(answer.c_str() + 9), c.Status) << answer;
        EXPECT_NE(answer.find(c.Expected), std::string::npos) << answer;
        const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        EXPECT_EQ(!body.empty(), c.Body) << answer;
        if (c.Status == 200 && c.Body) {
            EXPECT_TRUE(std::all_of(body.begin(), body.end(), ::isdigit))
                << "a timestamp: " << body;
        }
    }
}

// The model's tables over the wire, as an administration tool written for the platform reaches
// them (mORMot.pas 1.18, TSQLRestServerURIContext.ExecuteORMGet / ExecuteORMWrite: a row list, one
// row, 201 for an added row, 200 for a change or a removal; the stock groups' AccessRights: a
// User's session is refused these tables with 403, as the platform's server answers it), and its
// statistics. Table requests go to the
// workers: a change writes the store.
TEST_F(HttpHostLimits, TheModelsTablesAnswerEachGroupAsThePlatformDoes) {
    auto adminHttp = Client();
    auto userHttp = Client();
    TSessionClient admin(HttplibExchange(*adminHttp));
    TSessionClient user(HttplibExchange(*userHttp));
    ASSERT_TRUE(admin.Login("Admin", "synopse"));
    ASSERT_TRUE(user.Login("User", "synopse"));
    auto plainHttp = Client();
    const auto Unsigned = [&plainHttp](const char* target) {
        const auto result = plainHttp->Get(target);
        return page::THttpAnswer{result ? result->status : 0, result ? result->body : ""};
    };
    const struct {
        const char* Name;
        TSessionClient* Who; // null: unsigned
        const char* Method;
        const char* Target;
        const char* Body;
        int Status;
        const char* Begins; // the answer's body begins so
    } cases[] = {
        {"the groups", &admin, "GET", "/TalCard/AuthGroup?select=*", "", 200,
         "[\r\n{\"RowID\":1,\"Ident\":\"Admin\",\"SessionTimeout\":10,"},
        {"one user", &admin, "GET", "/TalCard/AuthUser/3", "", 200,
         "{\"RowID\":3,\"LogonName\":\"User\",\"DisplayName\":\"User\",\"PasswordHashHexa\":"},
        {"an account added", &admin, "POST", "/TalCard/AuthUser",
         R"({"LogonName":"Office","DisplayName":"Office","GroupRights":3})", 201, ""},
        {"its name changed", &admin, "PUT", "/TalCard/AuthUser/4", R"({"DisplayName":"Desk"})", 200,
         ""},
        {"as it now reads", &admin, "GET", "/TalCard/AuthUser/4", "", 200,
         "{\"RowID\":4,\"LogonName\":\"Office\",\"DisplayName\":\"Desk\","},
        {"removed", &admin, "DELETE", "/TalCard/AuthUser/4", "", 200, ""},
        {"gone", &admin, "GET", "/TalCard/AuthUser/4", "", 404, ""},
        {"a User's session", &user, "GET", "/TalCard/AuthUser?select=*", "", 403,
         "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Forbidden\"\r\n}"},
        // mORMot.pas TSQLRestServer.Stat and InternalStat: the server monitor's members, then
        // the lists asked for.
        {"the statistics", &admin, "GET", "/TalCard/stat", "", 200,
         "{\"Name\":\"\",\"Processing\":false,\"TaskCount\":"},
        {"with the tables", &admin, "GET", "/TalCard/Stat?withtables=1", "", 200, "{\"Name\""},
        {"not without a session", nullptr, "GET", "/TalCard/stat", "", 403, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const page::THttpAnswer answer =
            c.Who != nullptr ? c.Who->Call(c.Method, c.Target, c.Body) : Unsigned(c.Target);
        EXPECT_EQ(answer.Status, c.Status) << answer.Body;
        EXPECT_EQ(answer.Body.rfind(c.Begins, 0), 0u) << answer.Body;
    }
}

TEST_F(HttpHostLimits, StoppingClosesEveryConnectionAtOnce) {
    std::vector<std::unique_ptr<TRawConnection>> idle;
    for (int i = 0; i < 500; ++i) {
        idle.push_back(std::make_unique<TRawConnection>(Host->Port()));
    }
    TRawConnection trickling(Host->Port());
    trickling.Send("GET /TalCard/Time");
    std::this_thread::sleep_for(100ms);
    const auto start = Clock::now();
    Host->Stop();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_TRUE(trickling.ClosedByPeer(1s));
    EXPECT_TRUE(idle.back()->ClosedByPeer(1s));
}

} // namespace
} // namespace tal::service::rest

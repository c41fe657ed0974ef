// The web service over loopback: a real HTTP client speaking the session protocol, written from
// the protocol note, against the HTTP host.
#include "pageclient/HttplibExchange.h"
#include "pageclient/SessionClient.h"
#include "service/TalCardService.h"
#include "service/rest/HttpHost.h"
#include "support/ServiceOverHttp.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

namespace tal::service::rest {
namespace {

using page::HttplibExchange;
using page::TSessionClient;

// Host, Rest and Card come from the base fixture and live in the test's own process, so a test can
// drive the card directly and watch the result over HTTP. Each Connection() is a separate client,
// so one test can talk over several connections.
struct HttpService : testing::TServiceOverHttp {
    httplib::Client Connection() {
        httplib::Client client("127.0.0.1", Host->Port());
        client.set_tcp_nodelay(true); // as browsers do
        return client;
    }
};

TEST_F(HttpService, APageLogsInAndPollsOnOneKeptAliveConnection) {
    httplib::Client http = Connection();
    // Without this the client closes its connection after each request, and the polls below would
    // never reach the server's limit of requests per connection.
    http.set_keep_alive(true);
    TSessionClient page(HttplibExchange(http));
    ASSERT_TRUE(page.Login("User", "synopse"));
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard._contract_").Body,
              R"({"result":["3FB4FF81F51A9FAA"]})");
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.Connect").Body, R"({"result":[1]})");
    for (int i = 0; i < 50; ++i) { // far past the library's default of 5 requests a connection
        // ASSERT ends the test at the first bad poll, and the streamed index tells how many polls
        // went well before it: 5 means five did.
        ASSERT_EQ(page.Call("POST", "/TalCard/TalCard.GetStatus").Body,
                  R"({"result":[0,0,0,100,"",0]})")
            << i;
    }
    EXPECT_EQ(page.Call("POST", "/TalCard/TalCard.Disconnect").Body, R"({"result":[0]})");
    EXPECT_EQ(page.Logout().Status, 200);
}

TEST_F(HttpService, RefusalsPreflightAndCompressionOnTheWire) {
    httplib::Client http = Connection();
    // Sent without a session signature, hence the 403. The result is false when no answer arrived,
    // so it has to be asserted before `->` is used on it, here and in the tests below.
    auto unsigned_ = http.Post("/TalCard/TalCard.Connect", "[]", "application/json");
    ASSERT_TRUE(unsigned_);
    EXPECT_EQ(unsigned_->status, 403);
    EXPECT_EQ(unsigned_->body, "{\r\n\"errorCode\":403,\r\n\"errorText\":\"Forbidden\"\r\n}");
    EXPECT_EQ(unsigned_->get_header_value("Server-InternalState"), "1");

    auto root = http.Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 400);
    EXPECT_EQ(root->body, "");

    // What a browser sends before a cross-origin JSON POST. The answer has to name the requested
    // header, or the browser would not send the real request.
    httplib::Headers preflightHeaders = {{"Origin", "http://page.test"},
                                         {"Access-Control-Request-Method", "POST"},
                                         {"Access-Control-Request-Headers", "content-type"}};
    auto preflight = http.Options("/TalCard/TalCard.Connect", preflightHeaders);
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 200);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "content-type");
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");

    // The plain answer needs the allow-origin header as well as the preflight: without it a
    // browser keeps the body from the page's script.
    auto stamp = http.Get("/TalCard/Timestamp", httplib::Headers{{"Origin", "http://page.test"}});
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->status, 200);
    EXPECT_EQ(stamp->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(stamp->get_header_value("Content-Type"), "text/plain; charset=UTF-8");

    // A key file of 3000 bytes: its Base64 answer is gzipped for a client that accepts it.
    const std::string key = ::testing::TempDir() + "wire-key";
    // Succeeds also when the directory is left over from an earlier run.
    std::filesystem::create_directories(key);
    const std::string path = key + "/wire.DDD";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the card is told about it.
    std::ofstream(path, std::ios::binary) << std::string(3000, 'w');
    // The card is fed directly, not over HTTP: first the folder of the key, then the file in it
    // with its size, 3000, the same as was written above.
    Card.Connect();
    Card.Receive(nullptr, 0, download::dsetConnecting, key, "", 0);
    Card.Receive(nullptr, 0, download::dsetDataAvailable, key, path, 3000);
    TSessionClient page(HttplibExchange(http, {{"Accept-Encoding", "gzip"}}));
    ASSERT_TRUE(page.Login("User", "synopse"));
    httplib::Client raw = Connection();
    // Otherwise the client would inflate the body itself, and the check of its first byte would
    // not see the gzip header.
    raw.set_decompress(false);
    // The signature travels in the target, so a session opened through one client is used here
    // from another connection. 3000 bytes make 4000 Base64 characters, enough for the server to
    // compress.
    auto zipped = raw.Get(page.Sign("/TalCard/TalCard.GetData?id=1").c_str(),
                          httplib::Headers{{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(zipped);
    EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip");
    // 0x1F is the first byte of every gzip stream.
    EXPECT_EQ(static_cast<unsigned char>(zipped->body[0]), 0x1F);
    auto small = raw.Get(page.Sign("/TalCard/TalCard.GetStatus").c_str(),
                         httplib::Headers{{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(small);
    // An absent header reads as an empty string: this answer of 27 bytes goes out plain although
    // the client accepts gzip.
    EXPECT_EQ(small->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(small->body, R"({"result":[0,0,0,100,"",0]})");
}

// What a raw socket gets back for bytes that are not a request: the status line's code, or 0
// when the server closes without answering.
int RawExchangeStatus(int port, const std::string& bytes) {
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stays -1 when connecting or sending fails, which the caller accepts neither as a drop (0)
    // nor as a 4xx.
    int status = -1;
    // MSG_NOSIGNAL turns a send to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test program. The shutdown after it marks the end of the input, so the
    // server does not wait for more bytes.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        ::shutdown(socket, SHUT_WR);
        char answer[64] = {};
        // MSG_WAITALL collects an answer that comes in pieces, until 63 bytes or the close. The
        // last byte of the buffer stays zero and ends the text for atoi.
        const ssize_t read = ::recv(socket, answer, sizeof answer - 1, MSG_WAITALL);
        // In "HTTP/1.1 400" the code starts at offset 9 and ends at 12, so a shorter read holds no
        // full code. A failed read (-1) counts as 0 too.
        status = read >= 12 ? std::atoi(answer + 9) : 0;
    }
    ::close(socket);
    return status;
}

TEST_F(HttpService, MalformedAndHugeRequestsAreRefusedAndTheServerGoesOn) {
    httplib::Client http = Connection();
    // 2 MiB of body without a signature: 413 rather than 403 shows that the size is judged before
    // the session.
    auto huge =
        http.Post("/TalCard/TalCard.GetData", std::string(2 << 20, '['), "application/json");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->status, 413);
    auto longTarget = http.Get(("/TalCard/TalCard.GetData?id=" + std::string(20000, '1')).c_str());
    ASSERT_TRUE(longTarget);
    EXPECT_EQ(longTarget->status, 414);

    // Bytes that are no proper request: the HTTP library drops the connection (0) or refuses
    // them (4xx); none of them may get through or stop the server.
    const char* const garbage[] = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", // a TLS client hello
        "GET\r\n\r\n",
        "POST /TalCard/TalCard.GetData HTTP/1.1\r\nContent-Length: -5\r\n\r\n[1]",
        "POST /TalCard/TalCard.GetData HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
        "POST /TalCard/TalCard.GetData HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const char* bytes : garbage) {
        const int status = RawExchangeStatus(Host->Port(), bytes);
        EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << status << " for " << bytes;
    }

    // An ordinary request after all the refusals shows that the server still answers.
    auto stamp = http.Get("/TalCard/Timestamp");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->status, 200);
}

TEST_F(HttpService, ASecondServerCannotTakeThePortOfTheFirst) {
    // Two programs on one port would each see only some of a page's requests.
    THttpHost second(*Rest);
    try {
        // Start has to throw here; the line after it is reached only if both hosts got the port.
        second.Start("127.0.0.1", Host->Port());
        ADD_FAILURE() << "the port is taken";
    } catch (const std::runtime_error& e) {
        // The message has to carry both the address with its port and the system's reason, so that
        // whoever starts the program can see what is in the way.
        const std::string message = e.what();
        EXPECT_NE(message.find("127.0.0.1:" + std::to_string(Host->Port())), std::string::npos)
            << message;
        EXPECT_NE(message.find("Address already in use"), std::string::npos) << message;
    }
    // The failed start must leave the first server working.
    auto stamp = Connection().Get("/TalCard/Timestamp");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->status, 200);
}

// A gzip stream of `zeros` zero bytes, made a chunk at a time.
std::string GzipOfZeros(std::size_t zeros) {
    z_stream stream{};
    // 15 is the largest window, 32 KiB, and the added 16 asks zlib for a gzip header and trailer
    // instead of its own. The zeroed stream selects zlib's default allocator.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string chunk(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    // Runs until all input is handed over and consumed. For 1000 zeros one pass sets `left` to 0,
    // and the loop ends once avail_in is 0 as well; for no zeros it is skipped and the finish
    // below writes an empty stream.
    for (std::size_t left = zeros; left > 0 || stream.avail_in > 0;) {
        if (stream.avail_in == 0) {
            const std::size_t now = std::min(left, chunk.size());
            // The same chunk is fed again each time, so 800 MiB of input needs only 1 MiB of
            // memory. The cast is for zlib's non-const pointer; deflate only reads the input.
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
            stream.avail_in = static_cast<uInt>(now);
            left -= now;
        }
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        deflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    int result = Z_OK;
    // Z_FINISH returns Z_OK while output is still pending, so it is repeated with a fresh buffer
    // until the trailer is out.
    while (result != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = deflate(&stream, Z_FINISH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    deflateEnd(&stream);
    return out;
}

long PeakResidentKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // A high-water mark that does not fall when memory is freed, in KiB on Linux. It covers the
    // server too, which runs in this process.
    return usage.ru_maxrss;
}

TEST_F(HttpService, ACompressedBodyIsInflatedOnlyUpToTheBodyCap) {
    const std::string bomb = GzipOfZeros(std::size_t{800} << 20); // 800 MiB in under 1 MiB
    ASSERT_LT(bomb.size(), std::size_t{1} << 20) << "small enough to pass the raw size cap";
    // Taken after the stream is built, so that the cost of making it is not counted against the
    // server.
    const long before = PeakResidentKiB();
    httplib::Client http = Connection();
    httplib::Headers headers = {{"Content-Encoding", "gzip"}};
    auto answer = http.Post("/TalCard/TalCard.GetData", headers, bomb, "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    // 64 * 1024 KiB is 64 MiB: room for ordinary buffers, but far below the 800 MiB of a full
    // inflation.
    EXPECT_LT(PeakResidentKiB() - before, 64L * 1024) << "never more than the cap held";

    // A compressed body within the cap still reaches the service, and the server goes on.
    TSessionClient page(HttplibExchange(http));
    ASSERT_TRUE(page.Login("User", "synopse"));
    const std::string small = GzipOfZeros(1000);
    // Unsigned on purpose: 403 instead of 413 means the body passed the cap and the request got as
    // far as the session check.
    auto unsigned_ =
        Connection().Post("/TalCard/TalCard.GetStatus", headers, small, "application/json");
    ASSERT_TRUE(unsigned_);
    EXPECT_EQ(unsigned_->status, 403);
    auto stamp = Connection().Get("/TalCard/Timestamp");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->status, 200);
}

TEST_F(HttpService, TheDefaultLoopbackAddressesAreServedInBothFamilies) {
    THttpHost loopback(*Rest);
    // Port 0 lets the system pick a free port; both addresses must then answer on the one number
    // that Port() returns.
    loopback.Start(THttpHost::DefaultAddresses(), 0);
    for (const char* host : {"127.0.0.1", "::1"}) {
        httplib::Client client(host, loopback.Port());
        auto stamp = client.Get("/TalCard/Timestamp");
        ASSERT_TRUE(stamp) << host;
        EXPECT_EQ(stamp->status, 200) << host;
    }
    EXPECT_EQ(THttpHost::DefaultAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// Over the wire: a refusal is not held back (it would keep its connection), and right after a
// wrong password even the right one is refused unchecked until the account's period has passed.
TEST_F(HttpService, AfterAWrongPasswordTheAccountIsNotCheckedForAWhile) {
    httplib::Client http = Connection();
    // A new session client for each attempt, so nothing but the server's own memory of the account
    // links them.
    const auto login = [&](const char* password) {
        TSessionClient page(HttplibExchange(http));
        return page.Login("User", password);
    };
    // Read before the first attempt, so the measured time is never shorter than the time since the
    // refusal.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(login("wrong"));
    const bool rightRefused = !login("synopse");
    // Within the period (always, unless the machine stalled): the right password was not checked.
    if (std::chrono::steady_clock::now() - start < TLoginThrottle::FirstDelay) {
        EXPECT_TRUE(rightRefused);
    }
    // Counted from after both attempts, so the period begun by the wrong password is surely over;
    // the 50 ms are a margin.
    std::this_thread::sleep_for(TLoginThrottle::FirstDelay + std::chrono::milliseconds(50));
    EXPECT_TRUE(login("synopse"));
}

} // namespace
} // namespace tal::service::rest

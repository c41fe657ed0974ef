// One HTTP connection of the host: reads each request under its deadlines and caps, hands it to
// the REST layer on a worker thread, and writes the answer back, all on the connection's own
// strand of the I/O threads. Internal to the host.
#pragma once

#include "service/rest/RestServer.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace tal::service::rest::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

class THttpConnection;

// A rate policy of Beast's streams that limits nothing and counts the bytes read, so that the
// host can tell a client that sends slowly from one that sends at a fair pace. The count is
// shared, since the host reads it from another thread than the connection's.
class TReadCountingPolicy {
public:
    TReadCountingPolicy() : FRead(std::make_shared<std::atomic<std::size_t>>(0)) {}
    const std::shared_ptr<std::atomic<std::size_t>>& Read() const { return FRead; }

private:
    friend class beast::rate_policy_access;
    static std::size_t available_read_bytes() noexcept { return Unlimited; }
    static std::size_t available_write_bytes() noexcept { return Unlimited; }
    void transfer_read_bytes(std::size_t n) noexcept { *FRead += n; }
    static void transfer_write_bytes(std::size_t) noexcept {}
    static void on_timer() noexcept {}

    static constexpr std::size_t Unlimited = std::numeric_limits<std::size_t>::max();
    std::shared_ptr<std::atomic<std::size_t>> FRead;
};

// What a connection needs from its host.
class IConnectionHost {
public:
    virtual ~IConnectionHost() = default;
    virtual TRestServer& Rest() = 0;
    virtual void RunOnWorker(std::function<void()> work) = 0;
    // The connection has closed; the host forgets it.
    virtual void Forget(THttpConnection& connection) = 0;
    // Memory that large requests took is given back to the system a moment later.
    virtual void GiveMemoryBackSoon() = 0;
};

class THttpConnection : public std::enable_shared_from_this<THttpConnection> {
public:
    THttpConnection(tcp::socket socket, IConnectionHost& host);

    void Start();
    // Any thread: the connection closes on its own strand.
    void CloseSoon();
    // Whether it waits for a request (and since when): such a connection may be closed for a
    // new one when the host is full.
    bool Idle() const { return FIdle.load(); }
    std::chrono::steady_clock::rep IdleSince() const { return FIdleSince.load(); }
    // While a request's head or body has been coming in for a second or more: the bytes a
    // second it comes at after its first packet (so that one large packet buys no time). Nothing
    // for a request just begun, and while the connection waits, works or answers.
    std::optional<double> ReceiveRate(std::chrono::steady_clock::time_point now) const;
    // Whether a whole request head came in at a fair pace (MinDataRate or more since the
    // connection was accepted): a page's connection, never closed for its age alone.
    bool Proven() const { return FProven.load(); }
    // For a connection not proven that has begun sending: the bytes a second it has sent since
    // it was accepted (counted over at least a few milliseconds, so that a first packet is not
    // judged alone). Nothing for a proven or silent one.
    std::optional<double> RateSinceAccept(std::chrono::steady_clock::time_point now) const;

private:
    // The bytes read since accept over the time since (at least a few milliseconds).
    double BytesPerSecondSinceAccept(std::chrono::steady_clock::time_point now) const;

    using TParser = http::request_parser<http::string_body>;
    using TResponse = http::response<http::string_body>;

    void WaitForRequest();
    void ReadHead();
    void OnHead(beast::error_code error);
    void ReadBody();
    void OnBody(beast::error_code error);
    // A head or body that could not be read: the refusal HTTP gives it, or a plain close when
    // the peer went or a deadline passed.
    void EndOnReadError(beast::error_code error);
    void Dispatch();
    void Answer(TRestResponse answer);
    void Write(TRestResponse answer);
    // Answers with an error body of the REST layer's form and closes.
    void Refuse(int status);
    // After a refusal: stops sending and reads what the client still sends (a body it was told
    // is too large, say) for a short while, so that the close does not reset the connection
    // before the client has read the refusal.
    void Linger();
    void DrainSome();
    void Close();
    // A transfer error that only means the peer went or a deadline passed.
    static bool PeerGone(beast::error_code error);

    beast::basic_stream<tcp, net::any_io_executor, TReadCountingPolicy> FStream;
    std::shared_ptr<std::atomic<std::size_t>> FRead; // bytes read, as the stream counts them
    beast::flat_buffer FBuffer;
    std::optional<TParser> FParser;
    std::shared_ptr<TResponse> FResponse;
    net::steady_timer FDelay;
    IConnectionHost& FHost;
    bool FClosed = false;
    bool FKeepAlive = false;
    bool FHeadOnly = false;
    bool FRefused = false;
    std::size_t FDrained = 0;
    std::atomic<bool> FIdle{true};
    std::atomic<std::chrono::steady_clock::rep> FIdleSince{0};
    std::atomic<bool> FReceiving{false};
    std::atomic<std::chrono::steady_clock::rep> FReceivingSince{0};
    std::atomic<std::size_t> FReadBefore{0}; // FRead when the request's first packet was in
    std::chrono::steady_clock::rep FAcceptedAt = 0;
    std::atomic<bool> FProven{false};
};

} // namespace tal::service::rest::detail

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
#include <memory>
#include <optional>
#include <string>

namespace tal::service::rest::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

class THttpConnection;

// What a connection needs from its host.
class IConnectionHost {
public:
    virtual ~IConnectionHost() = default;
    virtual TRestServer& Rest() = 0;
    virtual void RunOnWorker(std::function<void()> work) = 0;
    // The connection has closed; the host forgets it.
    virtual void Forget(THttpConnection& connection) = 0;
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

private:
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

    beast::tcp_stream FStream;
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
};

} // namespace tal::service::rest::detail

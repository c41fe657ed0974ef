// The HTTP side of the web service, on Boost.Beast: connections are served asynchronously by a
// an I/O thread, and the REST calls that may wait on a file (GetData of a key file, the wrapper
// pages) run on 32 worker threads; the rest (status polls, logins) take microseconds and are
// answered on the I/O thread without two hand-overs. No client, however slow, idle or many,
// holds a thread that another page needs. Every limit below is a named constant with its
// reason. The REST layer beneath stays socket-free.
#pragma once

#include "service/rest/RestServer.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tal::service::rest {

class THttpHost {
public:
    static constexpr int DefaultPort = 8889;
    // Calls that may wait on a file run several at a time; a slow one never holds an I/O thread.
    static constexpr int WorkerThreads = 32;
    // Reading and writing sockets never blocks: one thread keeps up with any number of pages
    // (a second one only contended with it for the same work: fewer answers a second, measured
    // with bench_http_load).
    static constexpr int IoThreads = 1;
    // The largest request body, as sent and once inflated: a GetData call needs a few bytes.
    static constexpr std::size_t MaxRequestBody = 1 << 20;
    // A request head, request line included; past it: 431.
    static constexpr std::size_t MaxHeaderBytes = 64 * 1024;
    // Header lines of one request; past it: 431. Browsers send about twenty.
    static constexpr std::size_t MaxHeaderCount = 100;
    // The request target; past it: 414. Signed URLs are a few hundred bytes.
    static constexpr std::size_t MaxTargetLength = 8 * 1024;
    // From a request's first byte to the end of its head: a client that trickles its head is
    // closed after this, never holding anything another page needs.
    static constexpr std::chrono::seconds HeaderDeadline{5};
    // For the body once the head is in, and for writing an answer out.
    static constexpr std::chrono::seconds TransferDeadline{30};
    // A kept-alive connection with no request in flight is closed after this: a polling page asks
    // several times a second, and a browser reconnects by itself.
    static constexpr std::chrono::seconds IdleKeepAlive{20};
    // Open connections at most; past it one is closed for the new one, so that a flood of idle
    // or slow sockets cannot lock pages out, and the process stays far from its descriptor
    // limit: first the slowest of the connections that have not yet sent a whole request head
    // at MinDataRate, judged by the bytes a second since it was accepted (a trickler that
    // reconnects at once is judged from its first byte, a page's request comes at once); else
    // the one idle the longest, if a second or more; else the slowest sender of a later head or
    // body, if below MinDataRate. A page's connection is never closed for its youth: a new
    // one is refused when nothing else can go.
    static constexpr std::size_t MaxConnections = 512;
    // Bytes a second after a request's first packet, judged once it has been coming in for a
    // second: a page's request comes whole in a packet or two at once, so only a client that
    // sends a few bytes at a time stays below this.
    static constexpr double MinDataRate = 64;
    // An idle connection younger than this is most likely a page about to send its request.
    static constexpr std::chrono::seconds IdleGrace{1};

    // The page runs in this machine's browser: both loopback families, and nothing else unless
    // the user opens more.
    static std::vector<std::string> DefaultAddresses() { return {"127.0.0.1", "::1"}; }

    explicit THttpHost(TRestServer& rest);
    // Stops, as Stop does.
    ~THttpHost();
    THttpHost(const THttpHost&) = delete;
    THttpHost& operator=(const THttpHost&) = delete;

    // Binds every address (a name such as "localhost" binds each address it resolves to) and
    // starts serving; throws std::runtime_error naming the address and the system's reason when
    // one cannot be bound (nothing is served then): a std::system_error with the system's code
    // when binding or listening failed (std::errc::address_in_use: another program has the port).
    // Port 0 picks a free one (see Port), the same for every address.
    void Start(const std::vector<std::string>& addresses, int port) {
        Listen(addresses, port);
        Serve();
    }
    void Start(const std::string& address, int port) { Start(std::vector{address}, port); }
    // Start in two steps: Listen binds (and fails as Start does) while the connections that
    // arrive wait in the kernel's queue; Serve then answers them. The program binds first, so a
    // second copy fails before it does anything else, and serves once the card service's hub
    // exists, so no page meets a service that is not ready.
    void Listen(const std::vector<std::string>& addresses, int port);
    void Serve();
    // Closes the listeners and every connection at once, lets the calls already running finish
    // (their answers go nowhere) and ends the threads. Whatever the clients do, it returns as
    // soon as the slowest running service call has.
    void Stop();
    int Port() const { return FPort; }
    // Connections open now (for tests and diagnostics).
    std::size_t ConnectionCount() const;

private:
    class TImpl;
    std::unique_ptr<TImpl> FImpl;
    int FPort = 0;
};

} // namespace tal::service::rest

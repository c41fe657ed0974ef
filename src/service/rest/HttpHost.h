// The HTTP side of the web service: cpp-httplib on one listening socket per address, sharing 32
// worker threads, with keep-alive connections that a polling page can keep, every request handed
// to the REST layer with its raw target.
#pragma once

#include "service/rest/RestServer.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
class ThreadPool;
} // namespace httplib

namespace tal::service::rest {

class THttpHost {
public:
    static constexpr int DefaultPort = 8889;
    static constexpr int WorkerThreads = 32;
    // The largest request body, as sent and once inflated.
    static constexpr std::size_t MaxRequestBody = 1 << 20;

    // The page runs in this machine's browser: both loopback families, and nothing else unless
    // the user opens more.
    static std::vector<std::string> DefaultAddresses() { return {"127.0.0.1", "::1"}; }

    explicit THttpHost(TRestServer& rest);
    // Stops listening and waits for the workers.
    ~THttpHost();
    THttpHost(const THttpHost&) = delete;
    THttpHost& operator=(const THttpHost&) = delete;

    // Binds every address and starts serving; throws std::runtime_error naming the address and
    // the system's reason when one cannot be bound (nothing is served then). Port 0 picks a free
    // one (see Port), the same for every address.
    void Start(const std::vector<std::string>& addresses, int port);
    void Start(const std::string& address, int port) { Start(std::vector{address}, port); }
    void Stop();
    int Port() const { return FPort; }

private:
    struct TListener;

    TRestServer& FRest;
    std::shared_ptr<httplib::ThreadPool> FWorkers;
    bool FWorkersStopped = false;
    std::vector<std::unique_ptr<TListener>> FListeners;
    int FPort = 0;
};

} // namespace tal::service::rest

// The HTTP side of the web service: cpp-httplib on a port of all local addresses with 32 worker
// threads and keep-alive connections that a polling page can keep, every request handed to the
// REST layer with its raw target.
#pragma once

#include "service/rest/RestServer.h"

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace tal::service::rest {

class THttpHost {
public:
    static constexpr int DefaultPort = 8889;
    static constexpr int WorkerThreads = 32;

    explicit THttpHost(TRestServer& rest);
    // Stops listening and waits for the workers.
    ~THttpHost();
    THttpHost(const THttpHost&) = delete;
    THttpHost& operator=(const THttpHost&) = delete;

    // Binds and starts serving on its own thread; throws std::runtime_error when the port is
    // taken. Port 0 picks a free one (see Port).
    void Start(const std::string& address, int port);
    void Stop();
    int Port() const { return FPort; }

private:
    TRestServer& FRest;
    std::unique_ptr<httplib::Server> FServer;
    std::thread FListener;
    int FPort = 0;
    int FListenSocket = -1; // owned by the library; kept to widen its accept queue
};

} // namespace tal::service::rest

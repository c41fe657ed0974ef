#include "service/rest/HttpHost.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <sys/socket.h>

namespace tal::service::rest {

namespace {

constexpr std::size_t MaxRequestBody = 1 << 20;

} // namespace

THttpHost::THttpHost(TRestServer& rest)
    : FRest(rest), FServer(std::make_unique<httplib::Server>()) {
    FServer->new_task_queue = [] { return new httplib::ThreadPool(WorkerThreads); };
    // A page polls GetStatus on one connection for as long as it is open.
    FServer->set_keep_alive_max_count(1000000);
    // An idle kept-alive connection also holds up Stop until this runs out: 20 s is the longest
    // the program waits for its connections at quit.
    FServer->set_keep_alive_timeout(20);
    FServer->set_read_timeout(30);
    FServer->set_write_timeout(30);
    FServer->set_payload_max_length(MaxRequestBody);
    // Headers and body go out in separate writes: without this, each answer waits for a delayed
    // acknowledgement.
    FServer->set_tcp_nodelay(true);
    // The library's default shares the port with any other process that asks (SO_REUSEPORT):
    // a second copy of the program would then take half of the requests, and a page's session
    // lives in one of them only. Plain address reuse lets a restart bind at once and makes a
    // second copy fail to start.
    FServer->set_socket_options([this](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        FListenSocket = socket;
    });
    const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        TRestRequest forwarded;
        forwarded.Method = request.method;
        forwarded.Target = request.target;
        for (const auto& [name, value] : request.headers) {
            forwarded.Headers.emplace_back(name, value);
        }
        forwarded.Body = request.body;
        // The REST layer compresses by its own rules; the library must not compress again.
        const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
        const TRestResponse answer = FRest.Handle(forwarded);
        response.status = answer.Status;
        for (const auto& [name, value] : answer.Headers) {
            response.set_header(name, value);
        }
        if (!answer.ContentType.empty() || !answer.Body.empty()) {
            response.set_content(answer.Body, answer.ContentType.c_str());
        }
    };
    const std::string everything = ".*";
    FServer->Get(everything, handler);
    FServer->Post(everything, handler);
    FServer->Put(everything, handler);
    FServer->Delete(everything, handler);
    FServer->Patch(everything, handler);
    FServer->Options(everything, handler);
}

THttpHost::~THttpHost() {
    Stop();
}

void THttpHost::Start(const std::string& address, int port) {
    if (port == 0) {
        FPort = FServer->bind_to_any_port(address);
    } else if (FServer->bind_to_port(address, port)) {
        FPort = port;
    } else {
        FPort = -1;
    }
    if (FPort <= 0) {
        throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port));
    }
    // The library listens with an accept queue of 5: more connections opened at once than that
    // lose their SYN and wait a second for its retry. Listening again only resizes the queue.
    ::listen(FListenSocket, SOMAXCONN);
    FListener = std::thread([this] { FServer->listen_after_bind(); });
    // Stop only takes effect once the accept loop runs, so Start returns when it does.
    while (!FServer->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void THttpHost::Stop() {
    if (FListener.joinable()) {
        FServer->stop();
        FListener.join();
    }
}

} // namespace tal::service::rest

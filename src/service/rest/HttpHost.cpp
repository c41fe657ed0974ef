#include "service/rest/HttpHost.h"

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>

namespace tal::service::rest {

namespace {

// Hands a listener's connections to the workers that every listener shares; the host shuts the
// shared pool down itself once no listener is left.
class TSharedWorkers final : public httplib::TaskQueue {
public:
    explicit TSharedWorkers(std::shared_ptr<httplib::ThreadPool> workers)
        : FWorkers(std::move(workers)) {}
    void enqueue(std::function<void()> fn) override { FWorkers->enqueue(std::move(fn)); }
    void shutdown() override {}

private:
    std::shared_ptr<httplib::ThreadPool> FWorkers;
};

std::string AddressText(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

TRestRequest Forwarded(const httplib::Request& request) {
    TRestRequest forwarded;
    forwarded.Method = request.method;
    forwarded.Target = request.target;
    for (const auto& [name, value] : request.headers) {
        forwarded.Headers.emplace_back(name, value);
    }
    return forwarded;
}

bool SentTooLarge(const httplib::Request& request) {
    const std::string length = request.get_header_value("Content-Length");
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::stoull(length) > THttpHost::MaxRequestBody;
}

// One request through the REST layer, its answer held back as long as the layer asks.
void Serve(TRestServer& rest, const TRestRequest& request, httplib::Response& response) {
    const TRestResponse answer = rest.Handle(request);
    if (answer.Delay.count() > 0) {
        std::this_thread::sleep_for(answer.Delay);
    }
    response.status = answer.Status;
    for (const auto& [name, value] : answer.Headers) {
        response.set_header(name, value);
    }
    if (!answer.ContentType.empty() || !answer.Body.empty()) {
        response.set_content(answer.Body, answer.ContentType.c_str());
    }
}

} // namespace

struct THttpHost::TListener {
    httplib::Server Server;
    std::thread Thread;
    int Socket = -1; // owned by the library; kept to widen its accept queue
};

THttpHost::THttpHost(TRestServer& rest)
    : FRest(rest), FWorkers(std::make_shared<httplib::ThreadPool>(WorkerThreads)) {}

THttpHost::~THttpHost() {
    Stop();
}

void THttpHost::Start(const std::vector<std::string>& addresses, int port) {
    FPort = port;
    for (const std::string& address : addresses) {
        auto listener = std::make_unique<TListener>();
        httplib::Server& server = listener->Server;
        server.new_task_queue = [workers = FWorkers] { return new TSharedWorkers(workers); };
        // A page polls GetStatus on one connection for as long as it is open.
        server.set_keep_alive_max_count(1000000);
        // An idle kept-alive connection also holds up Stop until this runs out: 20 s is the
        // longest the program waits for its connections at quit.
        server.set_keep_alive_timeout(20);
        server.set_read_timeout(30);
        server.set_write_timeout(30);
        server.set_payload_max_length(MaxRequestBody);
        // Headers and body go out in separate writes: without this, each answer waits for a
        // delayed acknowledgement.
        server.set_tcp_nodelay(true);
        // The library's default shares the port with any other process that asks (SO_REUSEPORT):
        // a second copy of the program would then take half of the requests, and a page's
        // session lives in one of them only. Plain address reuse lets a restart bind at once and
        // makes a second copy fail to start.
        server.set_socket_options([raw = listener.get()](int socket) {
            const int yes = 1;
            ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            raw->Socket = socket;
        });
        const auto plain = [this](const httplib::Request& request, httplib::Response& response) {
            const TRestRequest forwarded = Forwarded(request);
            // The REST layer compresses by its own rules; the library must not compress again.
            const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
            Serve(FRest, forwarded, response);
        };
        // Verbs with a body read it here, a piece at a time, so that a compressed body is
        // inflated only up to the cap: a small gzip stream can hold gigabytes of zeros.
        const auto withBody = [this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& read) {
            TRestRequest forwarded = Forwarded(request);
            const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
            bool tooLarge = false;
            const bool complete = read([&](const char* data, std::size_t length) {
                if (forwarded.Body.size() + length > MaxRequestBody) {
                    tooLarge = true;
                    return false;
                }
                forwarded.Body.append(data, length);
                return true;
            });
            if (!complete) {
                // Past the cap as sent (the library stops before the first byte) or inflated,
                // or a body that breaks off.
                const TRestResponse refused = ErrorResponse(tooLarge || SentTooLarge(request)
                                                                ? 413
                                                                : 400,
                                                            "");
                response.status = refused.Status;
                response.set_content(refused.Body, refused.ContentType.c_str());
                // What is left of the body is never read: the connection cannot go on.
                response.set_header("Connection", "close");
                return;
            }
            Serve(FRest, forwarded, response);
        };
        const std::string everything = ".*";
        server.Get(everything, plain);
        server.Options(everything, plain);
        server.Post(everything, withBody);
        server.Put(everything, withBody);
        server.Delete(everything, withBody);
        server.Patch(everything, withBody);

        errno = 0;
        int bound = -1;
        if (FPort == 0) {
            bound = server.bind_to_any_port(address);
        } else if (server.bind_to_port(address, FPort)) {
            bound = FPort;
        }
        if (bound <= 0) {
            const int error = errno;
            Stop();
            throw std::runtime_error("cannot listen on " + AddressText(address, port) + ": " +
                                     (error != 0 ? std::strerror(error) : "cannot bind"));
        }
        FPort = bound;
        // The library listens with an accept queue of 5: more connections opened at once than
        // that lose their SYN and wait a second for its retry. Listening again resizes it.
        ::listen(listener->Socket, SOMAXCONN);
        FListeners.push_back(std::move(listener));
    }
    for (const auto& listener : FListeners) {
        httplib::Server& server = listener->Server;
        listener->Thread = std::thread([&server] { server.listen_after_bind(); });
        // Stop only takes effect once the accept loop runs, so Start returns when it does.
        while (!server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void THttpHost::Stop() {
    for (const auto& listener : FListeners) {
        listener->Server.stop();
    }
    for (const auto& listener : FListeners) {
        if (listener->Thread.joinable()) {
            listener->Thread.join();
        }
    }
    if (!FWorkersStopped) {
        FWorkers->shutdown(); // waits for the connections still being served
        FWorkersStopped = true;
    }
    FListeners.clear();
}

} // namespace tal::service::rest

#include "service/rest/HttpHost.h"

#include "service/rest/HttpConnection.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace tal::service::rest {

using detail::tcp;
using detail::THttpConnection;
namespace net = detail::net;

namespace {

// After the process ran out of descriptors, accepting waits this long before it tries again,
// instead of spinning on the same failure.
constexpr std::chrono::milliseconds AcceptRetryDelay{50};

std::string AddressText(const std::string& address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

} // namespace

class THttpHost::TImpl final : public detail::IConnectionHost {
public:
    explicit TImpl(TRestServer& rest) : FRest(rest), FGuard(net::make_work_guard(FIo)) {}
    ~TImpl() override { Stop(); }

    TRestServer& Rest() override { return FRest; }
    void RunOnWorker(std::function<void()> work) override { net::post(FWorkers, std::move(work)); }
    void Forget(THttpConnection& connection) override {
        bool flooded = false;
        {
            std::lock_guard lock(FLock);
            FConnections.erase(&connection);
            // Once a flood of connections has gone, the memory their buffers took is given
            // back: the allocator would keep it for good otherwise.
            // Many short connections one after another (logins in a loop) leave as much behind
            // as many at once: counted too, the memory is given back once they stop.
            ++FClosedSinceTrim;
            flooded = (FConnections.size() <= TrimBelow && FMostSinceTrim > TrimAfter) ||
                      (FConnections.empty() && FClosedSinceTrim > TrimAfterClosed);
            if (flooded) {
                FMostSinceTrim = FConnections.size();
                FClosedSinceTrim = 0;
            }
        }
        if (flooded) {
            GiveMemoryBackSoon();
        }
    }

    // The connections that closed are freed only once their last handler has run, after they
    // leave the table: memory is given back a moment later, once for a whole flood.
    void GiveMemoryBackSoon() override {
#if defined(__GLIBC__)
        if (FTrimPending.exchange(true)) {
            return;
        }
        net::post(FIo, [this] {
            if (std::lock_guard lock(FLock); FStopped) {
                return; // the quit does not wait for it
            }
            FTrimTimer.expires_after(TrimDelay);
            FTrimTimer.async_wait([this](boost::system::error_code error) {
                FTrimPending = false;
                if (!error) {
                    malloc_trim(0);
                }
            });
        });
#endif
    }

    // Binds and listens on every address; answers the port.
    int Bind(const std::vector<std::string>& addresses, int port) {
        for (const std::string& address : addresses) {
            tcp::resolver resolver(FIo);
            boost::system::error_code error;
            const auto endpoints =
                resolver.resolve(address, std::to_string(port),
                                 tcp::resolver::passive | tcp::resolver::numeric_service, error);
            if (error) {
                throw std::runtime_error("cannot listen on " + AddressText(address, port) + ": " +
                                         error.message());
            }
            for (const auto& entry : endpoints) {
                const tcp::endpoint endpoint(entry.endpoint().address(),
                                             static_cast<unsigned short>(port));
                auto acceptor = std::make_unique<tcp::acceptor>(FIo);
                acceptor->open(endpoint.protocol(), error);
                // Plain address reuse lets a restart bind at once; a second copy of the program
                // still fails to bind, as it must: a page's session lives in one of them only.
                // On Windows address reuse would let any other program bind the port beside
                // this one and take the page's traffic: the port is taken for exclusive use
                // there (which a restart does not need, Windows holding no listening port back).
                if (!error) {
#ifdef _WIN32
                    acceptor->set_option(
                        net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true),
                        error);
#else
                    acceptor->set_option(net::socket_base::reuse_address(true), error);
#endif
                }
                if (!error && endpoint.address().is_v6()) {
                    // "::" then means IPv6 only, so that "0.0.0.0" can be listed beside it.
                    acceptor->set_option(net::ip::v6_only(true), error);
                }
                if (!error) {
                    acceptor->bind(endpoint, error);
                }
                if (!error) {
                    acceptor->listen(net::socket_base::max_listen_connections, error);
                }
                if (error) {
                    // The system's code goes with it, so that a port taken by another program
                    // can be told from other failures.
                    // As a portable condition where there is one (Windows's WSAEADDRINUSE is
                    // then "address in use" as on Linux), else as the system gave it.
                    const boost::system::error_condition condition =
                        error.default_error_condition();
                    const std::error_code code =
                        condition.category() == boost::system::generic_category()
                            ? std::error_code(condition.value(), std::generic_category())
                            : std::error_code(error.value(), std::system_category());
                    throw std::system_error(code, "cannot listen on " +
                                                      AddressText(endpoint.address().to_string(),
                                                                  port));
                }
                if (port == 0) {
                    port = acceptor->local_endpoint().port();
                }
                FAcceptors.push_back(std::move(acceptor));
            }
        }
        return port;
    }

    void Run() {
        ReservePerConnectionState();
        for (const auto& acceptor : FAcceptors) {
            Accept(*acceptor);
        }
        for (int i = 0; i < IoThreads; ++i) {
            FIoThreads.emplace_back([this] { FIo.run(); });
        }
    }

    // The epoll reactor keeps one small record per socket and never frees it, only reuses it.
    // Made one by one as connections come, each record lands among that connection's buffers
    // and keeps their page resident after a flood has gone (about 2 MB after 500 connections,
    // which no trim gives back). Made together here, before any connection, they fill a few
    // pages of their own, and connections up to the table's size reuse them.
    // Strands share a fixed set of mutexes, each made the first time a strand draws it: made
    // here, drawn many times over, they are not scattered among the first connections either.
    void ReservePerConnectionState() {
        for (int i = 0; i < StrandDraws; ++i) {
            [[maybe_unused]] const auto strand = net::make_strand(FIo);
        }
#if defined(BOOST_ASIO_HAS_EPOLL)
        std::vector<tcp::socket> sockets;
        sockets.reserve(MaxConnections + ReservedExtraSockets);
        for (std::size_t i = 0; i < MaxConnections + ReservedExtraSockets; ++i) {
            tcp::socket socket(FIo);
            boost::system::error_code error;
            socket.open(tcp::v4(), error);
            if (error) {
                break; // out of descriptors: the rest are made as connections come
            }
            sockets.push_back(std::move(socket));
        }
#endif
    }

    void Stop() {
        {
            std::lock_guard lock(FLock);
            if (FStopped) {
                return;
            }
            FStopped = true;
        }
        if (!FIoThreads.empty()) {
            std::promise<void> closed;
            net::post(FIo, [this, &closed] {
                CloseAcceptors();
                closed.set_value();
            });
            closed.get_future().wait();
        } else {
            CloseAcceptors();
        }
        std::vector<std::shared_ptr<THttpConnection>> open;
        {
            std::lock_guard lock(FLock);
            for (const auto& [key, connection] : FConnections) {
                if (auto alive = connection.lock()) {
                    open.push_back(std::move(alive));
                }
            }
        }
        for (const auto& connection : open) {
            connection->CloseSoon();
        }
        open.clear();
        // The calls already running finish; their answers meet closed connections.
        FWorkers.join();
        // With every connection closed and nothing accepted, the I/O threads run out of work.
        FGuard.reset();
        for (std::thread& thread : FIoThreads) {
            thread.join();
        }
        FIoThreads.clear();
    }

    std::size_t ConnectionCount() const {
        std::lock_guard lock(FLock);
        return FConnections.size();
    }

private:
    void CloseAcceptors() {
        boost::system::error_code ignored;
        for (const auto& acceptor : FAcceptors) {
            acceptor->close(ignored);
        }
        FRetryTimers.clear();
        FTrimTimer.cancel();
    }

    void Accept(tcp::acceptor& acceptor) {
        acceptor.async_accept(
            net::make_strand(FIo),
            [this, &acceptor](boost::system::error_code error, tcp::socket socket) {
                if (error == net::error::operation_aborted || !acceptor.is_open()) {
                    return;
                }
                if (!error) {
                    Admit(std::move(socket));
                    Accept(acceptor);
                    return;
                }
                auto timer = std::make_shared<net::steady_timer>(FIo, AcceptRetryDelay);
                FRetryTimers.push_back(timer);
                timer->async_wait([this, &acceptor, timer](boost::system::error_code waited) {
                    FRetryTimers.erase(std::remove(FRetryTimers.begin(), FRetryTimers.end(), timer),
                                       FRetryTimers.end());
                    if (!waited && acceptor.is_open()) {
                        Accept(acceptor);
                    }
                });
            });
    }

    void Admit(tcp::socket socket) {
        boost::system::error_code ignored;
        // Head and body go out in one write, but a page's next request must not wait for a
        // delayed acknowledgement either.
        socket.set_option(tcp::no_delay(true), ignored);
        std::shared_ptr<THttpConnection> evicted;
        auto connection = std::make_shared<THttpConnection>(std::move(socket), *this);
        {
            std::lock_guard lock(FLock);
            if (FStopped) {
                return;
            }
            if (FConnections.size() >= MaxConnections) {
                evicted = RoomMaker();
                if (!evicted) {
                    return; // every connection is busy: this one is closed unanswered
                }
                FConnections.erase(evicted.get());
            }
            FConnections.emplace(connection.get(), connection);
            FMostSinceTrim = std::max(FMostSinceTrim, FConnections.size());
        }
        if (evicted) {
            evicted->CloseSoon();
        }
        connection->Start();
    }

    // The connection to close for a new one, in the order MaxConnections gives; none when every
    // connection is busy at a fair pace or too young to judge. FLock held.
    std::shared_ptr<THttpConnection> RoomMaker() {
        const auto now = std::chrono::steady_clock::now();
        std::shared_ptr<THttpConnection> trickler;
        double tricklerRate = MinDataRate;
        std::shared_ptr<THttpConnection> oldest;
        std::shared_ptr<THttpConnection> slowest;
        double slowestRate = MinDataRate;
        for (const auto& [key, weak] : FConnections) {
            auto connection = weak.lock();
            if (!connection) {
                continue;
            }
            if (const auto sinceAccept = connection->RateSinceAccept(now);
                sinceAccept && *sinceAccept < tricklerRate) {
                tricklerRate = *sinceAccept;
                trickler = connection;
            }
            if (connection->Idle()) {
                if (!oldest || connection->IdleSince() < oldest->IdleSince()) {
                    oldest = std::move(connection);
                }
            } else if (const auto rate = connection->ReceiveRate(now);
                       connection->Proven() && rate && *rate < slowestRate) {
                slowestRate = *rate;
                slowest = std::move(connection);
            }
        }
        if (trickler) {
            return trickler;
        }
        const std::chrono::steady_clock::time_point idleSince{
            std::chrono::steady_clock::duration(oldest ? oldest->IdleSince() : 0)};
        if (oldest && now - idleSince >= IdleGrace) {
            return oldest;
        }
        return slowest;
    }

    TRestServer& FRest;
    net::io_context FIo{IoThreads};
    net::executor_work_guard<net::io_context::executor_type> FGuard;
    net::thread_pool FWorkers{WorkerThreads};
    std::vector<std::unique_ptr<tcp::acceptor>> FAcceptors;
    std::vector<std::shared_ptr<net::steady_timer>> FRetryTimers; // I/O threads only
    std::vector<std::thread> FIoThreads;
    mutable std::mutex FLock;
    std::map<THttpConnection*, std::weak_ptr<THttpConnection>> FConnections;
    // The most connections open since memory was last given back (FLock): past TrimAfter, the
    // table falling to TrimBelow gives it back.
    std::size_t FMostSinceTrim = 0;
    // Sockets beyond the table: the listeners, and connections accepted while one is evicted.
    static constexpr std::size_t ReservedExtraSockets = 32;
    // Asio has 193 strand mutexes and draws one at random per strand: 4096 draws miss none.
    static constexpr int StrandDraws = 4096;
    static constexpr std::chrono::milliseconds TrimDelay{500};
    net::steady_timer FTrimTimer{FIo}; // I/O threads only
    std::atomic<bool> FTrimPending{false};
    static constexpr std::size_t TrimAfter = 64;
    static constexpr std::size_t TrimBelow = 8;
    // Connections closed since memory was last given back (FLock).
    std::size_t FClosedSinceTrim = 0;
    static constexpr std::size_t TrimAfterClosed = 1000;
    bool FStopped = false;
};

THttpHost::THttpHost(TRestServer& rest) : FImpl(std::make_unique<TImpl>(rest)) {}

THttpHost::~THttpHost() {
    Stop();
}

void THttpHost::Listen(const std::vector<std::string>& addresses, int port) {
    try {
        FPort = FImpl->Bind(addresses, port);
    } catch (...) {
        FImpl->Stop();
        throw;
    }
}

void THttpHost::Serve() {
    FImpl->Run();
}

void THttpHost::Stop() {
    FImpl->Stop();
}

std::size_t THttpHost::ConnectionCount() const {
    return FImpl->ConnectionCount();
}

} // namespace tal::service::rest

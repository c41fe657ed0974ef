/*
 * Holds one TCP socket to the loopback address and exchanges raw bytes over it, using poll to
 * bound the time spent waiting for input. FSocket is the only state: it stays -1 when the
 * constructor cannot connect, and the other methods then answer false, 0 or an empty string.
 * ReadStatus is ReadAnswer plus a look at the first line, so it consumes the whole answer.
 */
#include "support/RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tal::testing {

TRawConnection::TRawConnection(int port, bool ipv6) {
    FSocket = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FSocket < 0) {
        return;
    }
    int result = -1;
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        result = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (result != 0) {
        ::close(FSocket);
        FSocket = -1;
        return;
    }
    // Small sends go out at once instead of being gathered into larger segments, which matters for
    // bytes sent a few at a time.
    const int yes = 1;
    ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

TRawConnection::~TRawConnection() {
    if (FSocket >= 0) {
        ::close(FSocket);
    }
}

bool TRawConnection::Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the test process. A partial send also counts as failure.
    return FSocket >= 0 && ::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(bytes.size());
}

std::string TRawConnection::ReadAnswer(std::chrono::milliseconds timeout) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (FSocket >= 0) {
        const auto head = answer.find("\r\n\r\n");
        if (head != std::string::npos) {
            const auto length = answer.find("Content-Length: ");
            // The length counts only when it stands inside the head, spelled exactly so; 16 skips
            // the name, colon and space. Otherwise the answer ends with its head. With the blank
            // line found at 40 and a length of 5, it is complete at 40 + 4 + 5 = 49 bytes.
            const std::size_t body =
                length != std::string::npos && length < head
                    ? static_cast<std::size_t>(std::atol(answer.c_str() + length + 16))
                    : 0;
            if (answer.size() >= head + 4 + body) {
                break;
            }
        }
        // Computed anew each round, so a peer that trickles bytes cannot stretch the total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd ready{FSocket, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(FSocket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return answer;
}

int TRawConnection::ReadStatus(std::chrono::milliseconds timeout) {
    const std::string answer = ReadAnswer(timeout);
    // "HTTP/1.1 " takes 9 characters and the three digits end at 12, so a shorter answer holds no
    // full code.
    return answer.size() >= 12 && answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9)
                                                                   : 0;
}

bool TRawConnection::ClosedByPeer(std::chrono::milliseconds timeout) {
    pollfd ready{FSocket, POLLIN, 0};
    if (FSocket < 0 || ::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    char byte = 0;
    // Peeking leaves pending bytes for a later read. A result of 0 is the end of the stream, while
    // unread data counts as still open unless poll reported a hang-up or error.
    return ::recv(FSocket, &byte, 1, MSG_PEEK) == 0 || (ready.revents & (POLLHUP | POLLERR)) != 0;
}

} // namespace tal::testing

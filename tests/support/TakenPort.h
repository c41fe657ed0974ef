// A TCP port on the loopback address held by a listening socket of the test, as another program
// would hold it, for as long as the object lives.
#pragma once

#include "core/FileDescriptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>

namespace tal::testing {

class TTakenPort {
public:
    // Port 0 takes a free one.
    explicit TTakenPort(int port = 0) : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!FSocket ||
            ::bind(FSocket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(FSocket.Get(), 1) != 0 ||
            ::getsockname(FSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot take a loopback port");
        }
        FPort = ntohs(address.sin_port);
    }
    int Port() const { return FPort; }

private:
    core::TFileDescriptor FSocket;
    int FPort = 0;
};

} // namespace tal::testing

/*
 * Carries APDUs between a TCP connection and an emulated card. Connect opens the socket and resets
 * the card; Serve then runs ServeFrames, which reads length-prefixed frames with ReceiveFrame,
 * deals with one-byte control frames itself, hands longer ones to the card's Process and returns
 * the answer through SendFrame. Connect has to come before Serve. Serve runs on one thread while
 * Stop may come from another; they share the stopping flag and the socket descriptor, and a mutex
 * guards each change of that descriptor. The hex helpers at the top serve ATR texts and trace
 * lines.
 */
#include "VpcdConnector.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tachosim {

namespace {

constexpr std::uint8_t VpcdPowerOff = 0;
constexpr std::uint8_t VpcdPowerOn = 1;
constexpr std::uint8_t VpcdReset = 2;
constexpr std::uint8_t VpcdGetAtr = 4;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // The caller tells a bad character by this negative value, which no digit gives.
    return -1;
}

} // namespace

std::vector<std::uint8_t> ParseHexBytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    // First digit of a byte still waiting for its second, or -1 between bytes. In "3B" the 3 is
    // held here, then 3 << 4 | 11 gives 0x3B.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':') {
            // Separators may stand between bytes but not inside one: "3 B" throws, while "3B:97"
            // and "3B97" give the same two bytes.
            if (high >= 0) {
                throw std::invalid_argument("odd number of hex digits in '" + text + "'");
            }
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) {
            throw std::invalid_argument("not a hex digit in '" + text + "'");
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd number of hex digits in '" + text + "'");
    }
    return bytes;
}

std::string FormatHexBytes(const std::vector<std::uint8_t>& bytes) {
    static constexpr char Digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += Digits[bytes[i] >> 4];
        text += Digits[bytes[i] & 0x0F];
    }
    return text;
}

// The card is held by reference and has to outlive the connector; the options are the connector's
// own.
TVpcdConnector::TVpcdConnector(TTachoCard& card, TConnectorOptions options)
    : FCard(card), FOptions(std::move(options)) {
    if (FOptions.Atr.empty() || FOptions.Atr.size() > 33) {
        throw std::invalid_argument("an ATR has 1 to 33 bytes");
    }
}

TVpcdConnector::~TVpcdConnector() {
    CloseSocket();
}

void TVpcdConnector::Connect(int timeoutMs) {
    // The steady clock keeps the time limit right when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Each attempt takes a new socket, because the state of one whose connect failed is
        // unspecified.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::runtime_error("cannot create a socket");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(FOptions.Port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Stop may read the descriptor from another thread, so it is published under the lock.
            std::lock_guard lock(FSocketLock);
            FSocket = fd;
            FCard.Reset();
            return;
        }
        ::close(fd);
        // Tested after the attempt, so a timeout of 0 still tries once.
        if (std::chrono::steady_clock::now() >= deadline || FStopping) {
            throw std::runtime_error("no virtual reader listens on port " +
                                     std::to_string(FOptions.Port) + " (is pcscd running?)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool TVpcdConnector::ReceiveFrame(std::vector<std::uint8_t>& frame) {
    auto receiveAll = [this](std::uint8_t* target, std::size_t count) {
        while (count > 0) {
            // vpcd writes a frame's length and body separately; acknowledging at once keeps its
            // Nagle wait from adding a delayed-ACK pause to every command.
            const int one = 1;
            ::setsockopt(FSocket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const ssize_t got = ::recv(FSocket, target, count, 0);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            // 0 is an orderly close by the peer. A connection that ends in the middle of a frame
            // also counts as closed, and the partial frame is dropped.
            if (got <= 0) {
                return false;
            }
            target += got;
            count -= static_cast<std::size_t>(got);
        }
        return true;
    };
    std::uint8_t header[2];
    if (!receiveAll(header, 2)) {
        return false;
    }
    // The length is big-endian: header bytes 01 07 announce 1 * 256 + 7 = 263 bytes.
    frame.resize(static_cast<std::size_t>(header[0] << 8 | header[1]));
    return frame.empty() || receiveAll(frame.data(), frame.size());
}

bool TVpcdConnector::SendFrame(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> message;
    // Length and body share one buffer, so they leave together rather than as two small writes.
    message.reserve(frame.size() + 2);
    message.push_back(static_cast<std::uint8_t>(frame.size() >> 8));
    message.push_back(static_cast<std::uint8_t>(frame.size() & 0xFF));
    message.insert(message.end(), frame.begin(), frame.end());
    std::size_t sent = 0;
    while (sent < message.size()) {
        // send may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return; without it SIGPIPE would end the process.
        const ssize_t done =
            ::send(FSocket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(done);
    }
    return true;
}

TServeEnd TVpcdConnector::Serve() {
    const TServeEnd end = ServeFrames();
    CloseSocket();
    return end;
}

TServeEnd TVpcdConnector::ServeFrames() {
    std::vector<std::uint8_t> frame;
    while (!FStopping && ReceiveFrame(frame)) {
        // A command APDU has at least four header bytes, so a single byte can only be a control
        // code. Unknown codes are ignored.
        if (frame.size() == 1) {
            if (frame[0] == VpcdGetAtr) {
                if (!SendFrame(FOptions.Atr)) {
                    break;
                }
            } else if (frame[0] == VpcdPowerOff || frame[0] == VpcdPowerOn ||
                       frame[0] == VpcdReset) {
                FCard.Reset(); // no answer to these
            }
            continue;
        }
        if (FOptions.Trace) {
            FOptions.Trace("> " + FormatHexBytes(frame));
        }
        // Control frames were handled above, so a stalled card still gives its ATR. With a limit
        // of 2, the third APDU is traced but gets no answer.
        if (FOptions.StallAfterCommands > 0 && FCommands >= FOptions.StallAfterCommands) {
            continue; // no answer, ever
        }
        if (FOptions.DelayMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(FOptions.DelayMs));
        }
        const std::vector<std::uint8_t> answer = FCard.Process(frame);
        // The wait follows Process because the model needs the answer's length. 2A with P1 9E is
        // the signature command, which has a time of its own.
        if (FOptions.Pace.Any()) {
            const bool signature = frame.size() >= 3 && frame[1] == 0x2A && frame[2] == 0x9E;
            std::this_thread::sleep_for(
                FOptions.Pace.Exchange(frame.size(), answer.size(), signature));
        }
        if (FOptions.Trace) {
            FOptions.Trace("< " + FormatHexBytes(answer));
        }
        if (!SendFrame(answer)) {
            break;
        }
        // Counted after sending: with a removal limit of 3 the third answer still reaches the
        // reader.
        const int answered = ++FCommands;
        if (FOptions.RemoveAfterCommands > 0 && answered >= FOptions.RemoveAfterCommands) {
            return TServeEnd::seRemovedAfterCommands;
        }
    }
    // Stop's shutdown also makes ReceiveFrame fail, so the flag tells a requested end from a
    // reader that went away.
    return FStopping ? TServeEnd::seStopped : TServeEnd::sePeerClosed;
}

void TVpcdConnector::Stop() {
    // Set before the socket is looked at: if Stop comes before Connect has stored a socket, Serve
    // still ends at its first loop test.
    FStopping = true;
    std::lock_guard lock(FSocketLock);
    if (FSocket >= 0) {
        ::shutdown(FSocket, SHUT_RDWR); // wakes Serve, which closes the socket
    }
}

void TVpcdConnector::CloseSocket() {
    std::lock_guard lock(FSocketLock);
    if (FSocket >= 0) {
        ::close(FSocket);
        // Makes a second call harmless, as the destructor follows Serve, and keeps Stop from
        // shutting down a descriptor number that has since been reused.
        FSocket = -1;
    }
}

} // namespace tachosim

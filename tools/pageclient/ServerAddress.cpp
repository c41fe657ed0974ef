/*
 * Splits a typed server address into host and port, refusing what is malformed instead of
 * guessing. An optional http scheme and whatever follows the authority are cut off first, then the
 * host is read in bracketed or plain form, and the port digits are checked last.
 */
#include "pageclient/ServerAddress.h"

#include <algorithm>
#include <cctype>

namespace tal::page {

namespace {

std::optional<int> PortNumber(const std::string& text) {
    // At most five digits reach std::stoi, so it cannot overflow: 99999 converts and then fails
    // the range test, and 0 fails it too.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        return std::nullopt;
    }
    const int port = std::stoi(text);
    return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
}

} // namespace

std::optional<TServerAddress> ParseServerAddress(std::string text) {
    if (const std::size_t scheme = text.find("://"); scheme != std::string::npos) {
        std::string name = text.substr(0, scheme);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name != "http") {
            return std::nullopt;
        }
        text = text.substr(scheme + 3);
        text = text.substr(0, text.find_first_of("/?#"));
    }
    TServerAddress address;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        // For "[::1]:8080" the closing bracket is at index 4, so the host is "::1" and the rest is
        // ":8080". After the bracket only nothing, or a colon with text behind it, is accepted.
        address.Host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) {
            return std::nullopt;
        }
        port = rest.empty() ? "" : rest.substr(1);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        address.Host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty() || address.Host.find(':') != std::string::npos) {
            return std::nullopt; // "host:" or an IPv6 address without brackets
        }
    } else {
        address.Host = text;
    }
    if (address.Host.empty()) {
        return std::nullopt;
    }
    // Without a port in the text, address.Port keeps the value TServerAddress gives it.
    if (!port.empty()) {
        const std::optional<int> number = PortNumber(port);
        if (!number) {
            return std::nullopt;
        }
        address.Port = *number;
    }
    return address;
}

} // namespace tal::page

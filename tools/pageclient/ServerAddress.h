// Where taljscard listens, as the page tool is told it: "HOST:PORT", "HOST", or the address a
// web developer copies from the page ("http://HOST:PORT/..."), IPv6 literals in brackets.
#pragma once

#include <optional>
#include <string>

namespace tal::page {

struct TServerAddress {
    std::string Host; // without brackets
    int Port = 8889;
};

// Nothing for what is not one of those forms: another scheme than http (the program serves
// plain HTTP), no host, or a port outside 1-65535.
std::optional<TServerAddress> ParseServerAddress(std::string text);

} // namespace tal::page

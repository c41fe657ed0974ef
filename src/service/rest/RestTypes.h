// A request as the REST layer sees it, and its answer: no socket, no HTTP library.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tal::service::rest {

struct TRestRequest {
    std::string Method;
    std::string Target; // raw, still percent-encoded, with the leading '/'
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;

    // The first header of that name, without regard to case; empty when absent.
    std::string Header(const std::string& name) const;
};

struct TRestResponse {
    int Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string ContentType; // empty: no Content-Type header
    std::string Body;
    // How long the transport holds the answer back (a refused login, to slow guessing down).
    std::chrono::milliseconds Delay{0};
};

} // namespace tal::service::rest

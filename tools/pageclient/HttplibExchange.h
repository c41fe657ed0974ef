// A page's HTTP exchange over a cpp-httplib client: GET, or POST with a JSON body.
#pragma once

#include "pageclient/SessionClient.h"

#include <httplib.h>

namespace tal::page {

inline THttpExchange HttplibExchange(httplib::Client& http, httplib::Headers headers = {}) {
    return [&http, headers](const std::string& method, const std::string& target,
                            const std::string& body) {
        httplib::Result result = method == "GET"
                                     ? http.Get(target.c_str(), headers)
                                     : http.Post(target.c_str(), headers, body, "application/json");
        return result ? THttpAnswer{result->status, result->body} : THttpAnswer{};
    };
}

} // namespace tal::page

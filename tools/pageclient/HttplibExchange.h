// A page's HTTP exchange over a cpp-httplib client: GET, or POST with a JSON body.
#pragma once

#include "pageclient/SessionClient.h"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace tal::page {

inline THttpExchange HttplibExchange(httplib::Client& http, httplib::Headers headers = {}) {
    return [&http, headers](const std::string& method, const std::string& target,
                            const std::string& body) {
        httplib::Result result =
            method == "GET"      ? http.Get(target.c_str(), headers)
            : method == "PUT"    ? http.Put(target.c_str(), headers, body, "application/json")
            : method == "DELETE" ? http.Delete(target.c_str(), headers)
                                 : http.Post(target.c_str(), headers, body, "application/json");
        return result ? THttpAnswer{result->status, result->body} : THttpAnswer{};
    };
}

// Polls the program's time stamp until it answers, for up to ten seconds.
inline bool WaitUntilServing(const std::string& host, int port) {
    httplib::Client http(host, port);
    for (int i = 0; i < 200; ++i) {
        if (auto answer = http.Get("/TalCard/Timestamp"); answer && answer->status == 200) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace tal::page

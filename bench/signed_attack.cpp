// The attacks of bench/memory_under_attack.sh that need a signed session, for a given time:
//   signed_attack PORT SECONDS table     Admin POSTs eight 1 MiB bodies nested deep to the
//                                        accounts table, again and again
//   signed_attack PORT SECONDS connect   eight logged-in pages call Connect as fast as they can
// The program's stock Admin and User accounts (password synopse) are used. Prints how many
// requests were answered, by status.
#include "pageclient/HttplibExchange.h"
#include "pageclient/SessionClient.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: signed_attack PORT SECONDS table|connect\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
    const std::string kind = argv[3];
    const bool table = kind == "table";
    if (!table && kind != "connect") {
        std::fprintf(stderr, "signed_attack: unknown attack %s\n", kind.c_str());
        return 2;
    }
    const std::string nested(1 << 20, '[');
    std::mutex countsLock;
    std::map<int, int> counts;
    std::vector<std::thread> pages;
    for (int i = 0; i < 8; ++i) {
        pages.emplace_back([&] {
            httplib::Client http("127.0.0.1", port);
            http.set_keep_alive(true);
            http.set_read_timeout(30, 0);
            tal::page::TSessionClient page(tal::page::HttplibExchange(http));
            if (!page.Login(table ? "Admin" : "User", "synopse")) {
                std::lock_guard lock(countsLock);
                ++counts[-1];
                return;
            }
            while (std::chrono::steady_clock::now() < until) {
                const int status =
                    table ? page.Call("POST", "/TalCard/AuthUser", nested).Status
                          : page.Call("POST", "/TalCard/TalCard.Connect").Status;
                std::lock_guard lock(countsLock);
                ++counts[status];
            }
        });
    }
    for (std::thread& page : pages) {
        page.join();
    }
    for (const auto& [status, count] : counts) {
        std::printf("%s: %d answered %d\n", kind.c_str(), count, status);
    }
    return 0;
}

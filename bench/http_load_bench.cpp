// Load on the running program: 32 kept-alive connections, each polling a signed GetStatus as fast
// as it is answered (one session; the same signed URL replays, which the signature rule allows).
// Reports throughput and latency percentiles. It starts build/taljscard on a free port in a
// scratch folder unless --server HOST:PORT names one that runs already.
//   bench_http_load [--server HOST:PORT] [--clients N] [--seconds S]
#include "pageclient/HttplibExchange.h"
#include "pageclient/SessionClient.h"
#include "support/ChildProcess.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct TOptions {
    std::string Host = "127.0.0.1";
    int Port = 0; // 0: start our own program
    int Clients = 32;
    int Seconds = 10;
};

// build/taljscard in a scratch folder, stopped with SIGTERM at the end.
class TProgram {
public:
    // The process id in the folder name keeps runs side by side apart. The folder is made in the
    // initializer because the child starts in it and puts its log and store there.
    explicit TProgram(int port)
        : FFolder(
              MadeFolder(fs::temp_directory_path() / ("bench-http-" + std::to_string(::getpid())))),
          FChild(FFolder, {TALJSCARD, "--headless", "--address", "127.0.0.1", "--port",
                           std::to_string(port), "--log", (FFolder / "Logfile.log").string(),
                           "--store", (FFolder / "test.json").string()}) {}
    ~TProgram() {
        // The child goes first, since it may still write to the folder being removed.
        FChild.Stop();
        fs::remove_all(FFolder);
    }
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

private:
    static fs::path MadeFolder(const fs::path& folder) {
        fs::create_directories(folder);
        return folder;
    }
    // Must stay declared before FChild: members are initialized in this order, and the child's
    // arguments are built from this path.
    fs::path FFolder;
    tal::testing::TChildProcess FChild;
};

// Takes values sorted in ascending order and a fraction from 0 to 1. The index is rounded down
// with no interpolation: the median of 1000 values is the one at index 499, as 0.5 * 999 is 499.5.
// No values give 0.
double Percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
    return sorted[index];
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    // Options come in pairs, so a last one without its value is ignored, as is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--server") {
            const std::size_t colon = value.rfind(':');
            // Without a colon, `colon` is npos and substr returns the whole text as the host; the
            // port is then 8889.
            options.Host = value.substr(0, colon);
            options.Port = colon == std::string::npos ? 8889 : std::atoi(value.c_str() + colon + 1);
        } else if (option == "--clients") {
            // At least one client, because the report takes the largest element of a list with one
            // entry per client.
            options.Clients = std::max(1, std::atoi(value.c_str()));
        } else if (option == "--seconds") {
            options.Seconds = std::max(1, std::atoi(value.c_str()));
        }
    }
    // Stays empty when a running server is named. Otherwise it lives until main returns, on the
    // error paths too, and its destructor stops the child.
    std::unique_ptr<TProgram> program;
    if (options.Port == 0) {
        // Ports 20000 to 31999, picked by process id: process 12345 gets 20345.
        options.Port = 20000 + ::getpid() % 12000;
        program = std::make_unique<TProgram>(options.Port);
    }
    if (!tal::page::WaitUntilServing(options.Host, options.Port)) {
        std::cerr << "bench_http_load: nothing serves on " << options.Host << ":" << options.Port
                  << std::endl;
        return 1;
    }

    // Serves for the login and the signing; each client thread opens a connection of its own for
    // the load.
    httplib::Client loginConnection(options.Host, options.Port);
    tal::page::TSessionClient page(tal::page::HttplibExchange(loginConnection));
    if (!page.Login("User", "synopse")) {
        std::cerr << "bench_http_load: cannot log in as User" << std::endl;
        return 1;
    }
    // Signed once, before the threads start. They all send this same text and only read it, so it
    // needs no lock.
    const std::string target = page.Sign("/TalCard/TalCard.GetStatus");

    std::atomic<bool> measuring{false};
    std::atomic<bool> stopping{false};
    std::atomic<long> failures{0};
    // One slot per client, made before the first thread starts. Each thread writes only its own
    // slot, so no lock is needed, but these outer vectors must not be resized while threads run.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(options.Clients));
    std::vector<double> firstAnswer(static_cast<std::size_t>(options.Clients));
    std::vector<std::thread> clients;
    for (int c = 0; c < options.Clients; ++c) {
        // The client number is captured by value, as the loop goes on changing its own while the
        // thread runs.
        clients.emplace_back([&, c] {
            httplib::Client http(options.Host, options.Port);
            http.set_keep_alive(true);
            http.set_tcp_nodelay(true);
            std::vector<double>& mine = latencies[static_cast<std::size_t>(c)];
            bool first = true;
            // Room made ahead keeps the list from reallocating between timed requests until it
            // passes 200000 entries.
            mine.reserve(200000);
            while (!stopping) {
                // Only requests sent inside the window count: a connection that was still
                // being set up when the window opened does not add its set-up time.
                const bool counted = measuring;
                const Clock::time_point start = Clock::now();
                auto answer = http.Post(target.c_str(), "[]", "application/json");
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                // Failures count during the warm-up and after the window as well, and their times
                // never enter the latencies.
                if (!answer || answer->status != 200) {
                    ++failures;
                } else if (counted && measuring) {
                    // The flag is read again after the answer, so a request that outlasts the
                    // window is dropped: what is kept both began and ended inside it.
                    mine.push_back(ms);
                }
                if (first) {
                    firstAnswer[static_cast<std::size_t>(c)] = ms;
                    first = false;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // every connection open and warm
    measuring = true;
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.Seconds));
    measuring = false;
    // Taken before the joins, so the wait for requests still under way does not lower the
    // throughput.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stopping = true;
    for (std::thread& client : clients) {
        // Every thread must have ended before the lists are merged, since they are read below
        // without a lock.
        client.join();
    }

    std::vector<double> all;
    for (const std::vector<double>& mine : latencies) {
        all.insert(all.end(), mine.begin(), mine.end());
    }
    // The percentiles, the search for slow answers and the maximum all rely on this order.
    std::sort(all.begin(), all.end());
    std::printf("clients %d, %.1f s: %zu requests, %.0f requests/s, failures %ld\n",
                options.Clients, elapsed, all.size(), static_cast<double>(all.size()) / elapsed,
                failures.load());
    // Counts from the first value not below 100 to the end: 1, 2, 3, 120, 300 gives 2.
    const auto slow = all.end() - std::lower_bound(all.begin(), all.end(), 100.0);
    std::printf("answers slower than 100 ms: %td; slowest first answer (connection set-up "
                "included): %.1f ms\n",
                slow, *std::max_element(firstAnswer.begin(), firstAnswer.end()));
    std::printf("latency ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n", Percentile(all, 0.50),
                Percentile(all, 0.90), Percentile(all, 0.99), all.empty() ? 0.0 : all.back());
    return 0;
}

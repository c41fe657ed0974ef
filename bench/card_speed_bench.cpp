// What a user waits for, on pcscd with the virtual reader and the card emulator:
//  1. a whole download as a process, the card already in the reader at start and answering at a
//     real card's pace (5 ms a command): taljscard-download (start to image written) against
//     this program re-run as the reference (the fewest commands, with nothing around them, from
//     its own start to the last answer); alternated, medians;
//  2. the time from a card's insertion (the emulator connecting to the virtual reader) to
//     dsetIdentified, through the card source on a real-time loop thread as in the program, with
//     no card delay; median, lowest and highest.
//   build/bench/bench_card_speed [runs]        (pcscd is started here when none runs)
#include "CardContent.h"
#include "ReferenceDownload.h"
#include "core/RealTimeEventLoop.h"
#include "download/DarbSource1BCard.h"
#include "support/ChildProcess.h"
#include "support/EmulatedCard.h"
#include "support/MinimalCardClient.h"
#include "support/PcscdProcess.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tal;
using Clock = std::chrono::steady_clock;

tachosim::TCardContent DriverCard(const tachosim::TCardSigner& signer) {
    return tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                                  signer);
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

struct TFigures {
    double Median = 0;
    double Lowest = 0;
    double Highest = 0;
};

TFigures FiguresOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// The wall time of a process from its start to its end; the exit status through `status`.
double TimedProcess(const std::vector<std::string>& arguments, int& status) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const auto start = Clock::now();
    testing::TChildProcess child(folder, arguments, folder / "bench_card_speed.err");
    status = child.Wait();
    return Milliseconds(Clock::now() - start);
}

void WholeProcessDownloads(const std::string& self, int runs) {
    testing::TEmulatedCardSetup setup;
    setup.Connector.DelayMs = 5;
    const testing::TEmulatedCard card(DriverCard, setup);
    const std::string image =
        (std::filesystem::temp_directory_path() / "bench_card_speed.DDD").string();
    std::vector<double> product;
    std::vector<double> reference;
    int failures = 0;
    // Alternated, so that the machine's drift affects both alike.
    for (int i = 0; i < runs; ++i) {
        int status = 0;
        product.push_back(TimedProcess(
            {TALJSCARD_DOWNLOAD, "--reader", card.ReaderName(), "--out", image}, status));
        failures += status != 0 ? 1 : 0;
        reference.push_back(TimedProcess({self, "--reference", card.ReaderName()}, status));
        failures += status != 0 ? 1 : 0;
    }
    std::filesystem::remove(image);
    const TFigures ours = FiguresOf(product);
    const TFigures least = FiguresOf(reference);
    std::printf("driver card in the reader at start, 5 ms a command, %d alternated runs each:\n",
                runs);
    std::printf("  taljscard-download (whole process)  median %7.1f ms  (%.1f to %.1f)\n",
                ours.Median, ours.Lowest, ours.Highest);
    std::printf("  reference, fewest commands          median %7.1f ms  (%.1f to %.1f)\n",
                least.Median, least.Lowest, least.Highest);
    std::printf("  ratio of the medians                %7.3f\n", ours.Median / least.Median);
    if (failures > 0) {
        std::printf("  %d runs failed\n", failures);
    }
}

void InsertionToIdentified(int runs) {
    std::mutex lock;
    std::condition_variable changed;
    Clock::time_point identifiedAt;
    int identified = 0;
    int disconnected = 0;
    std::atomic<bool> stop{false};
    std::thread loopThread([&] {
        core::TRealTimeEventLoop loop;
        download::TDarbSource1BCard source(loop);
        // Identified only: the page has not asked for the files.
        source.SetFileListPolicy([](std::uint32_t) { return std::string(); });
        source.OnEvent = [&](download::TDarbSource&, download::TDarbSourceEventType type,
                             std::uint32_t) {
            std::lock_guard guard(lock);
            if (type == download::dsetIdentified) {
                identifiedAt = Clock::now();
                ++identified;
            } else if (type == download::dsetDisconnected) {
                ++disconnected;
            }
            changed.notify_all();
        };
        loop.RunUntil([&] { return stop.load(); }, std::chrono::hours(1));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the watch is up
    std::vector<double> latencies;
    for (int i = 0; i < runs; ++i) {
        const auto inserted = Clock::now();
        testing::TEmulatedCard card(DriverCard);
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(10), [&] { return identified > i; })) {
            std::printf("  run %d: no dsetIdentified\n", i);
            break;
        }
        latencies.push_back(Milliseconds(identifiedAt - inserted));
        guard.unlock();
        card.Remove();
        guard.lock();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return disconnected > i; });
    }
    stop = true;
    loopThread.join();
    if (latencies.empty()) {
        return;
    }
    const TFigures figures = FiguresOf(latencies);
    std::printf("insertion to dsetIdentified, no card delay, %zu cards:\n", latencies.size());
    std::printf("  median %.1f ms  (%.1f to %.1f)\n", figures.Median, figures.Lowest,
                figures.Highest);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--reference") {
        testing::TMinimalCardClient client(argv[2]);
        bench::ReferenceDriverDownload(client);
        return 0;
    }
    const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
    const testing::TPcscdProcess service;
    WholeProcessDownloads(std::filesystem::canonical("/proc/self/exe").string(), runs);
    InsertionToIdentified(runs);
    return 0;
}

// What a user waits for, on pcscd with the virtual reader and the card emulator:
//  1. a whole download as a process, the card already in the reader at start and answering at a
//     real card's pace (5 ms a command): taljscard-download (start to image written) against
//     this program re-run as the reference (the fewest commands, with nothing around them, from
//     its own start to the last answer); alternated, medians; for a first-generation driver card
//     and a second-generation (version 2, P-256) one, with the command count of each;
//  2. the time from a card's insertion (the emulator connecting to the virtual reader) to
//     dsetIdentified, through the card source on a real-time loop thread as in the program, with
//     no card delay; median, lowest and highest.
//   build/bench/bench_card_speed [runs] [--pace]   (pcscd is started here when none runs)
//   With --pace the card answers at a real card's pace model instead (see CardPace.h), and only
//   the downloads are timed, with a third card: the second-generation one taking extended
//   APDUs of up to ExtendedAnswer bytes, which both read in pieces that large.
#include "CardContent.h"
#include "CardPace.h"
#include "ReferenceDownload.h"
#include "TachoCard.h"
#include "VpcdConnector.h"
#include "core/RealTimeEventLoop.h"
#include "download/DarbSource1BCard.h"
#include "pcsc/SCardContext.h"
#include "pcsc/scardman.h"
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
#include <memory>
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

tachosim::TCardContent SecondGenerationDriverCard(const tachosim::TCardSigner& signer) {
    tachosim::TGeneratorOptions options =
        tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver);
    options.Generation = tachosim::TCardGeneration::cgSecondV2;
    return tachosim::GenerateCard(options, signer);
}

// The longest answer of the card that takes extended APDUs: 2 KB of data and the status word.
constexpr int ExtendedAnswer = 2050;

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
    testing::TChildProcess child(folder, arguments, "/dev/null");
    status = child.Wait();
    return Milliseconds(Clock::now() - start);
}

// realPace: the card answers at the pace model of a real card on a TPDU reader (per command, per
// byte, per extra T=1 block, per signature) rather than a flat 5 ms a command.
// extended: the second-generation card takes extended APDUs (and its ATR says so).
void WholeProcessDownloads(const std::string& self, int runs, bool secondGeneration,
                           bool realPace, bool extended = false) {
    testing::TEmulatedCardSetup setup;
    if (realPace) {
        setup.Connector.Pace = tachosim::RealCardPace();
    } else {
        setup.Connector.DelayMs = 5;
    }
    if (extended) {
        setup.Connector.Atr = tachosim::ParseHexBytes(tachosim::ExtendedLengthAtrHex);
    }
    const testing::TEmulatedCard card(
        [&](const tachosim::TCardSigner& signer) {
            tachosim::TCardContent content =
                secondGeneration ? SecondGenerationDriverCard(signer) : DriverCard(signer);
            if (extended) {
                tachosim::AnnounceExtendedLength(content, {ExtendedAnswer, ExtendedAnswer});
            }
            return content;
        },
        setup);
    const std::string image =
        (std::filesystem::temp_directory_path() / "bench_card_speed.DDD").string();
    std::vector<double> product;
    std::vector<double> reference;
    int productCommands = 0;
    int referenceCommands = 0;
    int failures = 0;
    // Alternated, so that the machine's drift affects both alike.
    for (int i = 0; i < runs; ++i) {
        // A failed run is counted and said, not timed.
        const auto timed = [&](std::vector<double>& times, const std::vector<std::string>& line) {
            int status = 0;
            const double ms = TimedProcess(line, status);
            if (status == 0) {
                times.push_back(ms);
            } else {
                ++failures;
                std::printf("  run %d of %s ended with status %d\n", i, line[0].c_str(), status);
            }
        };
        int before = card.CommandsAnswered();
        // The download to the image written, as the reference: the card is not written to.
        timed(product,
              {TALJSCARD_DOWNLOAD, "--reader", card.ReaderName(), "--out", image, "--no-update"});
        productCommands = card.CommandsAnswered() - before;
        before = card.CommandsAnswered();
        timed(reference, {self, secondGeneration ? "--reference-g2" : "--reference",
                          card.ReaderName(), std::to_string(extended ? ExtendedAnswer - 2 : 0)});
        referenceCommands = card.CommandsAnswered() - before;
    }
    std::filesystem::remove(image);
    if (product.empty() || reference.empty()) {
        return;
    }
    const TFigures ours = FiguresOf(product);
    const TFigures least = FiguresOf(reference);
    std::printf("%s driver card%s in the reader at start, %s, %d alternated runs each:\n",
                secondGeneration ? "second-generation (version 2)" : "first-generation",
                extended ? " taking extended APDUs (2 KB answers)" : "",
                realPace ? "a real card's pace (4 ms a command, 40 us a byte, 1.5 ms an extra "
                           "T=1 block past 254 bytes, 50 ms a signature)"
                         : "5 ms a command",
                runs);
    std::printf("  taljscard-download (whole process)  median %7.1f ms  (%.1f to %.1f)  %d "
                "commands\n",
                ours.Median, ours.Lowest, ours.Highest, productCommands);
    std::printf("  reference, fewest commands          median %7.1f ms  (%.1f to %.1f)  %d "
                "commands\n",
                least.Median, least.Lowest, least.Highest, referenceCommands);
    std::printf("  ratio of the medians                %7.3f\n", ours.Median / least.Median);
    if (failures > 0) {
        std::printf("  %d runs failed\n", failures);
    }
}

// When pcscd itself reports a card in the first virtual reader: a wait of its own, on a context
// of its own, that notes the moment the reader turns present. pcscd learns of a card by polling
// the reader's driver, so this is where the service's own share of the delay ends.
class TPresenceWatch {
public:
    TPresenceWatch() : FContext(pcsc::TSCardContext::Establish(SCARD_SCOPE_SYSTEM)) {
        FThread = std::thread([this] { Run(); });
    }
    ~TPresenceWatch() {
        FStop = true;
        while (!FDone) {
            pcsc::SCardLib().SCardCancel(FContext.Handle());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        FThread.join();
    }
    TPresenceWatch(const TPresenceWatch&) = delete;
    TPresenceWatch& operator=(const TPresenceWatch&) = delete;
    // The last moment the reader turned present.
    Clock::time_point LastPresent() {
        std::lock_guard guard(FLock);
        return FPresentAt;
    }

private:
    void Run() {
        SCARD_READERSTATE state{};
        state.szReader = testing::VirtualReaderNames[0];
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        while (!FStop) {
            const LONG result =
                pcsc::SCardLib().SCardGetStatusChange(FContext.Handle(), INFINITE, &state, 1);
            if (result != SCARD_S_SUCCESS) {
                if (result != SCARD_E_CANCELLED) {
                    break;
                }
                continue;
            }
            const bool wasPresent = (state.dwCurrentState & SCARD_STATE_PRESENT) != 0;
            if ((state.dwEventState & SCARD_STATE_PRESENT) != 0 && !wasPresent) {
                std::lock_guard guard(FLock);
                FPresentAt = Clock::now();
            }
            state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        }
        FDone = true;
    }

    pcsc::TSCardContext FContext;
    std::mutex FLock;
    Clock::time_point FPresentAt;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FDone{false};
    std::thread FThread;
};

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
    // The card is made once (its signing key takes a while to generate); each run inserts it by
    // connecting to the virtual reader, the moment timed from.
    tachosim::TCardSigner signer;
    tachosim::TTachoCard card(DriverCard(signer), signer);
    tachosim::TConnectorOptions options;
    options.Port = tachosim::VpcdFirstPort;
    std::vector<double> latencies;
    std::vector<double> afterService;
    TPresenceWatch presence;
    for (int i = 0; i < runs; ++i) {
        // vpcd takes a new card only once it has let go of the previous connection; a card it
        // did not take within three seconds is pulled out and inserted again.
        std::unique_ptr<tachosim::TVpcdConnector> connector;
        std::thread serving;
        Clock::time_point inserted;
        for (int attempt = 0; attempt < 5; ++attempt) {
            connector = std::make_unique<tachosim::TVpcdConnector>(card, options);
            inserted = Clock::now();
            connector->Connect(10000);
            serving = std::thread([&connector] { connector->Serve(); });
            const auto deadline = inserted + std::chrono::seconds(3);
            while (presence.LastPresent() < inserted && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (presence.LastPresent() >= inserted) {
                break;
            }
            connector->Stop();
            serving.join();
        }
        std::unique_lock guard(lock);
        const bool seen =
            changed.wait_for(guard, std::chrono::seconds(10), [&] { return identified > i; });
        if (seen) {
            latencies.push_back(Milliseconds(identifiedAt - inserted));
            afterService.push_back(Milliseconds(identifiedAt - presence.LastPresent()));
        }
        guard.unlock();
        connector->Stop();
        if (serving.joinable()) {
            serving.join();
        }
        guard.lock();
        changed.wait_for(guard, std::chrono::seconds(10), [&] { return disconnected > i; });
        guard.unlock();
        if (!seen) {
            std::printf("  run %d: no dsetIdentified\n", i);
            break;
        }
    }
    stop = true;
    loopThread.join();
    if (latencies.empty()) {
        return;
    }
    const TFigures figures = FiguresOf(latencies);
    const TFigures ours = FiguresOf(afterService);
    std::printf("insertion to dsetIdentified, no card delay, %zu cards:\n", latencies.size());
    std::printf("  from the card's connection to the reader  median %6.1f ms  (%.1f to %.1f)\n",
                figures.Median, figures.Lowest, figures.Highest);
    std::printf("  from pcscd reporting it present           median %6.1f ms  (%.1f to %.1f)\n",
                ours.Median, ours.Lowest, ours.Highest);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 &&
        (std::string(argv[1]) == "--reference" || std::string(argv[1]) == "--reference-g2")) {
        try {
            bench::ReferenceDriverDownload(argv[2], std::string(argv[1]) == "--reference-g2",
                                           std::atoi(argv[3]));
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "reference: %s\n", e.what());
            return 1;
        }
    }
    // bench_card_speed [runs] [--pace]: with --pace, the downloads only, at a real card's pace.
    int runs = 11;
    bool realPace = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--pace") {
            realPace = true;
        } else {
            runs = std::atoi(argv[i]);
        }
    }
    const testing::TPcscdProcess service;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    WholeProcessDownloads(self, runs, false, realPace);
    WholeProcessDownloads(self, runs, true, realPace);
    if (realPace) {
        WholeProcessDownloads(self, runs, true, realPace, true);
    } else {
        InsertionToIdentified(runs);
    }
    return 0;
}

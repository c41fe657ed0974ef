// A full driver-card download through the card source, against a bare PC/SC loop that sends the
// same command sequence, on pcscd with the virtual reader and the emulator (no added delay).
// Both are timed from the start of the card talk to the last answer, so the watch period that
// detects the card is not counted. Started here: pcscd when none runs.
#include "CardContent.h"
#include "ReferenceDownload.h"
#include "core/ManualEventLoop.h"
#include "download/DarbSource1BCard.h"
#include "download/ServiceFileList.h"
#include "support/DownloadRecorder.h"
#include "support/EmulatedCard.h"
#include "support/MinimalCardClient.h"
#include "support/PcscdProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace tal;
using Clock = std::chrono::steady_clock;

std::unique_ptr<testing::TPcscdProcess> Service;

tachosim::TCardContent DriverCard(const tachosim::TCardSigner& signer) {
    return tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(tachosim::TCardKind::ckDriver),
                                  signer);
}

// The product's path: from dsetConnecting to dsetDataAvailable.
double DownloadThroughTheCardSource() {
    double seconds = 0;
    {
        core::TManualEventLoop loop;
        std::mutex lock;
        Clock::time_point connecting;
        Clock::time_point dataAvailable;
        bool done = false;
        download::TDarbSource1BCard source(loop);
        source.SetFileListPolicy([](std::uint32_t) { return download::WholeCardFileList; });
        source.OnEvent = [&](download::TDarbSource&, download::TDarbSourceEventType type,
                             std::uint32_t) {
            if (type == download::dsetConnecting) {
                connecting = Clock::now();
            } else if (type == download::dsetDataAvailable) {
                std::lock_guard guard(lock);
                dataAvailable = Clock::now();
                done = true;
            }
        };
        testing::PumpUntil(
            loop,
            [&] {
                std::lock_guard guard(lock);
                return done;
            },
            30000);
        seconds = std::chrono::duration<double>(dataAvailable - connecting).count();
        source.Watcher()->DeselectAllReaders();
    }
    return seconds;
}

// The same APDUs, in the same order (the fewest the download can be made with), with nothing
// around them.
double BarePcscLoop(const testing::TEmulatedCard& card) {
    const auto start = Clock::now();
    bench::ReferenceDriverDownload(card.ReaderName());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 25;
    Service = std::make_unique<testing::TPcscdProcess>();
    std::vector<double> product;
    std::vector<double> bare;
    {
        testing::TEmulatedCard card(DriverCard);
        // Alternated, so that the machine's drift affects both alike.
        for (int i = 0; i < pairs; ++i) {
            product.push_back(DownloadThroughTheCardSource());
            bare.push_back(BarePcscLoop(card));
        }
    }
    const double productMedian = Median(product) * 1000;
    const double bareMedian = Median(bare) * 1000;
    std::printf("driver card, %d alternated runs each (medians):\n", pairs);
    std::printf("  card source download  %7.2f ms\n", productMedian);
    std::printf("  bare PC/SC loop       %7.2f ms\n", bareMedian);
    std::printf("  ratio                 %7.3f\n", productMedian / bareMedian);
    Service.reset();
    return 0;
}

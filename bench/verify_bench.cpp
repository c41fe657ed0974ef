// How long checking a card's download image takes: the program checks every card once it is
// read, before the page gets it. A first-generation driver card of the largest usual issue and a
// workshop card, with the emulator's test PKI as roots.
#include "verify/ImageVerifier.h"

#include "CardContent.h"
#include "CardImage.h"

#include <benchmark/benchmark.h>

namespace {

void VerifyImage(benchmark::State& state, tachosim::TCardKind kind) {
    const tachosim::TCardSigner signer;
    const tachosim::TCardContent content =
        tachosim::GenerateCard(tachosim::DefaultGeneratorOptions(kind), signer);
    const std::vector<std::uint8_t> image =
        tachosim::SerializeCardImage(tachosim::ImageOfCard(content, signer));
    tal::verify::TRootStore roots;
    roots.AddG1Root(content.G1RootKey);
    for (auto _ : state) {
        const tal::verify::TImageCheck check = tal::verify::VerifyCardImage(image, roots);
        if (!check.Verified()) {
            state.SkipWithError(check.FirstFailure.c_str());
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(image.size());
}
BENCHMARK_CAPTURE(VerifyImage, FirstGenerationDriver, tachosim::TCardKind::ckDriver)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VerifyImage, FirstGenerationWorkshop, tachosim::TCardKind::ckWorkshop)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

// How long checking a card's download image takes: the program checks every card once it is
// read, before the page gets it. First-generation driver and workshop cards, and the largest
// second-generation image (a version 2 driver card) on P-256 and brainpoolP512r1, with the
// emulator's test PKI as roots. The goal: under 10 ms for a second-generation driver card.
#include "verify/ImageVerifier.h"

#include "CardContent.h"
#include "CardImage.h"

#include <benchmark/benchmark.h>

namespace {

void VerifyImage(benchmark::State& state, tachosim::TCardKind kind,
                 tachosim::TCardGeneration generation, tachosim::TCurve curve) {
    const tachosim::TCardSigner signer;
    auto options = tachosim::DefaultGeneratorOptions(kind);
    options.Generation = generation;
    options.Curve = curve;
    if (generation != tachosim::TCardGeneration::cgFirst) {
        options.G2 = tachosim::DefaultG2Counts(kind, generation);
    }
    const tachosim::TCardContent content = tachosim::GenerateCard(options, signer);
    const std::vector<std::uint8_t> image =
        tachosim::SerializeCardImage(tachosim::ImageOfCard(content, signer));
    tal::verify::TRootStore roots;
    roots.AddG1Root(content.G1RootKey);
    if (!content.G2RootCertificate.empty()) {
        roots.AddG2Certificate(content.G2RootCertificate);
    }
    for (auto _ : state) {
        const tal::verify::TImageCheck check = tal::verify::VerifyCardImage(image, roots);
        if (!check.Verified()) {
            state.SkipWithError(check.FirstFailure.c_str());
            break;
        }
    }
    state.counters["bytes"] = static_cast<double>(image.size());
}
using tachosim::TCardGeneration;
using tachosim::TCardKind;
using tachosim::TCurve;
BENCHMARK_CAPTURE(VerifyImage, FirstGenerationDriver, TCardKind::ckDriver, TCardGeneration::cgFirst,
                  TCurve::cvNistP256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VerifyImage, FirstGenerationWorkshop, TCardKind::ckWorkshop,
                  TCardGeneration::cgFirst, TCurve::cvNistP256)
    ->Unit(benchmark::kMillisecond);
// The largest image there is: a version 2 driver card, both applications.
BENCHMARK_CAPTURE(VerifyImage, SecondGenerationDriverP256, TCardKind::ckDriver,
                  TCardGeneration::cgSecondV2, TCurve::cvNistP256)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(VerifyImage, SecondGenerationDriverBrainpool512, TCardKind::ckDriver,
                  TCardGeneration::cgSecondV2, TCurve::cvBrainpoolP512r1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

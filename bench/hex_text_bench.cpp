// How long parsing and matching an ATR takes: the card watcher does it for every reader change.
#include "pcsc/TAtr.h"
#include "pcsc/VASBase.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

const char* const DriverCardAtr = "3B 97 13 C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 5D";

void ParseAtrText(benchmark::State& state) {
    std::array<std::uint8_t, 33> bytes{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tal::pcsc::HexToBytes(DriverCardAtr, bytes.data(), 33));
    }
}
BENCHMARK(ParseAtrText);

void MatchAtr(benchmark::State& state) {
    tal::pcsc::TAtr pattern;
    pattern.SetHex("3B 97 1X C0 FF B1 FE 35 1F 83 A5 05 01 01 02 A3 01 XX");
    tal::pcsc::TAtr card;
    card.SetHex(DriverCardAtr);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pattern.Matches(card));
    }
}
BENCHMARK(MatchAtr);

} // namespace

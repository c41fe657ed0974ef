// What one watch pass over the two virtual readers costs when nothing changed: the manager
// makes it every second for the life of the program. Needs pcscd with the vpcd readers
// (started here when none runs). Process CPU time is this program's share; pcscd's own work
// for the pass is not included.
#include "pcsc/ResourceManager.h"
#include "support/PcscdProcess.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace tal::pcsc;

std::unique_ptr<tal::testing::TPcscdProcess> Service;

void WatchPassWithNothingChanged(benchmark::State& state) {
    TResourceManager manager;
    manager.SetScope(dsSystem);
    manager.SelectAllReaders();
    manager.CheckSelectedReaders(); // the first pass reports every reader once
    if (manager.GetSelectedReaderCount() != 2) {
        state.SkipWithError("the two virtual readers are not there");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.CheckSelectedReaders());
    }
}
BENCHMARK(WatchPassWithNothingChanged)->MeasureProcessCPUTime()->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    Service = std::make_unique<tal::testing::TPcscdProcess>();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Service.reset();
    return 0;
}

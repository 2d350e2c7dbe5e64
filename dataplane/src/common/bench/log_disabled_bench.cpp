// Cost of a log call below the configured level, against its floor: one relaxed load of
// the level word and a branch.  Prints the ratio last (about 1 when the call site adds
// nothing to the floor).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "bench_times.h"
#include "common/log.h"

namespace {

std::atomic<uint32_t> g_floor_level{LOG_LEVEL_NOTICE};
int g_sink;

void BM_Floor(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    if (__builtin_expect(LOG_LEVEL_DEBUG >= g_floor_level.load(std::memory_order_relaxed), 0)) g_sink = i;
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_Floor);

void BM_DisabledLog(benchmark::State& state) {
  g_log.levels[0].store(LOG_LEVEL_NOTICE);
  int i = 0;
  for (auto _ : state) {
    LOG_DEBUG("value %d %s", i, "text");
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_DisabledLog);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BenchTimes rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double floor = rep.ns["BM_Floor"], log = rep.ns["BM_DisabledLog"];
  if (floor > 0) std::printf("disabled log call / relaxed load and branch: %.2f\n", log / floor);
  return 0;
}

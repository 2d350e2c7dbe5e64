// Speed of the Internet checksum over a 1400-byte packet against a naive version that adds
// one 16-bit word at a time and folds after each addition.  The results are compared
// before any figure is printed; the ratio (naive time / ours) comes last.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_times.h"
#include "common/checksum.h"

namespace {

uint16_t naive_checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t w;
    std::memcpy(&w, p + i, 2);
    s += w;
    s = (s & 0xffff) + (s >> 16);
  }
  if (n & 1) {
    uint8_t last[2] = {p[n - 1], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
    s = (s & 0xffff) + (s >> 16);
  }
  return static_cast<uint16_t>(~s);
}

std::vector<uint8_t> packet() {
  std::vector<uint8_t> p(1400);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
  return p;
}

void BM_Naive(benchmark::State& state) {
  auto p = packet();
  for (auto _ : state) benchmark::DoNotOptimize(naive_checksum(p.data(), p.size()));
}
BENCHMARK(BM_Naive);

void BM_Checksum(benchmark::State& state) {
  auto p = packet();
  for (auto _ : state) benchmark::DoNotOptimize(checksum(p.data(), p.size()));
}
BENCHMARK(BM_Checksum);

}  // namespace

int main(int argc, char** argv) {
  auto p = packet();
  for (size_t n : {0, 1, 2, 3, 20, 1399, 1400}) {
    if (naive_checksum(p.data(), n) != checksum(p.data(), n)) {
      std::printf("checksum differs from the naive version at length %zu\n", n);
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  BenchTimes rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double naive = rep.ns["BM_Naive"], ours = rep.ns["BM_Checksum"];
  if (ours > 0) std::printf("checksum speed-up over word-by-word folding (1400 bytes): %.2f\n", naive / ours);
  return 0;
}

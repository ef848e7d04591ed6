// BLAKE3 throughput over inputs of 1 KiB, 64 KiB and 1 MiB, for the widest
// kernel this CPU has and for the plain one-chunk path.
#include "common/crypto/blake3.hpp"
#include "common/crypto/blake3_simd.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

void run(benchmark::State& state, std::size_t max_lanes) {
  zorvik::crypto::detail::blake3_limit_lanes(max_lanes);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    auto digest = zorvik::crypto::blake3(data);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
  zorvik::crypto::detail::blake3_limit_lanes(16);
}

void BM_Blake3(benchmark::State& state) { run(state, 16); }
void BM_Blake3Portable(benchmark::State& state) { run(state, 1); }

BENCHMARK(BM_Blake3)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_Blake3Portable)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();

// The Kelmor tunnel's per-packet work: sealing and opening a 1,400-byte DATA
// payload with each data method (compare with `openssl speed -evp aes-128-ecb`),
// and reading a received DATA packet.
#include "relay/kelmor/crypto.hpp"
#include "relay/kelmor/wire.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace zorvik;
using namespace zorvik::kelmor;

void BM_Seal(benchmark::State& state) {
  const DataCipher c(static_cast<Method>(state.range(0)), "alice", "secret");
  std::vector<std::uint8_t> buf;
  buf.reserve(1400 + 24);
  for (auto _ : state) {
    buf.assign(1400, 0x5A);
    c.seal_in_place(buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_Seal)->Arg(0)->Arg(1)->Arg(2);

void BM_Open(benchmark::State& state) {
  const DataCipher c(static_cast<Method>(state.range(0)), "alice", "secret");
  std::vector<std::uint8_t> buf(1408, 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.open_in_place(buf));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1408);
}
BENCHMARK(BM_Open)->Arg(0)->Arg(1)->Arg(2);

void BM_ParseData(benchmark::State& state) {
  std::vector<std::uint8_t> pkt(8 + 1408, 0);
  pkt[0] = wire::kDataSealedIn;
  for (auto _ : state) {
    auto r = wire::parse(pkt);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseData);

}  // namespace

BENCHMARK_MAIN();

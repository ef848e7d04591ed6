// Shadowsocks TCP chunk sealing and opening in memory: one 16 KiB write framed as a length
// chunk and a data chunk, sealed by the sending direction's cipher and opened by the receiving
// one, per method. Compare with `openssl speed -evp <aead> -bytes 16384` (which counts one
// direction only; the figures here count bytes of caller data through both).
#include "outbound/shadowsocks/cipher.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

using namespace zorvik::shadowsocks;

void BM_TcpSealOpen16K(benchmark::State& state) {
  const auto method = static_cast<ShadowsocksMethod>(state.range(0));
  const std::size_t n = 16 * 1024;
  std::vector<std::uint8_t> key(key_len(method), 0x42), salt(key_len(method), 0x24);
  auto tx = SessionCipher::create(method, key, salt).value();
  auto rx = SessionCipher::create(method, key, salt).value();
  std::vector<std::uint8_t> len_chunk(2 + tag_len), data(n + tag_len), plain(n, 0x5A);
  for (auto _ : state) {
    len_chunk[0] = static_cast<std::uint8_t>(n >> 8);
    len_chunk[1] = static_cast<std::uint8_t>(n);
    std::memcpy(data.data(), plain.data(), n);
    if (!tx.seal(len_chunk, 2) || !tx.seal(data, n)) state.SkipWithError("seal");
    if (!rx.open(len_chunk) || !rx.open(data)) state.SkipWithError("open");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.SetLabel(std::string(method_name(method)));
}

BENCHMARK(BM_TcpSealOpen16K)
    ->Arg(static_cast<int>(ShadowsocksMethod::aes_128_gcm))
    ->Arg(static_cast<int>(ShadowsocksMethod::aes_256_gcm))
    ->Arg(static_cast<int>(ShadowsocksMethod::blake3_aes_128_gcm))
    ->Arg(static_cast<int>(ShadowsocksMethod::blake3_aes_256_gcm))
    ->Arg(static_cast<int>(ShadowsocksMethod::blake3_chacha20_poly1305));

}  // namespace

BENCHMARK_MAIN();

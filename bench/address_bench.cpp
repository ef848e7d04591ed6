// Target address hot paths: the SOCKS5 wire form read and written for every
// proxied connection and datagram (IPv4, IPv6, host name), and the text forms
// used by configuration readers and logs.
#include "common/address/address.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using zorvik::Address;
using zorvik::SocketAddr;

// Times the conversions of a target address: wire bytes to Address and back, text to Address and
// back, and hashing. The benchmark argument picks one of three fixed addresses through sample()
// and names the result through kind_label(); inputs are prepared ahead of the loop, so little
// besides the conversion is timed.
Address sample(int kind) {
  switch (kind) {
    case 0:
      return Address(SocketAddr::v4({203, 0, 113, 9}, 443));
    case 1:
      return Address(SocketAddr::v6(
          boost::asio::ip::make_address_v6("2001:db8:85a3::8a2e:370:7334").to_bytes(), 443));
    default:
      return Address::domain("edge-07.cdn.example-service.com", 443);
  }
}

// kind indexes the table directly and has to stay within 0..2, whereas sample() turns any other
// number into the host name.
const char* kind_label(int kind) {
  static constexpr const char* kLabels[] = {"ipv4", "ipv6", "domain"};
  return kLabels[kind];
}

void BM_ReadCursor(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  std::vector<std::uint8_t> wire;
  (void)zorvik::write_address(sample(kind), wire);
  // With bytes following it, the address has to be delimited by its own fields: IPv4 takes 1 + 4 +
  // 2 = 7 bytes of the 71 here.
  wire.resize(wire.size() + 64);  // payload after the header
  for (auto _ : state) {
    zorvik::ByteCursor cur(wire);
    auto r = Address::read_cursor(cur);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kind_label(kind));
}

void BM_WriteAddress(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Address addr = sample(kind);
  std::vector<std::uint8_t> buf;
  buf.reserve(512);
  for (auto _ : state) {
    // clear() keeps the reserved capacity, so the passes reuse one allocation.
    buf.clear();
    auto r = zorvik::write_address(addr, buf);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetLabel(kind_label(kind));
}

void BM_WriteAddressInto(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Address addr = sample(kind);
  // The longest SOCKS5 address, with a 255-byte host name, takes 1 + 1 + 255 + 2 = 259 bytes, so
  // 300 holds every kind.
  std::array<std::uint8_t, 300> buf{};
  for (auto _ : state) {
    auto r = zorvik::write_address_into(addr, buf);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetLabel(kind_label(kind));
}

void BM_FromStr(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string text = sample(kind).to_string();
  for (auto _ : state) {
    auto r = Address::from_str(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(kind_label(kind));
}

void BM_ToString(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Address addr = sample(kind);
  for (auto _ : state) {
    auto s = addr.to_string();
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(kind_label(kind));
}

void BM_Hash(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Address addr = sample(kind);
  for (auto _ : state) {
    auto h = std::hash<Address>{}(addr);
    benchmark::DoNotOptimize(h);
  }
  state.SetLabel(kind_label(kind));
}

// DenseRange includes both ends. A fourth kind needs a case in sample(), a label in kLabels and a
// wider range here.
BENCHMARK(BM_ReadCursor)->DenseRange(0, 2);
BENCHMARK(BM_WriteAddress)->DenseRange(0, 2);
BENCHMARK(BM_WriteAddressInto)->DenseRange(0, 2);
BENCHMARK(BM_FromStr)->DenseRange(0, 2);
BENCHMARK(BM_ToString)->DenseRange(0, 2);
BENCHMARK(BM_Hash)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();

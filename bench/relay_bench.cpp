// Relay costs: bytes through an AnyStream over loopback TCP against the bare
// Asio socket, and a TLS client configuration built over the shared root
// store against one that parses the roots for each connection.
#include "common/io/any_stream.hpp"
#include "relay/tls/client_config.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using zorvik::AnyStream;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPerIteration = 16u << 20;

// A loopback pair: the sink thread drains everything it receives.
struct Pair {
  asio::io_context io;
  ip::tcp::socket client{io};
  std::thread sink;
  Pair() {
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    client.connect(acceptor.local_endpoint());
    ip::tcp::socket server(io);
    acceptor.accept(server);
    sink = std::thread([s = std::move(server)]() mutable {
      std::vector<char> buf(kChunk);
      boost::system::error_code ec;
      while (!ec) s.read_some(asio::buffer(buf), ec);
    });
  }
  ~Pair() {
    boost::system::error_code ec;
    client.shutdown(ip::tcp::socket::shutdown_both, ec);
    client.close(ec);
    sink.join();
  }
};

void BM_RawSocketWrite(benchmark::State& state) {
  Pair p;
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    for (std::size_t n = 0; n < kPerIteration; n += kChunk) asio::write(p.client, asio::buffer(chunk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}
BENCHMARK(BM_RawSocketWrite)->UseRealTime();

void BM_AnyStreamWrite(benchmark::State& state) {
  Pair p;
  AnyStream s(std::move(p.client));
  std::vector<char> chunk(kChunk, 'x');
  for (auto _ : state) {
    for (std::size_t n = 0; n < kPerIteration; n += kChunk) {
      std::size_t done = 0;
      while (done < kChunk) {
        boost::system::error_code ec;
        std::size_t w = 0;
        s.async_write_some(asio::buffer(chunk.data() + done, kChunk - done),
                           [&](boost::system::error_code e, std::size_t k) { ec = e; w = k; });
        p.io.restart();
        p.io.run();
        if (ec) return state.SkipWithError("write failed");
        done += w;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
  s.close();
  p.client = ip::tcp::socket(p.io);
}
BENCHMARK(BM_AnyStreamWrite)->UseRealTime();

void BM_TlsConfigSharedRoots(benchmark::State& state) {
  (void)zorvik::tls::RootStore::builtin();
  for (auto _ : state) {
    auto c = zorvik::tls::build_client_config({{'h', '2'}}, false);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_TlsConfigSharedRoots);

void BM_TlsConfigParseRootsPerConnection(benchmark::State& state) {
  for (auto _ : state) {
    zorvik::tls::TrustSettings trust;
    trust.roots = *zorvik::tls::RootStore::from_pem(zorvik::tls::builtin_root_bundle());
    auto c = zorvik::tls::build_client_config({{'h', '2'}}, false, trust);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_TlsConfigParseRootsPerConnection);

}  // namespace

BENCHMARK_MAIN();

// The pooled Sarnix path against a small in-process frame server on 127.0.0.1:
//   BM_PooledSubStreamOpen   one sub-stream of a warm pooled session (acquire, SYN, drop)
//   BM_TcpTlsConnect         what it saves: a fresh TCP connect and TLS handshake
//   BM_IdleSubStreamMemory   heap bytes held per open, idle sub-stream (counter bytes_per_stream)
// Run on a release build: build/release/bench/sarnix_bench
#include "relay/sarnix/connection.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/tls/tls_layer.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <optional>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace zorvik;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class LiteralResolver : public sys::RemoteResolver {
 public:
  awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    co_return *target.as_socket();
  }
};

// Takes the 59-byte handshake (no hops, no padding), then answers every SYN with an ACK.
awaitable<void> serve_frames(tcp::socket s) {
  std::array<std::uint8_t, 59> hs{};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(hs), kTuple); ec) co_return;
  for (;;) {
    std::array<std::uint8_t, 12> h{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(h), kTuple); ec) co_return;
    const std::uint32_t len = (std::uint32_t{h[8]} << 24) | (h[9] << 16) | (h[10] << 8) | h[11];
    if (h[1] == 0 && len > 0) {
      std::vector<std::uint8_t> body(len);
      if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(body), kTuple); ec) co_return;
    }
    if (h[1] == 1 && (h[3] & 1)) {
      std::array<std::uint8_t, 12> ack = {0x73, 1, 0, 2, h[4], h[5], h[6], h[7], 0, 0, 0, 0};
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(ack), kTuple); ec) co_return;
    }
  }
}

template <class T>
T run(asio::io_context& io, awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> awaitable<void> { out.emplace(co_await std::move(op)); },
                 asio::detached);
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

struct FrameFixture {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  AsyncMutex mutex;
  std::shared_ptr<sarnix::SarnixPoolState> state;
  std::optional<sarnix::SarnixLayer> layer;

  FrameFixture() {
    asio::co_spawn(io, [this]() -> awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(kTuple);
        if (ec) co_return;
        asio::co_spawn(io, serve_frames(std::move(s)), asio::detached);
      }
    }, asio::detached);
    SarnixSpec spec;
    spec.inner = SarnixInner{TcpTarget{Address(asio::ip::make_address("127.0.0.1"),
                                               acceptor.local_endpoint().port())}};
    spec.padding_min = 0;
    spec.padding_max = 0;
    spec.max_streams_per_connection = std::size_t{1} << 40;
    layer.emplace(std::move(*sarnix::SarnixLayer::from_spec(spec)));
  }
  Result<sarnix::SarnixStream> acquire() { return run(io, layer->acquire(mutex, state, dialer)); }
};

void BM_PooledSubStreamOpen(benchmark::State& bs) {
  FrameFixture f;
  if (!f.acquire()) bs.SkipWithError("no session");
  for (auto _ : bs) {
    auto s = f.acquire();
    if (!s) bs.SkipWithError("acquire failed");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PooledSubStreamOpen)->Unit(benchmark::kMicrosecond);

void BM_TcpTlsConnect(benchmark::State& bs) {
  const auto dir = std::filesystem::temp_directory_path() / ("sarnix-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -addext basicConstraints=critical,CA:TRUE "
                          "-keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    bs.SkipWithError("openssl req failed");
    return;
  }
  {
    std::ifstream in(cert);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto t = std::make_shared<tls::TrustSettings>();
    if (auto roots = tls::RootStore::from_pem(pem)) t->roots = *roots;
    tls::replace_trust(std::move(t));
  }
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain_file(cert);
  ctx.use_private_key_file(key, asio::ssl::context::pem);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io, [&ctx, s = std::move(s)]() mutable -> awaitable<void> {
        asio::ssl::stream<tcp::socket> tls(std::move(s), ctx);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kTuple);
        std::array<char, 1> b{};
        (void)co_await tls.async_read_some(asio::buffer(b), kTuple);
      }, asio::detached);
    }
  }, asio::detached);
  LiteralResolver resolver;
  ContextDialer dialer{resolver, sys::DialOptions{}};
  const TcpTarget target{Address(asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port())};
  const TcpLeaf leaf{target};
  for (auto _ : bs) {
    auto stream = run(io, [&]() -> awaitable<Result<AnyStream>> {
      auto l = co_await leaf::dial_context(leaf_of(leaf), dialer);
      if (!l) co_return l.error();
      tls::TlsLayer layer{"localhost", {}, false};
      co_return co_await layer.wrap_stream(std::move(*l).into_stream());
    }());
    if (!stream) {
      bs.SkipWithError(("TLS connect failed: " + stream.error().to_string()).c_str());
      break;
    }
    benchmark::DoNotOptimize(stream);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TcpTlsConnect)->Unit(benchmark::kMicrosecond);

void BM_IdleSubStreamMemory(benchmark::State& bs) {
  constexpr int kStreams = 10000;
  for (auto _ : bs) {
    FrameFixture f;
    std::vector<sarnix::SarnixStream> held;
    held.reserve(kStreams + 1);
    held.push_back(std::move(*f.acquire()));
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kStreams; ++i) held.push_back(std::move(*f.acquire()));
    // Let the session take every SYN: what stays is what an idle stream holds.
    for (int i = 0; i < 100; ++i) f.io.poll();
    const auto after = mallinfo2().uordblks;
    bs.counters["bytes_per_stream"] =
        static_cast<double>(after - before) / static_cast<double>(kStreams);
  }
}
BENCHMARK(BM_IdleSubStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// XHTTP over HTTP/3, one stream, side by side with a yardstick, in one run:
//
//   BM_XhttpH3Download   one stream-up stream to the Go XHTTP server on HTTP/3
//                        (-h3, quic-go), which echoes the upload: 32 MiB timed
//                        from the first echoed byte to the last;
//   BM_XhttpH3Upload     the same run timed from the first write to the last
//                        echoed byte (the upload and its way back);
//   BM_QuicGet           our QUIC client's HTTP/3 GET of a 32 MiB file from
//                        ngtcp2's gtlsserver;
//   BM_GtlsclientGet     the same file fetched by ngtcp2's own gtlsclient (a
//                        process per run, so its start-up is included).
//
// Bytes per second are the figures, with our client's CPU per byte moved
// (client_ns_per_byte) beside them. The peers are the xhttp_peer build
// target (XHTTP_PEER or beside this program's build folder) and the Debian
// programs gtlsserver and gtlsclient. Use the release preset for figures.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "relay/h2/h2_test_support.hpp"
#include "relay/quic/connection.hpp"
#include "relay/tls/client_config.hpp"
#include "relay/xhttp/h3.hpp"
#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

namespace {

namespace asio = boost::asio;
namespace xhttp = zorvik::xhttp;
namespace quic = zorvik::quic;
using zorvik::Result;

constexpr std::size_t kBytes = 32u << 20;

std::string peer_path() {
  if (const char* env = std::getenv("XHTTP_PEER")) return env;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "xhttp_peer";
  return (self.parent_path().parent_path() / "tests/peers/xhttp/bin/xhttp_peer").string();
}

struct Setup {
  zorvik::testing::TempDir dir;
  std::unique_ptr<zorvik::testing::PeerProcess> xhttp_peer;
  std::unique_ptr<zorvik::testing::PeerProcess> gtls;
  std::uint16_t xhttp_port = 0;
  std::uint16_t gtls_port = 0;
  std::shared_ptr<const zorvik::tls::TrustSettings> previous;
  std::string error;

  Setup() {
    if (!zorvik::testing::make_test_ca(dir)) {
      error = "no test CA";
      return;
    }
    auto t = std::make_shared<zorvik::tls::TrustSettings>();
    if (auto roots = zorvik::tls::RootStore::from_pem(
            zorvik::testing::read_file_text(dir.file("ca.pem")))) {
      t->roots = *roots;
    }
    previous = zorvik::tls::replace_trust(std::move(t));
    xhttp_peer = std::make_unique<zorvik::testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", peer_path(), "-h3", "-cert",
                                 dir.file("cert.pem"), "-key", dir.file("key.pem"), "-path",
                                 "/p/", "-psk", std::string(zorvik::settings::default_psk),
                                 "-context", std::string(zorvik::settings::proof_context)},
        dir.file("peer.log"));
    xhttp_port = zorvik::testing::listen_port(*xhttp_peer);
    std::filesystem::create_directories(dir.path() / "htdocs");
    dir.write("htdocs/big", std::string(kBytes, 'z'));
    gtls_port = zorvik::testing::free_loopback_port(SOCK_DGRAM);
    gtls = std::make_unique<zorvik::testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", "gtlsserver", "-q",
                                 "--no-quic-dump", "--no-http-dump", "-d", dir.file("htdocs"),
                                 "127.0.0.1", std::to_string(gtls_port), dir.file("key.pem"),
                                 dir.file("cert.pem")},
        dir.file("gtls.log"));
    if (xhttp_port == 0) error = "xhttp peer did not start (" + peer_path() + ")";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

asio::awaitable<Result<quic::QuicClientEndpoint>> endpoint(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket s(ex, asio::ip::udp::v4());
  s.bind({asio::ip::make_address("127.0.0.1"), 0});
  const zorvik::SocketAddr server(asio::ip::make_address("127.0.0.1"), port);
  co_return quic::os_socket_endpoint(ex, zorvik::sys::UniqueFd(s.release()), server, std::nullopt);
}

// One stream-up stream carrying 32 MiB up while the echo comes down; gives
// the seconds of the direction asked.
asio::awaitable<Result<double>> xhttp_run(std::uint16_t port, bool time_download) {
  auto ep = co_await endpoint(port);
  if (!ep) co_return ep.error();
  auto d = co_await xhttp::dial_h3(std::move(*ep), "localhost", false);
  if (!d) co_return d.error();
  xhttp::XhttpConf conf;
  conf.host = "localhost";
  conf.path = "p";
  conf.psk = std::string(zorvik::settings::default_psk);
  conf.mode = xhttp::kStreamUp;
  auto active = std::make_shared<std::atomic<std::uint32_t>>(1);
  auto requests = std::make_shared<std::atomic<std::uint32_t>>(1);
  xhttp::H3PooledOpen args{d->request_sender, d->request_sender, conf, conf, requests,
                           xhttp::ActiveStreamGuard(active), std::nullopt};
  auto s = co_await xhttp::open_on_h3(std::move(args));
  if (!s) co_return s.error();
  std::vector<std::uint8_t> up(256 * 1024, 'u');
  std::vector<std::uint8_t> down(256 * 1024);
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point upload_done;
  auto ex = co_await asio::this_coro::executor;
  auto written = std::make_shared<bool>(false);
  asio::co_spawn(
      ex,
      [&, written]() -> asio::awaitable<void> {
        std::size_t sent = 0;
        while (sent < kBytes) {
          auto n = co_await s->write_some(asio::buffer(up.data(), std::min(up.size(), kBytes - sent)));
          if (!n) co_return;
          sent += *n;
        }
        upload_done = std::chrono::steady_clock::now();
        *written = true;
      },
      asio::detached);
  std::size_t got = 0;
  std::chrono::steady_clock::time_point first_byte;
  while (got < kBytes) {
    auto n = co_await s->read_some(asio::buffer(down));
    if (!n) co_return n.error();
    if (*n == 0) co_return zorvik::Error(zorvik::ErrorKind::unexpected_eof, "early end");
    if (got == 0) first_byte = std::chrono::steady_clock::now();
    got += *n;
  }
  const auto t1 = std::chrono::steady_clock::now();
  s->shutdown();
  (void)written;
  // Upload: from the first write to the last echoed byte; download: from the
  // first echoed byte to the last (the echo follows the upload's pace).
  const auto span = time_download ? t1 - first_byte : t1 - t0;
  co_return std::chrono::duration<double>(span).count();
}

asio::awaitable<Result<double>> quic_get(std::uint16_t port) {
  auto ep = co_await endpoint(port);
  if (!ep) co_return ep.error();
  const auto t0 = std::chrono::steady_clock::now();
  quic::ConnectOptions options;
  options.server_name = "localhost";
  options.alpn = {"h3"};
  auto conn = co_await quic::Connection::connect(std::move(*ep), options, nullptr);
  if (!conn) co_return zorvik::Error(zorvik::ErrorKind::other, conn.error().text);
  quic::HeaderList head;
  head.push_back({":method", "GET"});
  head.push_back({":scheme", "https"});
  head.push_back({":authority", "localhost"});
  head.push_back({":path", "/big"});
  auto halves = co_await conn->open_request(std::move(head));
  if (!halves) co_return halves.error();
  (void)co_await halves->first.finish();
  auto r = co_await halves->second.read_response();
  if (!r) co_return r.error();
  std::size_t got = 0;
  for (;;) {
    auto chunk = co_await halves->second.recv_data();
    if (!chunk) co_return chunk.error();
    if (chunk->empty()) break;
    got += chunk->size();
  }
  if (got != kBytes) co_return zorvik::Error(zorvik::ErrorKind::other, "short body");
  co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time (user and system, every thread) this process has used.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// `client_ns_per_byte`: our client's CPU (this process only; the servers
// are processes of their own) per byte moved, connection set-up included.
// Less sensitive to a loaded machine than the rate, which the server's pace
// may bound.
void run_timed(benchmark::State& state, const std::function<asio::awaitable<Result<double>>()>& op,
               std::size_t bytes_moved = kBytes) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    zorvik::h2::testing::IoThreads io(1);
    const double c0 = process_cpu_seconds();
    auto t = io.run(op(), std::chrono::seconds(120));
    cpu += process_cpu_seconds() - c0;
    if (!t || !*t) {
      state.SkipWithError(t ? (*t).error().to_string().c_str() : "timed out");
      return;
    }
    state.SetIterationTime(**t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
  state.counters["client_ns_per_byte"] =
      cpu * 1e9 / static_cast<double>(state.iterations() * bytes_moved);
}

// The echo runs move kBytes each way.
void BM_XhttpH3Download(benchmark::State& state) {
  run_timed(state, [] { return xhttp_run(setup().xhttp_port, true); }, 2 * kBytes);
}
void BM_XhttpH3Upload(benchmark::State& state) {
  run_timed(state, [] { return xhttp_run(setup().xhttp_port, false); }, 2 * kBytes);
}
void BM_QuicGet(benchmark::State& state) {
  run_timed(state, [] { return quic_get(setup().gtls_port); });
}
void BM_GtlsclientGet(benchmark::State& state) {
  auto& s = setup();
  const std::string cmd = "timeout 60 gtlsclient -q --exit-on-all-streams-close "
                          "--download=" + s.dir.file("dl") + " 127.0.0.1 " +
                          std::to_string(s.gtls_port) + " https://localhost:" +
                          std::to_string(s.gtls_port) + "/big >/dev/null 2>&1";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("gtlsclient failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_XhttpH3Download)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XhttpH3Upload)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GtlsclientGet)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

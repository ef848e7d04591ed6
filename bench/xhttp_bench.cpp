// XHTTP over HTTP/2 against the Go XHTTP test server (h2c, echoing): the
// opening of a stream on a warm pooled connection (the pick from the pool and
// the request handed to the connection), with its p50 and p99.
//
// The server is the xhttp_peer build target (build it first); its path comes
// from the environment variable XHTTP_PEER or is found beside this program's
// build folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "relay/h2/h2_test_support.hpp"
#include "relay/xhttp/stream.hpp"
#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

namespace {

namespace asio = boost::asio;
namespace h2 = zorvik::h2;
namespace xhttp = zorvik::xhttp;
using zorvik::Result;

std::string peer_path() {
  if (const char* env = std::getenv("XHTTP_PEER")) return env;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "xhttp_peer";
  return (self.parent_path().parent_path() / "tests/peers/xhttp/bin/xhttp_peer").string();
}

struct Setup {
  zorvik::testing::TempDir dir;
  std::unique_ptr<zorvik::testing::PeerProcess> process;
  std::uint16_t port = 0;
  h2::testing::IoThreads io{1};
  std::shared_ptr<zorvik::XmuxPool> pool;
  std::string error;

  Setup() {
    process = std::make_unique<zorvik::testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", peer_path(), "-path", "/p/",
                                 "-psk", std::string(zorvik::settings::default_psk), "-context",
                                 std::string(zorvik::settings::proof_context)},
        dir.file("peer.log"));
    if (!process->wait_for("LISTEN ") || !process->wait_for("\n")) {
      error = "xhttp peer did not start (" + peer_path() + ")";
      return;
    }
    const std::string& log = process->output();
    port = static_cast<std::uint16_t>(std::atoi(log.c_str() + log.find("LISTEN ") + 7));
    pool = std::make_shared<zorvik::XmuxPool>(*zorvik::XmuxConf::resolve(std::nullopt));
    // Three connections: the default pool is warm once it holds them.
    for (int i = 0; i < 3; ++i) {
      auto conn = io.run(dial(port));
      if (!conn || !*conn) {
        error = "dial failed";
        return;
      }
      pool->register_conn(**conn, std::nullopt, std::nullopt).active->store(0);
    }
  }

  static asio::awaitable<Result<h2::Connection>> dial(std::uint16_t port) {
    auto s = co_await h2::testing::connect_h2c(port);
    if (!s) co_return s.error();
    co_return co_await xhttp::h2_handshake(std::move(*s));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// One pooled stream-one open, timed; the stream is dropped afterwards. (A
// pooled connection carries 600 to 900 requests: 1500 opens stay within
// the three.)
asio::awaitable<Result<double>> open_once(zorvik::XmuxPool& pool) {
  const auto t0 = std::chrono::steady_clock::now();
  auto got = pool.try_acquire();
  if (!got) co_return zorvik::Error(zorvik::ErrorKind::other, "pool not warm");
  xhttp::XhttpConf conf;
  conf.host = "xhttp.bench";
  conf.path = "p";
  conf.psk = std::string(zorvik::settings::default_psk);
  conf.mode = xhttp::kStreamOne;
  xhttp::PooledOpen args{got->sender, got->sender, conf, conf, got->requests,
                         xhttp::ActiveStreamGuard(got->active), std::nullopt, false, false};
  auto s = co_await xhttp::open_on(std::move(args));
  const auto t1 = std::chrono::steady_clock::now();
  if (!s) co_return s.error();
  co_return std::chrono::duration<double>(t1 - t0).count();
}

void BM_WarmPoolOpen(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> times;
  for (auto _ : state) {
    auto t = s.io.run(open_once(*s.pool));
    if (!t || !*t) {
      state.SkipWithError("open failed");
      return;
    }
    state.SetIterationTime(**t);
    times.push_back(**t);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double p) { return times[static_cast<std::size_t>(p * (times.size() - 1))]; };
  state.counters["p50_us"] = at(0.50) * 1e6;
  state.counters["p99_us"] = at(0.99) * 1e6;
}
BENCHMARK(BM_WarmPoolOpen)->UseManualTime()->Iterations(1500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

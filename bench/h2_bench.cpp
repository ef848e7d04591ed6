// HTTP/2 client throughput of one stream over a loopback TLS connection ("h2" by ALPN) to the
// Go test peer h2echo: a download (GET of a large body read to its end) and a full-duplex echo
// (a request body streamed up while the same bytes stream back). Both go through the default
// windows, so the figures include the flow-control round trips of a real transfer.
//
// The peer is the h2echo_peer build target (build it first); its path comes from the
// environment variable H2ECHO_PEER or is found beside this program's build folder.
#include "relay/h2/connection.hpp"
#include "relay/h2/h2_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace h2 = zorvik::h2;
using zorvik::Error;
using zorvik::ErrorKind;
using zorvik::Result;

std::string peer_path() {
  if (const char* env = std::getenv("H2ECHO_PEER")) return env;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "h2echo_peer";
  return (self.parent_path().parent_path() / "tests/peers/h2echo/bin/h2echo_peer").string();
}

// The peer over TLS and one connection to it, shared by every benchmark of the run.
struct Setup {
  zorvik::testing::TempDir dir;
  std::unique_ptr<zorvik::testing::PeerProcess> process;
  std::uint16_t port = 0;
  h2::testing::IoThreads io{2};
  h2::Connection connection;
  std::string error;

  Setup() {
    if (!h2::testing::make_test_certificate(dir.path().string())) {
      error = "openssl could not make a test certificate";
      return;
    }
    process = std::make_unique<zorvik::testing::PeerProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "KILL", peer_path(), "-cert",
                                 dir.file("cert.pem"), "-key", dir.file("key.pem")},
        dir.file("peer.log"));
    for (int i = 0; i < 500 && port == 0; ++i) {
      const std::string log = zorvik::testing::read_file_text(dir.file("peer.log"));
      const auto at = log.find("LISTEN ");
      if (at != std::string::npos && log.find('\n', at) != std::string::npos) {
        port = static_cast<std::uint16_t>(std::atoi(log.c_str() + at + 7));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (port == 0) {
      error = "h2echo peer did not start (" + peer_path() + ")";
      return;
    }
    auto conn = io.run(connect(port, dir.file("cert.pem")));
    if (!conn || !*conn) {
      error = conn ? conn->error().message() : "connect timed out";
      return;
    }
    connection = std::move(**conn);
  }

  static asio::awaitable<Result<h2::Connection>> connect(std::uint16_t port, std::string ca) {
    auto s = co_await h2::testing::connect_tls(port, ca);
    if (!s) co_return s.error();
    co_return co_await h2::Connection::handshake(std::move(*s));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

h2::Request request(std::string method, std::string path) {
  h2::Request r;
  r.method = std::move(method);
  r.authority = "localhost";
  r.path = std::move(path);
  r.headers.push_back({"x-test", "zorvik"});
  return r;
}

// Reads the body to its end; checks the peer's pattern (byte i is i*7 mod 251) when asked.
asio::awaitable<Result<std::size_t>> drain(std::shared_ptr<h2::Stream> s, bool verify) {
  std::vector<std::uint8_t> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto n = co_await s->read_some(asio::buffer(buf));
    if (!n) co_return n.error();
    if (*n == 0) co_return total;
    if (verify) {
      for (std::size_t i = 0; i < *n; ++i) {
        if (buf[i] != static_cast<std::uint8_t>((total + i) % 251 * 7 % 251)) {
          co_return Error(ErrorKind::invalid_data, "body differs at " + std::to_string(total + i));
        }
      }
    }
    total += *n;
  }
  co_return total;
}

asio::awaitable<Result<std::size_t>> download(h2::Connection conn, std::size_t size,
                                              bool verify) {
  auto s = co_await conn.open(request("GET", "/bytes?n=" + std::to_string(size)), true);
  if (!s) co_return s.error();
  auto stream = std::make_shared<h2::Stream>(std::move(*s));
  auto head = co_await stream->read_response();
  if (!head) co_return head.error();
  if (head->status != 200) {
    co_return Error(ErrorKind::other, "status " + std::to_string(head->status));
  }
  co_return co_await drain(stream, verify);
}

asio::awaitable<void> upload(std::shared_ptr<h2::Stream> s, std::size_t size) {
  std::vector<std::uint8_t> block(64 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 % 251);
  std::size_t sent = 0;
  while (sent < size) {
    const std::size_t n = std::min(block.size(), size - sent);
    auto w = co_await s->write(asio::buffer(block.data(), n));
    if (!w) break;
    sent += n;
  }
  s->close_write();
}

asio::awaitable<Result<std::size_t>> echo(h2::Connection conn, std::size_t size) {
  auto s = co_await conn.open(request("POST", "/echo"), false);
  if (!s) co_return s.error();
  auto stream = std::make_shared<h2::Stream>(std::move(*s));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, upload(stream, size), asio::detached);
  auto head = co_await stream->read_response();
  if (!head) co_return head.error();
  co_return co_await drain(stream, false);
}

void BM_Download(benchmark::State& state) {
  auto& env = setup();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  // One checked transfer first: a fast wrong answer is no figure.
  auto first = env.io.run(download(env.connection, size, true), std::chrono::seconds(60));
  if (!first || !*first || **first != size) {
    state.SkipWithError(first && !*first ? first->error().message().c_str() : "transfer failed");
    return;
  }
  for (auto _ : state) {
    auto r = env.io.run(download(env.connection, size, false), std::chrono::seconds(60));
    if (!r || !*r || **r != size) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Download)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Echo(benchmark::State& state) {
  auto& env = setup();
  if (!env.error.empty()) {
    state.SkipWithError(env.error.c_str());
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto r = env.io.run(echo(env.connection, size), std::chrono::seconds(60));
    if (!r || !*r || **r != size) {
      state.SkipWithError(r && !*r ? r->error().message().c_str() : "transfer failed");
      return;
    }
  }
  // Bytes of one direction: each byte also came back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Echo)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// AnyTLS throughput once the padding phase is over, beside the TLS stream beneath it, both
// ways, against an in-process TLS server on 127.0.0.1 (its own thread).
//
// Upload: the client writes kBytes in writes of the benchmark's argument, then shuts its side down; the server
// counts what it read and answers with the count. Download: the server sends kBytes (as AnyTLS
// data frames of 65535 bytes ending with a stream-close frame, or as plain bytes followed by
// close_notify) and the client reads to the end. For AnyTLS the connection's padded packets
// (authentication, first packet, packets 2..9) are written before the clock starts.
#include <benchmark/benchmark.h>

#include "common/io/any_stream.hpp"
#include "outbound/anytls/anytls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using zorvik::AnyStream;

constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kChunk = 64u << 10;

enum class Mode : std::uint8_t { upload_raw, upload_anytls, download_raw, download_anytls };

// The TLS server: one listener per mode, served on a thread of its own.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/zorvik-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -keyout '" + dir_ + "/key.pem' -out '" + dir_ +
        "/cert.pem' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    ctx_.use_certificate_chain_file(dir_ + "/cert.pem");
    ctx_.use_private_key_file(dir_ + "/key.pem", asio::ssl::context::pem);
    acceptors_.reserve(4);  // the accept loops hold references to them
    for (int m = 0; m < 4; ++m) {
      acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      asio::co_spawn(io_, accept_loop(acceptors_.back(), static_cast<Mode>(m)), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::uint16_t port(Mode m) const {
    return acceptors_[static_cast<int>(m)].local_endpoint().port();
  }

 private:
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Mode mode) {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      sock.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(asio::ssl::stream<tcp::socket>(std::move(sock), ctx_), mode),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve(asio::ssl::stream<tcp::socket> tls, Mode mode) {
    auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (hec) co_return;
    // As an AnyStream, shutting down sends close_notify without waiting for the client's.
    AnyStream s(std::move(tls));
    if (mode == Mode::upload_raw || mode == Mode::upload_anytls) {
      std::vector<std::uint8_t> buf(1 << 17);
      std::uint64_t total = 0;
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
        total += n;
        if (ec) break;
      }
      // The count goes back as plain bytes, or in an AnyTLS data frame.
      std::uint8_t reply[7 + sizeof total] = {2, 0, 0, 0, 1, 0, sizeof total};
      std::memcpy(reply + 7, &total, sizeof total);
      const std::size_t at = mode == Mode::upload_anytls ? 0 : 7;
      co_await asio::async_write(s, asio::buffer(reply + at, sizeof reply - at),
                                 as_tuple(use_awaitable));
    } else {
      const bool framed = mode == Mode::download_anytls;
      std::vector<std::uint8_t> block(kChunk + 7, 0x5a);
      for (std::size_t sent = 0; sent < kBytes;) {
        // AnyTLS data frames carry at most 65535 bytes each.
        const std::size_t n = std::min(kBytes - sent, framed ? std::size_t(65535) : kChunk);
        std::size_t at = 0;
        if (framed) {
          const std::uint8_t head[7] = {2, 0, 0, 0, 1, static_cast<std::uint8_t>(n >> 8),
                                        static_cast<std::uint8_t>(n)};
          std::copy(head, head + 7, block.begin());
          at = 7;
        }
        auto [ec, put] = co_await asio::async_write(s, asio::buffer(block.data(), at + n),
                                                    as_tuple(use_awaitable));
        if (ec) co_return;
        sent += n;
      }
      if (framed) {
        const std::uint8_t fin[7] = {3, 0, 0, 0, 1, 0, 0};
        co_await asio::async_write(s, asio::buffer(fin), as_tuple(use_awaitable));
      }
    }
    co_await s.async_shutdown(as_tuple(use_awaitable));
    // Read what the client still sends (an AnyTLS client's first packets in a download) until
    // it hangs up, so that closing does not reset the connection under its last bytes.
    std::vector<std::uint8_t> sink(1 << 16);
    for (int i = 0; i < 1 << 20; ++i) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      if (ec) break;
    }
  }

  std::string dir_;
  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  std::vector<tcp::acceptor> acceptors_;
  std::thread thread_;
};

Server& server() {
  static Server s;
  return s;
}

asio::awaitable<AnyStream> connect_tls(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  co_await sock.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                              use_awaitable);
  sock.set_option(tcp::no_delay(true));
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<AnyStream> tls(AnyStream(std::move(sock)), ctx);
  co_await tls.async_handshake(asio::ssl::stream_base::client, use_awaitable);
  co_return AnyStream(std::move(tls));
}

// One connection; the seconds spent moving kBytes after the padding phase (negative on error).
asio::awaitable<double> run_once(Mode mode, std::size_t chunk) {
  const bool anytls = mode == Mode::upload_anytls || mode == Mode::download_anytls;
  AnyStream s = co_await connect_tls(server().port(mode));
  if (anytls) {
    auto wrapped = co_await zorvik::anytls::AnytlsCodec::connect(
        std::move(s), "bench password", "zorvik-bench/1", zorvik::Address::domain("bench.test", 9));
    if (!wrapped) co_return -1;
    s = std::move(*wrapped);
  }
  std::vector<std::uint8_t> buf(kChunk, 0xa5);
  const bool upload = mode == Mode::upload_raw || mode == Mode::upload_anytls;
  if (anytls && upload) {
    // Packets 2..9 of the built-in scheme are padded; the clock starts after them.
    for (int packet = 2; packet < 10; ++packet) {
      co_await asio::async_write(s, asio::buffer(buf.data(), 1024), use_awaitable);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  if (upload) {
    for (std::size_t sent = 0; sent < kBytes; sent += chunk) {
      co_await asio::async_write(s, asio::buffer(buf.data(), std::min(chunk, kBytes - sent)),
                                 use_awaitable);
    }
    co_await s.async_shutdown(use_awaitable);
    std::uint64_t total = 0;
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&total, sizeof total),
                                             as_tuple(use_awaitable));
    if (ec || total < kBytes) co_return -1;
  } else {
    std::size_t got = 0;
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      got += n;
      if (ec) break;
    }
    if (got != kBytes) co_return -1;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  co_return took.count();
}

void BM_Throughput(benchmark::State& state, Mode mode) {
  server();
  asio::io_context io;
  for (auto _ : state) {
    auto fut = asio::co_spawn(io, run_once(mode, static_cast<std::size_t>(state.range(0))),
                               asio::use_future);
    io.restart();
    io.run();
    const double seconds = fut.get();
    if (seconds < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The TLS stream and AnyTLS over it in turns within one benchmark (the first of each pair
// alternates), so that both see the same load on the machine. The iteration time is AnyTLS's;
// the counters give both rates at their best, the AnyTLS/TLS throughput ratio of the best times
// and of the pairs (median, lowest, highest), and the TLS/AnyTLS ratio of the client's CPU time.
void BM_Paired(benchmark::State& state, bool upload) {
  server();
  asio::io_context io;
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const Mode raw = upload ? Mode::upload_raw : Mode::download_raw;
  const Mode any = upload ? Mode::upload_anytls : Mode::download_anytls;
  // The client's CPU time (this thread, user and system) goes to cpu[m]: unlike the wall
  // time it hardly depends on what else runs on the machine. It includes the handshakes.
  double cpu[4] = {};
  auto once = [&](Mode m) {
    auto fut = asio::co_spawn(io, run_once(m, chunk), asio::use_future);
    const double before = thread_cpu_seconds();
    io.restart();
    io.run();
    cpu[static_cast<int>(m)] = thread_cpu_seconds() - before;
    return fut.get();
  };
  std::vector<double> ratios;
  std::vector<double> cpu_ratios;
  double best_raw = 1e9;
  double best_any = 1e9;
  bool any_first = false;
  for (auto _ : state) {
    double t_raw = 0;
    double t_any = 0;
    if (any_first) {
      t_any = once(any);
      t_raw = once(raw);
    } else {
      t_raw = once(raw);
      t_any = once(any);
    }
    any_first = !any_first;
    if (t_raw < 0 || t_any < 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    best_raw = std::min(best_raw, t_raw);
    best_any = std::min(best_any, t_any);
    ratios.push_back(t_raw / t_any);
    cpu_ratios.push_back(cpu[static_cast<int>(raw)] / cpu[static_cast<int>(any)]);
    state.SetIterationTime(t_any);
  }
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  const double mb = static_cast<double>(kBytes) / 1e6;
  state.counters["tls_MBps_best"] = mb / best_raw;
  state.counters["anytls_MBps_best"] = mb / best_any;
  state.counters["ratio_best"] = best_raw / best_any;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ratio_min"] = ratios.front();
  state.counters["ratio_max"] = ratios.back();
  std::sort(cpu_ratios.begin(), cpu_ratios.end());
  state.counters["cpu_ratio_median"] = cpu_ratios[cpu_ratios.size() / 2];
  state.counters["cpu_ratio_min"] = cpu_ratios.front();
  state.counters["cpu_ratio_max"] = cpu_ratios.back();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK_CAPTURE(BM_Paired, upload, true)
    ->Arg(65536)->Arg(65535)->Arg(16384)->UseManualTime()->Iterations(12);
BENCHMARK_CAPTURE(BM_Paired, download, false)->Arg(65536)->UseManualTime()->Iterations(12);

// Uploads in writes of 64 KiB, and of 65535 bytes (one whole AnyTLS data frame per write).
BENCHMARK_CAPTURE(BM_Throughput, upload_tls, Mode::upload_raw)
    ->Arg(65536)->Arg(65535)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Throughput, upload_anytls, Mode::upload_anytls)
    ->Arg(65536)->Arg(65535)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Throughput, download_tls, Mode::download_raw)
    ->Arg(65536)->UseManualTime()->MinTime(2);
BENCHMARK_CAPTURE(BM_Throughput, download_anytls, Mode::download_anytls)
    ->Arg(65536)->UseManualTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();

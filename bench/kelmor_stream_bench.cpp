// One TCP stream through a Kelmor tunnel, as the engine runs it: log in to a
// gateway, open a stream to a target inside the tunnel with the tunnel's
// lwIP stack, and move bytes; bench/kelmor_bench.py runs it against the test
// gateway and the kernel behind its TUN device.
//
//   kelmor_stream_bench tag
//       prints the build's Kelmor tag constant (the gateway needs it)
//   kelmor_stream_bench <gateway port> <target ip:port> up|down|rtt <bytes> [none|xor|aes]
//
// The target speaks a one-line protocol: "UP\n" then bytes until the client's
// FIN, answered "OK <count>\n"; "DOWN <n>\n" answered with n bytes and a FIN;
// "ECHO\n" then every byte echoed. Prints one JSON line: bytes moved, wall
// seconds and the process's user+sys CPU seconds over the transfer (every
// thread of the process: the event loop, lwIP's timer), and for rtt the
// median round trip of a one-byte echo in milliseconds.
#include "relay/kelmor/lwip_stack.hpp"
#include "relay/kelmor/stream.hpp"
#include "zorvik/build_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace zorvik;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

double cpu_seconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  std::uint64_t bytes = 0;
  double seconds = 0, cpu = 0, rtt_ms = 0;
  std::string error;
};

asio::awaitable<Figures> run(const KelmorLeaf& leaf, std::string mode, std::uint64_t total) {
  Figures f;
  kelmor::TunnelConnector connector{kelmor::Dial{}};
  auto dialled = co_await connector.dial_to(leaf, leaf.addr);
  if (!dialled) {
    f.error = dialled.error().to_string();
    co_return f;
  }
  AnyStream s = std::move(*dialled).into_stream();
  const std::string hello = mode == "up" ? "UP\n" : mode == "down" ? "DOWN " + std::to_string(total) + "\n" : "ECHO\n";
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), kTuple); ec) {
    f.error = ec.message();
    co_return f;
  }
  std::vector<std::uint8_t> buf(1 << 16, 0x5A);
  const double cpu0 = cpu_seconds();
  const auto t0 = Clock::now();
  if (mode == "up") {
    for (std::uint64_t sent = 0; sent < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - sent));
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (ec) {
        f.error = "write: " + ec.message();
        co_return f;
      }
      sent += n;
    }
    (void)co_await s.async_shutdown(kTuple);
    asio::streambuf reply;
    auto [ec, n] = co_await asio::async_read_until(s, reply, '\n', kTuple);
    std::istream in(&reply);
    std::string ok;
    in >> ok >> f.bytes;
    if (ec || ok != "OK") f.error = "no reply from the sink";
  } else if (mode == "down") {
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      f.bytes += n;
      if (ec) break;
    }
    if (f.bytes != total) f.error = "short download";
  } else {
    std::vector<double> rtts;
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(total, 1); ++i) {
      const auto a = Clock::now();
      auto [we, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), 1), kTuple);
      auto [re, rn] = co_await asio::async_read(s, asio::buffer(buf.data(), 1), kTuple);
      if (we || re) {
        f.error = "echo failed";
        co_return f;
      }
      rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      f.bytes += 2;
    }
    std::sort(rtts.begin(), rtts.end());
    f.rtt_ms = rtts[rtts.size() / 2];
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  f.cpu = cpu_seconds() - cpu0;
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "tag") {
    std::printf("%u\n", static_cast<unsigned>(settings::kelmor_tag));
    return 0;
  }
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <gateway port> <target ip:port> up|down|rtt <bytes> [none|xor|aes]\n", argv[0]);
    return 2;
  }
  auto target = Address::from_str(argv[2]);
  if (!target) {
    std::fprintf(stderr, "bad target %s\n", argv[2]);
    return 2;
  }
  KelmorLeaf leaf;
  leaf.addr = *target;
  leaf.server = Address(SocketAddr::v4({127, 0, 0, 1}, static_cast<std::uint16_t>(std::atoi(argv[1]))));
  leaf.username = "bench";
  leaf.password = "bench-pw";
  const std::string method = argc > 5 ? argv[5] : "aes";
  leaf.encrypt = method == "none" ? kelmor::Method::None : method == "xor" ? kelmor::Method::Xor : kelmor::Method::Aes;
  kelmor::set_stack_factory(kelmor::make_lwip_stack);

  asio::io_context io;
  Figures f;
  bool done = false;
  asio::co_spawn(io, run(leaf, argv[3], std::strtoull(argv[4], nullptr, 10)), [&](std::exception_ptr e, Figures r) {
    f = e ? Figures{0, 0, 0, 0, "exception"} : std::move(r);
    done = true;
  });
  const auto limit = Clock::now() + std::chrono::minutes(5);
  while (!done && Clock::now() < limit) io.run_for(std::chrono::milliseconds(100));
  if (!done) f.error = "time limit";
  if (!f.error.empty()) {
    std::fprintf(stderr, "kelmor_stream_bench: %s\n", f.error.c_str());
    std::_Exit(1);
  }
  std::printf("{\"bytes\": %llu, \"seconds\": %.6f, \"cpu_seconds\": %.6f, \"rtt_ms\": %.3f}\n",
              static_cast<unsigned long long>(f.bytes), f.seconds, f.cpu, f.rtt_ms);
  std::fflush(stdout);
  // The tunnel's drive task and the lwIP core end with the process.
  std::_Exit(0);
}

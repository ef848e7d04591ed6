// The local proxy servers. Two uses:
//
//   proxy_bench --serve SECONDS   starts the SOCKS and HTTP servers on 127.0.0.1 (every target
//                                 direct), prints "socks=PORT http=PORT" and serves for at most
//                                 SECONDS; tests/bench/proxy_bench.sh drives it with iperf3,
//                                 socat and wrk.
//   proxy_bench [benchmark flags] the connection set-up rate: a SOCKS5 CONNECT to a local
//                                 acceptor and its reply, one tunnel per iteration; reports
//                                 tunnels/s and the 99th percentile of the set-up time.
#include "app/context.hpp"
#include "inbound/http/http_proxy.hpp"
#include "inbound/socks/socks_server.hpp"
#include "outbound/manager.hpp"
#include "outbound/outbound_conf.hpp"
#include "relay/sys/tcp_listener.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace zorvik;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// Binding to port 0 lets the kernel pick a port, which getsockname then reads back. The socket is
// closed before returning, so nothing reserves the port: it was free a moment ago, which suits an
// address meant to have no listener.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Both servers, every target direct, on an io_context run by four threads.
class Servers {
 public:
  // Call once per object. The order matters: the rule file must exist before the context is built,
  // and the threads must run before the listeners are bound. A false return may leave threads and
  // the directory behind, which the destructor clears up.
  bool start() {
    // The process id keeps the directories of two simultaneous runs apart.
    rpath_ = fs::temp_directory_path() / ("zorvik-proxy-bench-" + std::to_string(::getpid()));
    fs::create_directories(rpath_ / "acl" / "module");
    // The file has a section header and no rules. The temporary stream closes at the end of this
    // statement, so the text is on disk before the builder runs.
    std::ofstream(rpath_ / "acl" / "default.conf") << "[Rule]\n";
    config::Config c;
    c.acl = config::Acl{};
    c.acl.main_rule_name = "default.conf";
    // Both DNS entries point at a loopback port just released by free_port, so queries sent there
    // stay on this machine.
    const std::string dead_dns = "127.0.0.1:" + std::to_string(free_port());
    c.dns.platform = config::DnsPair{.secure = dead_dns, .bare = dead_dns};
    c.ctl = config::ControlPanel{.report_log = false, .proxy_mode = 2};
    auto built = ContextBuilder::builder(
        {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
        rpath_.string(), c);
    if (!built) return false;
    auto context = std::make_shared<const Context>(std::move(*built));
    auto outbounds = std::make_shared<OutboundManager>();
    // A line must be selected for any target to be reached; the rules send
    // everything direct, so it is never dialled.
    auto conf = OutboundConf::from_settings_json(
        R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})");
    if (!conf) return false;
    outbounds->store("line", std::move(*conf));

    // guard_ keeps run() from returning while there is no work yet, so the threads are ready for
    // the first bind.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    // Blocks the calling thread until a pool thread has set the promise. That wait is also what
    // keeps the captured references valid while the coroutine runs. Without running threads, get()
    // would never return.
    auto bind = [&] {
      std::promise<Result<sys::TcpListener>> bound;
      asio::co_spawn(
          io_,
          [&]() -> asio::awaitable<void> {
            bound.set_value(co_await sys::TcpListener::bind_with_opts(
                any, sys::ListenOptions::engine_defaults()));
          },
          asio::detached);
      return bound.get_future().get();
    };
    // Each call asks for port 0, so the two listeners get different ports chosen by the kernel,
    // read back below.
    auto socks_l = bind();
    auto http_l = bind();
    if (!socks_l || !http_l) return false;
    socks_port = socks_l->local_addr()->port();
    http_port = http_l->local_addr()->port();
    socks::SocksShared shared;
    shared.context = context;
    shared.outbounds = outbounds;
    shared.udp_relay_addr = SocketAddr::v4({127, 0, 0, 1}, socks_port);
    socks_ = std::make_unique<socks::SocksTcpServer>(std::move(*socks_l), shared);
    http_ = std::make_unique<http::Http>(std::move(*http_l), context, outbounds);
    // The accept loops run on objects owned by this class, so those must stay alive until the
    // threads have been joined.
    asio::co_spawn(io_, socks_->run(), asio::detached);
    asio::co_spawn(io_, http_->run(), asio::detached);
    return true;
  }

  // Stops the loop and joins the threads first, so no handler is running when the directory and
  // then the members go. The error_code form keeps a failed removal from throwing, and an empty
  // path means start() never got as far as naming the directory.
  ~Servers() {
    io_.stop();
    for (auto& t : threads_) t.join();
    std::error_code ec;
    if (!rpath_.empty()) fs::remove_all(rpath_, ec);
  }

  // Both ports stay 0 until start() has bound the listeners.
  std::uint16_t socks_port = 0;
  std::uint16_t http_port = 0;

 private:
  // Declared first and so destroyed last, after the guard and the two servers that use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<socks::SocksTcpServer> socks_;
  std::unique_ptr<http::Http> http_;
  fs::path rpath_;
};

// Returns a connected blocking socket that the caller must close, or -1 if the connection fails.
int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A receive that gets nothing for five seconds fails, so a silent server ends the benchmark with
  // an error and not a hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Turns off Nagle's algorithm, so small writes aren't held back and counted as set-up time.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// TCP may deliver a reply in pieces: for n = 12, a first recv of 2 bytes leaves 10 to fetch. End
// of stream, an error and the receive timeout all give false.
bool read_n(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void BM_SocksTunnelSetup(benchmark::State& state) {
  Servers servers;
  if (!servers.start()) return state.SkipWithError("servers");
  // The target: accepts and closes, on a thread of its own.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0 for the bind, so the kernel chooses; getsockname then writes the real port
  // into a, which the request and the final dial use.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1024);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  // Greeting and CONNECT in one write; the two replies back.
  std::uint8_t req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
  std::memcpy(req + 11, &a.sin_port, 2);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = dial(servers.socks_port);
    // Two bytes of method selection plus ten of an IPv4 CONNECT reply. Index 3 is therefore the
    // second byte of the CONNECT reply, its status, where 0 means success.
    std::uint8_t reply[12];
    if (fd < 0 || ::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req ||
        !read_n(fd, reply, sizeof reply) || reply[3] != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("SOCKS5 CONNECT failed");
      break;
    }
    ::close(fd);
    // The sample runs from before the dial to after the close, so it includes the TCP handshake as
    // well as the SOCKS exchange.
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Set before the shutdown wakes a blocked accept, so that the acceptor's next loop test ends the
  // thread and join() can return.
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  // One more connection attempt in case accept still needs waking; if nothing listens any more,
  // dial gives -1 and there is nothing to close.
  if (int w = dial(ntohs(a.sin_port)); w >= 0) ::close(w);
  acceptor.join();
  state.SetItemsProcessed(state.iterations());
  // No samples exist if the first tunnel failed, and indexing would then be out of range.
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 200 samples this reads index 198, and with a single one index 0.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
// Wall time is needed because much of the work happens on the servers' threads, not on the one
// being timed.
BENCHMARK(BM_SocksTunnelSetup)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") {
    // Text that isn't a number reads as 0 and becomes 1 second; 5000 becomes 3600.
    const int seconds = std::clamp(std::atoi(argv[2]), 1, 3600);
    Servers servers;
    if (!servers.start()) {
      std::fprintf(stderr, "servers did not start\n");
      return 1;
    }
    std::printf("socks=%u http=%u\n", servers.socks_port, servers.http_port);
    // Output to a pipe is buffered, so without the flush a driving script wouldn't see the ports
    // until the process ended.
    std::fflush(stdout);
    // The servers work on their own threads meanwhile; returning destroys them and removes their
    // directory.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

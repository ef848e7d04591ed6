// End-to-end throughput of one TCP stream, client -> SOCKS5 -> Shadowsocks client -> ss-server
// -> sink, with the Shadowsocks client side played by our SOCKS server (with a Shadowsocks
// outbound) and by shadowsocks-libev's ss-local, on the same path in the same run.
//
// ss-server limits both paths on one machine, so besides the wall-clock rate each client's CPU
// time per byte is reported: for ss-local from /proc, for ours the process's CPU time less the
// threads of the sending client and the sink (everything else in this process is our server).
//
// Everything listens on 127.0.0.1 with ports picked by the system; each transfer is bounded in
// size and time, and the peers are killed at the end. Needs ss-server and ss-local on PATH.
#include "app/context.hpp"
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
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace zorvik;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTransfer = 256u << 20;  // bytes per run
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr const char* kMethod = "aes-128-gcm";
constexpr const char* kPassword = "zorvik-bench-password";

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

bool wait_port(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    const int fd = dial(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child process that dies with this one and is killed when the object goes.
class Peer {
 public:
  explicit Peer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // setpriv execs the program in place, so this is the program's own pid.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// User plus system CPU time of a process, in seconds.
double process_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size() && fields.size() < 13) {
    const auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    at = space == std::string::npos ? text.size() : space + 1;
  }
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 of the file (utime, stime), 12 and 13 after the command.
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double clock_seconds(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Accepts one connection at a time and counts what arrives; records its own thread's CPU.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    // accept gives up after this too, so a run whose client never connects cannot hang.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Sink() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }

  // Takes the next connection on a thread of its own and reads it to its end or to `want`.
  void start(std::size_t want) {
    if (thread_.joinable()) thread_.join();
    received_ = 0;
    thread_ = std::thread([this, want] {
      const double cpu0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::vector<char> buf(256 * 1024);
        std::size_t total = 0;
        while (total < want) {
          const auto n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          total += static_cast<std::size_t>(n);
          received_.store(total, std::memory_order_relaxed);
        }
        ::close(c);
      }
      cpu_ = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    });
  }
  // Waits for the reader; the bytes it counted.
  std::size_t finish() {
    if (thread_.joinable()) thread_.join();
    return received_.load();
  }
  double cpu() const { return cpu_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> received_{0};
  double cpu_ = 0;
};

struct RunResult {
  bool ok = false;
  double seconds = 0;
  double sender_cpu = 0;  // of this thread
};

// One SOCKS5 CONNECT to 127.0.0.1:target through the proxy, then kTransfer bytes.
RunResult send_through_socks(std::uint16_t socks_port, std::uint16_t target, Sink& sink) {
  RunResult r;
  sink.start(kTransfer);
  const int fd = dial(socks_port);
  if (fd < 0) return r;
  const double cpu0 = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
  const std::uint8_t hello[] = {5, 1, 0};
  std::uint8_t reply[10];
  std::uint8_t connect[10] = {5, 1, 0, 1, 127, 0, 0, 1,
                              static_cast<std::uint8_t>(target >> 8),
                              static_cast<std::uint8_t>(target)};
  bool ok = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == 3 &&
            ::recv(fd, reply, 2, MSG_WAITALL) == 2 && reply[1] == 0 &&
            ::send(fd, connect, sizeof connect, MSG_NOSIGNAL) == 10 &&
            ::recv(fd, reply, 10, MSG_WAITALL) == 10 && reply[1] == 0;
  const auto start = Clock::now();
  std::vector<char> chunk(128 * 1024, 'z');
  std::size_t sent = 0;
  while (ok && sent < kTransfer && Clock::now() - start < kRunLimit) {
    const std::size_t n = std::min(chunk.size(), kTransfer - sent);
    const auto w = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
    if (w <= 0) ok = false;
    else sent += static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  r.sender_cpu = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const std::size_t got = sink.finish();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  r.ok = ok && got == kTransfer;
  return r;
}

struct Path {
  Sink sink;
  std::uint16_t server_port = free_port();
  std::unique_ptr<Peer> server;

  bool start_server() {
    server = std::make_unique<Peer>(std::vector<std::string>{
        "ss-server", "-s", "127.0.0.1", "-p", std::to_string(server_port), "-k", kPassword, "-m",
        kMethod, "-t", "60"});
    return wait_port(server_port);
  }
};

void report(benchmark::State& state, const RunResult& r, double client_cpu, double server_cpu) {
  if (!r.ok) {
    state.SkipWithError("transfer failed");
    return;
  }
  state.SetIterationTime(r.seconds);
  state.counters["MB/s"] = static_cast<double>(kTransfer) / r.seconds / 1e6;
  state.counters["client_cpu_ns_per_byte"] = client_cpu * 1e9 / static_cast<double>(kTransfer);
  state.counters["client_cpu_s"] = client_cpu;
  // ss-server is the same for both paths: near a full core, it is what caps the rate.
  state.counters["server_cpu_ns_per_byte"] = server_cpu * 1e9 / static_cast<double>(kTransfer);
}

void BM_SsLocal(benchmark::State& state) {
  Path path;
  if (!path.start_server()) return state.SkipWithError("ss-server did not start");
  const std::uint16_t socks_port = free_port();
  Peer local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(path.server_port), "-b",
              "127.0.0.1", "-l", std::to_string(socks_port), "-k", kPassword, "-m", kMethod,
              "-t", "60"});
  if (!wait_port(socks_port)) return state.SkipWithError("ss-local did not start");
  for (auto _ : state) {
    const double cpu0 = process_cpu(local.pid());
    const double server0 = process_cpu(path.server->pid());
    const RunResult r = send_through_socks(socks_port, path.sink.port(), path.sink);
    report(state, r, process_cpu(local.pid()) - cpu0, process_cpu(path.server->pid()) - server0);
  }
}

void BM_Zorvik(benchmark::State& state) {
  Path path;
  if (!path.start_server()) return state.SkipWithError("ss-server did not start");
  // A routing context that sends everything through the outbound ("line").
  const fs::path rpath = fs::temp_directory_path() / ("zorvik-ss-e2e-" + std::to_string(::getpid()));
  fs::create_directories(rpath / "acl" / "module");
  std::ofstream(rpath / "acl" / "default.conf") << "[Rule]\nDOMAIN-SUFFIX,blocked.test,REJECT\n";
  config::Config c;
  c.acl = config::Acl{};
  c.acl.main_rule_name = "default.conf";
  const std::string dead_dns = "127.0.0.1:" + std::to_string(free_port());
  c.dns.platform = config::DnsPair{.secure = dead_dns, .bare = dead_dns};
  c.ctl = config::ControlPanel{.report_log = false, .proxy_mode = 1};
  auto built = ContextBuilder::builder(
      {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
      rpath.string(), c);
  if (!built) {
    fs::remove_all(rpath);
    return state.SkipWithError("routing context");
  }
  auto outbounds = std::make_shared<OutboundManager>();
  const std::string settings =
      std::string(R"({"stream":{"type":"shadowsocks","method":")") + kMethod +
      R"(","password":")" + kPassword + R"(","relay":{"type":"tcp","addr":"127.0.0.1:)" +
      std::to_string(path.server_port) + R"("}}})";
  auto conf = OutboundConf::from_settings_json(settings);
  if (!conf) {
    fs::remove_all(rpath);
    return state.SkipWithError("outbound settings");
  }
  outbounds->store("line", std::move(*conf));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  const asio::ip::tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  std::promise<Result<sys::TcpListener>> bound;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        bound.set_value(
            co_await sys::TcpListener::bind_with_opts(any, sys::ListenOptions::engine_defaults()));
      },
      asio::detached);
  auto listener = bound.get_future().get();
  std::unique_ptr<socks::SocksTcpServer> server;
  std::uint16_t socks_port = 0;
  if (listener) {
    socks_port = listener->local_addr()->port();
    socks::SocksShared shared;
    shared.context = std::make_shared<const Context>(std::move(*built));
    shared.outbounds = outbounds;
    shared.udp_relay_addr = SocketAddr::v4({127, 0, 0, 1}, socks_port);
    server = std::make_unique<socks::SocksTcpServer>(std::move(*listener), shared);
    asio::co_spawn(io, server->run(), asio::detached);
  }
  for (auto _ : state) {
    if (!server) {
      state.SkipWithError("SOCKS listener");
      break;
    }
    const double cpu0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double server0 = process_cpu(path.server->pid());
    const RunResult r = send_through_socks(socks_port, path.sink.port(), path.sink);
    const double all = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    report(state, r, all - r.sender_cpu - path.sink.cpu(),
           process_cpu(path.server->pid()) - server0);
  }
  io.stop();
  runner.join();
  server.reset();
  fs::remove_all(rpath);
}

BENCHMARK(BM_SsLocal)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zorvik)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

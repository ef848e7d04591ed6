// The SOCKS5 UDP relay with its associations (modules zorvik_inbound_socks,
// zorvik_proxy): datagrams per second for one client through the relay to a
// direct UDP echo on 127.0.0.1, sent in windows that stay below the
// association's queue, with the datagrams lost counted; and the memory of
// 512 clients whose associations are all busy.
#include "app/context.hpp"
#include "inbound/socks/udp_relay_server.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace zorvik;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

int udp_socket(int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // tv_usec has to stay below one million, hence the split: 200 gives 0 s and 200000 us, and 1500
  // would give 1 s and 500000 us. Zero would mean waiting without a limit.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Asks for 4 MiB, so that replies can queue while the same thread is still sending its window.
  // The kernel may grant less without an error.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// The socket must be bound already. getsockname gives the port in network byte order, so it is
// turned into host order here.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

long rss_kib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // statm counts in pages, and its second field is the resident set. With 4096-byte pages, 1000
  // resident pages become 4000 KiB.
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A UDP echo on 127.0.0.1 in a thread of its own.
class Echo {
 public:
  // fd_ is declared before port_ and so is set before port_of reads it. The thread starts in the
  // body, once stop_ has its value. The 50 ms timeout lets the loop look at stop_ even when no
  // datagram comes.
  Echo() : fd_(udp_socket(50)), port_(port_of(fd_)) {
    thread_ = std::thread([this] {
      // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut.
      std::vector<std::uint8_t> buf(65536);
      while (!stop_) {
        sockaddr_in from{};
        // recvfrom overwrites the length, so it is set afresh on each turn.
        socklen_t len = sizeof from;
        const auto n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A negative count, such as after a timeout, only leads back to the check of stop_. An
        // empty datagram is echoed too.
        if (n >= 0) {
          ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  // The thread ends within about one receive timeout. The descriptor is closed after the join, so
  // the loop can't use a number that the system has already given to another file.
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The relay on 127.0.0.1 with a routing context that sends everything
// direct, served by four threads.
class Relay {
 public:
  bool start() {
    // The process id keeps the folders of two simultaneous runs apart. The destructor removes the
    // whole tree.
    rpath_ = fs::temp_directory_path() / ("zorvik-udp-relay-" + std::to_string(::getpid()));
    fs::create_directories(rpath_ / "acl" / "module");
    // The temporary stream closes at the end of this statement, so the rule file is complete
    // before the builder is called. Its name must match main_rule_name below.
    std::ofstream(rpath_ / "acl" / "default.conf") << "[Rule]\n";
    config::Config c;
    c.acl = config::Acl{};
    c.acl.main_rule_name = "default.conf";
    c.dns.platform = config::DnsPair{.secure = "127.0.0.1:9", .bare = "127.0.0.1:9"};
    c.ctl = config::ControlPanel{.report_log = false, .proxy_mode = 2};
    auto built = ContextBuilder::builder(
        {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
        rpath_.string(), c);
    if (!built) return false;
    asio::ip::udp::socket s(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Set while s still owns the descriptor, since the socket is moved into the server next.
    int size = 4 << 20;
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    server_ = std::make_shared<socks::Socks5UdpServer>(
        sys::UdpSocket(std::move(s)), std::make_shared<const Context>(std::move(*built)),
        std::make_shared<OutboundManager>());
    port_ = server_->local_addr()->port();
    // Spawned before the threads start, because io_context::run returns at once when there is no
    // work. The bound slot lets the destructor cancel this coroutine through stop_.
    asio::co_spawn(io_, server_->run(),
                   asio::bind_cancellation_slot(stop_.slot(), [](std::exception_ptr, Result<void>) {}));
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    return true;
  }
  ~Relay() {
    asio::post(io_, [this] { stop_.emit(asio::cancellation_type::terminal); });
    // The context counts as stopped once its work has run out, so this loop usually ends when the
    // cancelled server has wound down. After five seconds the stop below cuts off what is left.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    // Released after the joins, when no thread can still be running a handler of the server.
    server_.reset();
    fs::remove_all(rpath_);
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path rpath_;
  asio::io_context io_;
  asio::cancellation_signal stop_;
  std::shared_ptr<socks::Socks5UdpServer> server_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

std::vector<std::uint8_t> request(std::uint16_t port, std::size_t payload) {
  std::vector<std::uint8_t> d = {0, 0, 0, 0x01, 127, 0, 0, 1,
                                 static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port & 0xFF)};
  d.resize(d.size() + payload, 0x5A);
  return d;
}

void BM_OneClientThroughRelay(benchmark::State& state) {
  const std::size_t window = static_cast<std::size_t>(state.range(0));
  Echo echo;
  Relay relay;
  if (!relay.start()) return state.SkipWithError("routing context");
  const int fd = udp_socket(200);
  const auto to = loopback(relay.port());
  const auto datagram = request(echo.port(), 64);
  std::vector<std::uint8_t> buf(2048);
  std::int64_t sent = 0, received = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < window; ++i) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    sent += static_cast<std::int64_t>(window);
    // The first timeout ends the window, so a loss costs one wait of 200 ms and not one for each
    // missing reply. A reply that comes later stays queued in the socket and fills a receive of
    // the next window.
    for (std::size_t i = 0; i < window; ++i) {
      if (::recv(fd, buf.data(), buf.size(), 0) < 0) break;  // lost: the wait timed out
      ++received;
    }
  }
  ::close(fd);
  // Counts only replies, so a lost datagram lowers the rate as well as raising the counter.
  state.SetItemsProcessed(received);
  state.counters["lost"] = static_cast<double>(sent - received);
}
// The relay and the echo work in other threads, so the rate is taken from wall-clock time and not
// from this thread's CPU time.
BENCHMARK(BM_OneClientThroughRelay)->Arg(16)->Arg(128)->UseRealTime();

void BM_BusyAssociations(benchmark::State& state) {
  const std::size_t clients = static_cast<std::size_t>(state.range(0));
  Echo echo;
  Relay relay;
  if (!relay.start()) return state.SkipWithError("routing context");
  std::vector<int> fds;
  // A socket for each client gives each its own source port, by which the relay can tell them
  // apart.
  for (std::size_t i = 0; i < clients; ++i) fds.push_back(udp_socket(200));
  const auto to = loopback(relay.port());
  const auto datagram = request(echo.port(), 512);
  std::vector<std::uint8_t> buf(2048);
  // Taken once the sockets and buffers exist, so the growth leaves out their set-up. It still
  // covers the whole process, echo thread included.
  const long before = rss_kib();
  std::int64_t received = 0;
  for (auto _ : state) {
    for (int fd : fds) {
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    // Receiving starts only after every client has sent, so that all of them are busy together.
    for (int fd : fds) {
      if (::recv(fd, buf.data(), buf.size(), 0) >= 0) ++received;
    }
  }
  // Read while the relay still exists. With 512 clients, a growth of 10240 KiB would mean 20 KiB
  // for each.
  state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - before);
  state.SetItemsProcessed(received);
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_BusyAssociations)->Arg(512)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

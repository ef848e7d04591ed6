// Test support for the interop tests of the Shadowsocks client: the Go Shadowsocks 2022 test
// peer and Debian's ss-server as child processes on 127.0.0.1, and loopback echo servers.
#pragma once

#include "tests/peers/peer_process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::shadowsocks::interop {

using namespace std::chrono_literals;

// Polls the log until it contains `needle`, for at most `limit`.
// Protocol timestamps are whole seconds, so a second boundary falling between
// one side's clock read and the other's shifts a skew of N seconds to N+1 or
// N-1. Tests at the edge of the allowed window start their exchange early in
// a fresh second, well before the next boundary.
inline void wait_for_fresh_second() {
  for (int i = 0; i < 3; ++i) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto into = now - std::chrono::duration_cast<std::chrono::seconds>(now);
    if (into < 300ms) return;
    std::this_thread::sleep_for(std::chrono::seconds(1) - into + 5ms);
  }
}

inline bool wait_for_log(const std::string& path, const std::string& needle,
                         std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (testing::read_file_text(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The Go Shadowsocks 2022 peer; it prints "LISTEN <tcp port> <udp port>" once it listens.
class Ss2022Peer {
 public:
  bool start(std::vector<std::string> args) {
#ifdef SS2022_PEER_PATH
    log_ = dir_.file("peer.log");
    args.insert(args.begin(), SS2022_PEER_PATH);
    process_ = std::make_unique<testing::PeerProcess>(std::move(args), log_);
    if (!wait_for_log(log_, "LISTEN ")) return false;
    const std::string text = log();
    std::istringstream in(text.substr(text.find("LISTEN ") + 7));
    in >> tcp_port_ >> udp_port_;
    return tcp_port_ != 0 && udp_port_ != 0;
#else
    (void)args;
    return false;
#endif
  }

  std::uint16_t tcp_port() const { return tcp_port_; }
  std::uint16_t udp_port() const { return udp_port_; }
  std::string log() const { return testing::read_file_text(log_); }
  const std::string& log_path() const { return log_; }

 private:
  testing::TempDir dir_;
  std::string log_;
  std::unique_ptr<testing::PeerProcess> process_;
  std::uint16_t tcp_port_ = 0;
  std::uint16_t udp_port_ = 0;
};

// Debian's ss-server (shadowsocks-libev) with TCP and UDP relay on a free port.
class SsServer {
 public:
  bool start(const std::string& method, const std::string& password) {
    port_ = testing::free_loopback_port();
    if (port_ == 0) return false;
    process_ = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_),
                                 "-k", password, "-m", method, "-u", "-t", "10"},
        dir_.file("ss-server.log"));
    return testing::wait_tcp_port(port_);
  }
  std::uint16_t port() const { return port_; }
  std::string log() const { return testing::read_file_text(dir_.file("ss-server.log")); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<testing::PeerProcess> process_;
  std::uint16_t port_ = 0;
};

// A UDP echo server on 127.0.0.1 in a thread of its own; stops when destroyed.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      // Bounded by the stop flag and by an overall limit, whichever comes first.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) continue;
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zorvik::shadowsocks::interop

// Test support: a UDP echo on one loopback address, in a thread of its own.
// It counts what it received and remembers the last sender's port.
#pragma once

#include "common/address/address.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace zorvik::testing {

// The socket is bound before the thread starts, so datagrams sent once ok() is true wait in the
// kernel until the loop reads them.
class UdpEcho {
 public:
  explicit UdpEcho(const char* ip) {
    const auto addr = boost::asio::ip::make_address(ip);
    fd_ = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into ep
    // for addr().
    boost::asio::ip::udp::endpoint ep(addr, 0);
    // The 50 ms receive timeout wakes a quiet recvfrom so the loop can look at stop_ again;
    // without it the destructor's join could block.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // When the bind fails, as for ::1 on a host without IPv6, ok_ stays false and no thread
    // starts, hence the joinable() check in the destructor.
    if (::bind(fd_, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return;
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    ::getsockname(fd_, ep.data(), &len);
    addr_ = SocketAddr(ep);
    ok_ = true;
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(65536);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        sockaddr_storage from{};
        socklen_t flen = sizeof from;
        const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &flen);
        // Timeouts land here too. Zero is an empty datagram, which is counted and echoed like the
        // rest.
        if (n < 0) continue;
        last_port_ = ntohs(from.ss_family == AF_INET
                               ? reinterpret_cast<sockaddr_in*>(&from)->sin_port
                               : reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
        // Port and count are stored before the echo is sent, so a test that has seen the reply
        // reads values that include it.
        ++count_;
        ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<sockaddr*>(&from), flen);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  bool ok() const { return ok_; }
  SocketAddr addr() const { return addr_; }
  int count() const { return count_; }
  std::uint16_t last_port() const { return last_port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<std::uint16_t> last_port_{0};
  std::thread thread_;
};

}  // namespace zorvik::testing

// The engine's DNS listener: queries over UDP and, when its mode asks, over
// TCP (each message behind a 2-byte big-endian length), each handed to the
// shared LocalDnsResolver.
//
// UDP: one receive loop on the server's loop; each query that parses gets a
// task of its own there, so a slow lookup holds up no other query. TCP: each
// connection lives on the loop it is accepted onto and answers its queries
// one after another, in order.
//
// A local program can make the server work only so hard: at most
// kMaxInFlight lookups run at once (further datagrams are dropped and
// counted) and at most kMaxInFlight TCP connections are open (further ones
// are closed at once and counted). A TCP connection that sends nothing for
// the idle limit is closed.
#pragma once

#include "common/error.hpp"
#include "inbound/dns/local_resolver.hpp"
#include "relay/sys/tcp_listener.hpp"
#include "relay/sys/udp_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zorvik::local_dns {

inline constexpr std::size_t kMaxInFlight = 1024;
inline constexpr std::chrono::seconds kTcpIdleLimit{30};

// The TCP frame of an encoded reply: its 2-byte big-endian length, then the
// reply. A reply too long for the length field cannot be framed (invalid
// input); the connection then closes without writing.
Result<std::vector<std::uint8_t>> frame_tcp_reply(const dns::Message& reply);

class DnsServer {
 public:
  struct Settings {
    std::size_t max_in_flight = kMaxInFlight;
    std::chrono::steady_clock::duration tcp_idle = kTcpIdleLimit;
  };

  // At least one of `tcp` and `udp` is present.
  DnsServer(std::optional<sys::TcpListener> tcp, std::optional<sys::UdpSocket> udp,
            std::shared_ptr<const LocalDnsResolver> resolver, Settings settings);
  DnsServer(std::optional<sys::TcpListener> tcp, std::optional<sys::UdpSocket> udp,
            std::shared_ptr<const LocalDnsResolver> resolver)
      : DnsServer(std::move(tcp), std::move(udp), std::move(resolver), Settings{}) {}
  ~DnsServer();

  // Serves until cancelled or closed; returns when either loop returns.
  boost::asio::awaitable<Result<void>> run();
  // Closes both sockets; a running run() then ends. Handler tasks that are
  // still resolving finish, but their replies go nowhere.
  void close();

  // Datagrams and connections turned away by the in-flight bound.
  std::uint64_t dropped() const noexcept { return state_->dropped.load(); }
  std::size_t in_flight() const noexcept { return state_->in_flight.load(); }

  std::optional<boost::asio::ip::udp::endpoint> udp_endpoint() const;
  std::optional<boost::asio::ip::tcp::endpoint> tcp_endpoint() const;

 private:
  struct State {
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> connections{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<bool> closed{false};
  };

  boost::asio::awaitable<Result<void>> run_udp();
  boost::asio::awaitable<Result<void>> run_tcp();

  std::shared_ptr<sys::TcpListener> tcp_;
  std::shared_ptr<sys::UdpSocket> udp_;
  std::shared_ptr<const LocalDnsResolver> resolver_;
  Settings settings_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zorvik::local_dns

// Socket option records of the engine: DialOptions for every socket it opens
// towards the outside (leaf dials, direct connections, outbound UDP) and
// ListenOptions for the local listeners and the connections they accept.
// Both are built once when the routing context is set up and never change.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zorvik::sys {

// TCP part of both records.
struct TcpOptions {
  // SO_SNDBUF / SO_RCVBUF, bytes.
  std::optional<std::uint32_t> sndbuf_size;
  std::optional<std::uint32_t> rcvbuf_size;
  // TCP keep-alive: SO_KEEPALIVE on, idle time and probe interval both the
  // whole seconds of this duration; the probe count stays the system's.
  // Linux takes at most 32767 s (longer settings are capped there) and at
  // least 1 s (under a second keeps the system's times, keep-alive still on).
  std::optional<std::chrono::nanoseconds> keepalive;
  // Outbound: TCP_NODELAY = 1 when true, untouched when false.
  // Accepted sockets: TCP_NODELAY = this flag, always written.
  bool no_delay = false;
  // Outbound: connect by TCP Fast Open. Listener: accept fast-open requests.
  bool fast_open = false;
  // Outbound: dial through a multipath TCP socket.
  bool multipath = false;

  friend bool operator==(const TcpOptions&, const TcpOptions&) = default;
};

// Options of every outbound socket.
struct DialOptions {
  // Network interface every outbound TCP and UDP socket is bound to.
  std::optional<std::string> bind_interface;
  TcpOptions tcp;
  // Local address (no port) a socket binds to before it connects; only used
  // when its family matches the target's.
  std::optional<boost::asio::ip::address> bind_address;

  // The engine's values: nothing set, every flag off, so an outbound TCP
  // connection is a plain connect with no option applied.
  static DialOptions engine_defaults() { return DialOptions{}; }

  friend bool operator==(const DialOptions&, const DialOptions&) = default;
};

// The firewall mark (SO_MARK) every TCP and UDP socket of the engine carries,
// process-wide; 0, the start value, sets none. A packet-tunnel host sets it
// before the first start so that its routing can send the engine's own
// traffic around the tunnel instead of back into it. Setting a mark needs
// CAP_NET_ADMIN: without it every socket open fails rather than leaving an
// unmarked socket to loop through the tunnel.
void set_socket_mark(std::uint32_t mark) noexcept;
std::uint32_t socket_mark() noexcept;

// Options of listening sockets and the connections they accept.
struct ListenOptions {
  TcpOptions tcp;

  // The engine's values: keep-alive 15 s, no_delay off (written as 0 on every
  // accepted connection), no buffer sizes, no fast open.
  static ListenOptions engine_defaults() {
    ListenOptions o;
    o.tcp.keepalive = std::chrono::seconds(15);
    return o;
  }

  friend bool operator==(const ListenOptions&, const ListenOptions&) = default;
};

}  // namespace zorvik::sys

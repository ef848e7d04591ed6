// What the tunnel needs of a user-space TCP/IP stack, and the packet queues
// between the stack and the tunnel. The stack behind this interface runs
// only under the tunnel's stack mutex; wakers it is given may be called from
// there and must only hand work over to their own task's executor.
#pragma once

#include "common/address/address.hpp"
#include "common/crypto/bytes.hpp"
#include "common/error.hpp"
#include "relay/kelmor/wire.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::kelmor {

enum class TcpState : std::uint8_t {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};

std::string_view tcp_state_name(TcpState s) noexcept;

using SocketHandle = std::uint32_t;

// Why the stack refused to make a socket, in its own words.
struct StackError {
  std::string reason;
  // The local port is still held by the stack (an active open may draw another).
  bool port_in_use = false;
};
[[noreturn]] void throw_exception_from_error(const StackError& e,
                                             const boost::source_location& loc);
template <class T>
using StackResult = boost::system::result<T, StackError>;
using Waker = std::function<void()>;

struct Endpoint4 {
  Ipv4 ip{};
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint4&, const Endpoint4&) = default;
  SocketAddr to_socket_addr() const { return SocketAddr::v4(ip, port); }
};

// Packets between the stack and the tunnel. Received packets queue with their
// IPv4 total length (bytes past it, such as cipher padding, never reach the
// stack); transmitted packets wait for the drive task.
struct QueueDevice {
  static constexpr std::size_t kMaxReceiveQueue = 4096;

  struct Received {
    crypto::Bytes packet;
    std::size_t length = 0;
  };
  std::deque<Received> rx;
  std::vector<crypto::Bytes> tx;
  unsigned mtu = 0;

  // The largest value not above `mtu` that leaves 4 when divided by 8.
  static unsigned device_mtu(unsigned mtu) noexcept { return mtu - ((mtu & 7) ^ 4); }
};

// The user-space stack of one tunnel.
class NetStack {
 public:
  virtual ~NetStack() = default;

  // The interface's single address (prefix length 32) and the gateway of its
  // default route.
  virtual void set_interface(Ipv4 address, Ipv4 route_gateway) = 0;

  // How the stack asks for a poll when it produced packets on its own (timers
  // running outside the drive task); called from any thread.
  virtual void set_wake(std::function<void()> wake) { (void)wake; }

  // Runs the stack once at `now_us` (microseconds since the tunnel's start):
  // takes the device's received packets and appends what it sends.
  virtual void poll(std::uint64_t now_us, QueueDevice& device) = 0;
  // Microseconds until the stack next needs a poll; nothing when no timer runs.
  virtual std::optional<std::uint64_t> poll_delay(std::uint64_t now_us) = 0;

  // ---- TCP ----
  // Starts an active open; fails with the stack's reason ("unaddressable
  // destination") for address 0.0.0.0 or port 0.
  virtual StackResult<SocketHandle> tcp_connect(Endpoint4 local, Endpoint4 remote) = 0;
  virtual TcpState tcp_state(SocketHandle h) = 0;
  // Bytes waiting to be read.
  virtual std::size_t tcp_recv_queued(SocketHandle h) = 0;
  // Copies out received bytes; returns how many.
  virtual std::size_t tcp_recv(SocketHandle h, std::span<std::uint8_t> out) = 0;
  // True once the peer's FIN arrived.
  virtual bool tcp_fin_received(SocketHandle h) = 0;
  // Queues bytes to send; returns how many fit.
  virtual std::size_t tcp_send(SocketHandle h, std::span<const std::uint8_t> data) = 0;
  // Closes the sending side (FIN).
  virtual void tcp_close(SocketHandle h) = 0;
  // State CLOSED at once; one reset goes out at the next poll.
  virtual void tcp_abort(SocketHandle h) = 0;
  virtual void set_recv_waker(SocketHandle h, Waker w) = 0;
  virtual void set_send_waker(SocketHandle h, Waker w) = 0;
  // Wakes and forgets both wakers of a socket.
  virtual void wake_both(SocketHandle h) = 0;

  // ---- UDP ----
  virtual StackResult<SocketHandle> udp_bind(std::uint16_t port) = 0;
  // False when the send buffer has no room for the datagram.
  virtual bool udp_can_send(SocketHandle h, std::size_t len) = 0;
  virtual bool udp_send(SocketHandle h, std::span<const std::uint8_t> data, Endpoint4 to) = 0;
  // The next datagram's length and source, when one is queued.
  virtual std::optional<std::pair<std::size_t, Endpoint4>> udp_peek(SocketHandle h) = 0;
  // Takes the next datagram; copies what fits into `out`.
  virtual std::size_t udp_recv(SocketHandle h, std::span<std::uint8_t> out) = 0;
  // Unbinds, empties both buffers and wakes both wakers.
  virtual void udp_close(SocketHandle h) = 0;

  // A one-line account of the stack's sockets, for diagnostics.
  virtual std::string describe() { return {}; }

  // Removes a socket of either kind from the stack.
  virtual void remove(SocketHandle h) = 0;
};

}  // namespace zorvik::kelmor

// A UDP socket inside a Kelmor tunnel as the datagram path of a QUIC
// connection (KelmorQuicSocket), so that HTTP/3 of an XHTTP line whose leaf
// is a Kelmor tunnel runs inside that tunnel (`quic::path_endpoint` makes the
// endpoint on it).
//
// The connection reads and writes the path from its own strand. The socket's
// wake-ups come from the tunnel's drive task on another loop; each is handed
// back to the waiting operation's own executor.
#pragma once

#include "relay/kelmor/stream.hpp"
#include "relay/quic/endpoint.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace zorvik::kelmor {

namespace quic_socket_limits {
// Free send-buffer room the socket wants before it takes another datagram.
inline constexpr std::size_t kWritableRoom = stream_limits::kWritableRoom;
// A wait for a wake-up looks at the socket again after this long (a tunnel
// that went down wakes nobody).
inline constexpr auto kRecheck = std::chrono::seconds(1);
}  // namespace quic_socket_limits

class KelmorQuicSocket final : public quic::DatagramPath {
 public:
  // Takes over the datagram socket; its peer is the QUIC server. `ex` is the
  // loop the connection lives on.
  KelmorQuicSocket(std::unique_ptr<KelmorDatagram> datagram, boost::asio::any_io_executor ex);
  ~KelmorQuicSocket() override;

  executor_type get_executor() override { return ex_; }
  // One datagram to the peer. Waits while the socket's send buffer has less
  // than 3000 bytes of room; a datagram over the tunnel's 16356-byte limit
  // fails with the socket's invalid-input error; after the tunnel went down
  // every send fails with its reason.
  boost::asio::awaitable<Result<void>> send(std::span<const std::uint8_t> datagram) override;
  // The next datagram from the peer. Datagrams from anyone else and ones
  // longer than `buffer` are dropped.
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<std::uint8_t> buffer) override;
  std::optional<Result<std::size_t>> try_receive(std::span<std::uint8_t> buffer) override;
  // The tunnel's own address (assigned at login) with the socket's port.
  SocketAddr local_address() const override { return local_; }
  SocketAddr peer_address() const override { return peer_; }
  std::size_t max_payload() const override { return stream_limits::kMaxDatagram; }
  // Ends waiting and later sends and receives; the socket itself is released
  // with the object. Safe from any thread.
  void close() override;

  // Debug form: KelmorQuicSocket { local: Some(10.0.0.2:50000) }.
  std::string describe() const;

 private:
  class Wakeup;
  // The next datagram from the peer that is already there (the receive
  // waker registered when none is).
  std::optional<Result<std::size_t>> take(std::span<std::uint8_t> buffer, Waker waker);
  // The wake-up of one direction, made on the first wait (on the waiting
  // coroutine's executor).
  std::shared_ptr<Wakeup> wakeup(std::shared_ptr<Wakeup>& slot,
                                 const boost::asio::any_io_executor& ex);

  std::unique_ptr<KelmorDatagram> datagram_;
  boost::asio::any_io_executor ex_;
  SocketAddr local_;
  SocketAddr peer_;
  std::atomic<bool> closed_{false};
  std::mutex wake_mutex_;
  std::shared_ptr<Wakeup> send_wake_;
  std::shared_ptr<Wakeup> recv_wake_;
};

}  // namespace zorvik::kelmor

// A QUIC client connection (ngtcp2 with its GnuTLS back end) on a
// QuicClientEndpoint, carrying either HTTP/3 (nghttp3) or QUIC DATAGRAM
// frames only.
//
// The connection lives on a strand of the loop its endpoint's path belongs to:
// the receive loop, the timer and the write pump run there, and every
// operation of the handles below hops onto the strand and completes on the
// caller's own executor, so the handles may be used from any loop.
//
// The server is checked against the engine's roots (and ZORVIK_EXTRA_ROOTS):
// chain, validity and the server name (a DNS name or an IP address).
//
// Lifetime: `Connection`, `SendHalf` and `RecvHalf` are handles on one shared
// connection. When the last of them is gone the connection is closed
// (CONNECTION_CLOSE with no error) and its path released. The connection also
// ends by itself: the peer closes it, the idle time-out passes, or a protocol
// error; waits then fail with the reason.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/quic/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorvik::tls {
struct TrustSettings;
}

namespace zorvik::quic {

namespace detail {
class Core;
class Owner;
struct RequestState;
}  // namespace detail

struct Header {
  std::string name;  // lower case; pseudo-headers first (":method", ":scheme", ...)
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using HeaderList = std::vector<Header>;

enum class Application : std::uint8_t { http3, datagrams };

struct ConnectOptions {
  std::string server_name;
  std::vector<std::string> alpn;  // offered in this order
  Application application = Application::http3;
  bool use_client_cert = false;
  // Trust for the server check; null takes tls::current_trust().
  std::shared_ptr<const tls::TrustSettings> trust;
};

// Where a connection attempt failed, with the libraries' text.
enum class ConnectStage : std::uint8_t { config, local_addr, connect, handshake, http3 };
struct ConnectError {
  ConnectStage stage;
  std::string text;
};

class SendHalf;
class RecvHalf;

class Connection {
 public:
  Connection() noexcept = default;

  // Starts the connection on the endpoint (which it keeps), waits for the
  // handshake and, for HTTP/3, opens the control and QPACK streams.
  static boost::asio::awaitable<Result<Connection, ConnectError>> connect(
      QuicClientEndpoint endpoint, ConnectOptions options,
      std::shared_ptr<const TransportConfig> transport);

  // HTTP/3: sends a request head on a new request stream. Waits while the
  // peer allows no further stream. Fails once the connection has ended.
  boost::asio::awaitable<Result<std::pair<SendHalf, RecvHalf>>> open_request(
      HeaderList head) const;

  // DATAGRAM frames. A payload larger than max_datagram_payload() fails with
  // "quic datagram too large" (kind invalid_input). Sending waits while the
  // send queue is full; receiving waits for the next datagram.
  boost::asio::awaitable<Result<void>> send_datagram(std::span<const std::uint8_t> payload) const;
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> receive_datagram() const;
  // The largest DATAGRAM payload the peer accepts on the current path (0 when
  // the peer takes none).
  std::size_t max_datagram_payload() const noexcept;

  // Waits until the connection has ended; gives the reason.
  boost::asio::awaitable<Error> wait_closed() const;
  bool is_closed() const noexcept;
  // Calls `fn` with the reason once the connection has ended (at once when it
  // already has), on the connection's strand. It holds no handle: a watcher
  // never keeps the connection open.
  void on_closed(std::function<void(const Error&)> fn) const;
  // Closes with no error. Idempotent.
  void close() const;
  SocketAddr local_address() const;
  bool valid() const noexcept { return owner_ != nullptr; }

 private:
  explicit Connection(std::shared_ptr<detail::Owner> owner) noexcept : owner_(std::move(owner)) {}
  std::shared_ptr<detail::Owner> owner_;
};

// The request body side of one HTTP/3 request.
class SendHalf {
 public:
  SendHalf() noexcept = default;
  SendHalf(SendHalf&&) noexcept = default;
  SendHalf& operator=(SendHalf&&) noexcept;
  // A half dropped before its finish resets the request body.
  ~SendHalf();

  // Sends the bytes as one DATA frame; waits while too much is unacknowledged.
  boost::asio::awaitable<Result<void>> send_data(std::span<const std::uint8_t> bytes);
  // Ends the request body.
  boost::asio::awaitable<Result<void>> finish();
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  friend class Connection;
  SendHalf(std::shared_ptr<detail::Owner> o, std::shared_ptr<detail::RequestState> s) noexcept
      : owner_(std::move(o)), state_(std::move(s)) {}
  void release() noexcept;
  std::shared_ptr<detail::Owner> owner_;
  std::shared_ptr<detail::RequestState> state_;
};

struct ResponseHead {
  unsigned status = 0;
  HeaderList headers;
};

// The response side of one HTTP/3 request.
class RecvHalf {
 public:
  RecvHalf() noexcept = default;
  RecvHalf(RecvHalf&&) noexcept = default;
  RecvHalf& operator=(RecvHalf&&) noexcept;
  // A half dropped before the end of the response stops the peer's sending.
  ~RecvHalf();

  // Waits for the final response head.
  boost::asio::awaitable<Result<ResponseHead>> read_response();
  // The next piece of the body; empty at its end.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> recv_data();
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  friend class Connection;
  RecvHalf(std::shared_ptr<detail::Owner> o, std::shared_ptr<detail::RequestState> s) noexcept
      : owner_(std::move(o)), state_(std::move(s)) {}
  void release() noexcept;
  std::shared_ptr<detail::Owner> owner_;
  std::shared_ptr<detail::RequestState> state_;
};

}  // namespace zorvik::quic

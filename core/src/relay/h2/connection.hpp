// An HTTP/2 client connection over an AnyStream (nghttp2's session, driven by Asio coroutines).
//
// The transport is an established byte stream: TLS that negotiated "h2", or plain TCP with
// prior knowledge (h2c). `Connection::handshake` writes the client preface and SETTINGS and
// starts two long-lived coroutines on the connection's strand: a read loop feeding the session
// and a write pump flushing it. Everything of one connection runs on that strand; `Connection`
// and `Stream` may be used from any coroutine (their operations hop onto the strand and back).
//
// Lifetime: `Connection` is a cheap copyable handle, and every `Stream` also refers to its
// connection. When the last handle and the last stream are gone the connection sends GOAWAY and
// closes by itself (bounded by `close_timeout`). A stream dropped before it ended is reset
// (RST_STREAM CANCEL).
//
// Flow control is driven by the consumer: received DATA is buffered per stream and window
// credit goes back to the peer only as `Stream::read_some` hands bytes out, so a slow reader
// holds the peer back instead of growing memory (at most one stream window per stream and one
// connection window in all). Sending is bounded too: a stream's body queue holds at most
// `max_send_buffer` bytes and writers wait for the pump to drain it.
//
// No wait here has a time limit of its own except `ping` and the keep-alive (see
// ConnectionOptions): callers bound their waits through
// the per-operation cancellation slot (an `||` with a timer, a bound cancellation signal).
// A cancelled operation completes with an error of kind `interrupted`
// ("h2 operation cancelled"); the stream itself stays usable.
//
// After a GOAWAY from the peer no new stream can be opened; the streams it still accepted run
// to their end, the others fail as refused (kind connection_refused, which means that the
// request never reached the application and may be retried elsewhere).
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::h2 {

namespace detail {
class ConnectionCore;
class ConnectionOwner;
struct StreamState;
}  // namespace detail

// HTTP/2 error codes used by the API (RFC 9113 section 7).
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kInternalError = 0x2;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCancel = 0x8;

struct Header {
  std::string name;  // lower case, as HTTP/2 requires
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using HeaderList = std::vector<Header>;

struct ConnectionOptions {
  // SETTINGS_INITIAL_WINDOW_SIZE: the receive window of every stream; the only parameter of the
  // client's SETTINGS frame.
  std::uint32_t stream_window = 2 * 1024 * 1024;
  // Receive window of the whole connection, raised from the protocol's 65535 by a
  // WINDOW_UPDATE right after the preface (a smaller value leaves the default).
  std::uint32_t connection_window = 4 * 1024 * 1024;
  // Largest response header block accepted, counted as in SETTINGS_MAX_HEADER_LIST_SIZE (name
  // + value + 32 per field). A larger one resets that stream with an error; the connection
  // goes on. Enforced locally, not advertised. (One field over 64 KiB is beyond what nghttp2's
  // header decoder takes: that is a compression error of the whole connection.)
  std::size_t max_header_list_size = 64 * 1024;
  // Bytes of request body one stream queues before `Stream::write_some` waits for the pump.
  std::size_t max_send_buffer = 256 * 1024;
  // Longest a closing connection spends flushing its last frames before the transport is cut.
  std::chrono::milliseconds close_timeout{5000};
  // Keep-alive, while streams are open: after `keepalive_interval` without a frame from the
  // peer a PING goes out, and when its acknowledgement has not come within
  // `keepalive_timeout` the peer counts as gone: the connection ends with
  // "h2 keep-alive timed out" (kind timed_out), its streams fail with that error and it takes
  // no new ones. A zero interval turns keep-alive off.
  std::chrono::milliseconds keepalive_interval{0};
  std::chrono::milliseconds keepalive_timeout{20000};
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;  // :authority; may be empty when a "host" header is given instead
  std::string path = "/";
  HeaderList headers;  // regular fields only; names must be lower case
};

struct Response {
  unsigned status = 0;
  HeaderList headers;  // without the :status pseudo-header
  // The value of the first field named `name` (lower case), or null.
  const std::string* find(std::string_view name) const noexcept;
};

// A response read to its end by `fetch`.
struct FullResponse {
  Response head;
  std::string body;
};

// Counters for monitoring and tests; read without synchronisation.
struct ConnectionStats {
  std::size_t open_streams = 0;     // streams opened and not yet closed
  std::size_t buffered_bytes = 0;   // received DATA bytes not yet read by any stream's reader
  std::size_t queued_bytes = 0;     // request body bytes waiting to be sent
  std::size_t keepalive_acks = 0;   // keep-alive PINGs the peer has acknowledged
};

class Stream;

class Connection {
 public:
  using executor_type = boost::asio::any_io_executor;

  // An empty handle; only assignment, destruction and valid() may be used on it.
  Connection() noexcept = default;

  // Starts a client session on `transport` (ownership passes to the connection). Returns once
  // the preface, the SETTINGS frame and the connection WINDOW_UPDATE are written; it does not
  // wait for the server's SETTINGS. A failed write gives the transport's error.
  static boost::asio::awaitable<Result<Connection>> handshake(AnyStream transport,
                                                              ConnectionOptions options = {});

  // Opens a request stream. With `end_stream` the request is complete with its headers;
  // otherwise its body is written with Stream::write_some / write and ended with close_write.
  // Does not wait for the peer (requests above the peer's concurrency limit are queued).
  // Fails when the connection has ended, is closing or got a GOAWAY ("h2 connection is not
  // accepting new streams", kind not_connected), or for an invalid header field
  // ("h2 invalid header field: {name}", kind invalid_input).
  boost::asio::awaitable<Result<Stream>> open(Request request, bool end_stream) const;

  // Sends a PING and waits for its acknowledgement, at most `limit`; gives the round-trip time.
  // Time limit reached: "h2 ping timed out" (kind timed_out).
  boost::asio::awaitable<Result<std::chrono::steady_clock::duration>> ping(
      std::chrono::steady_clock::duration limit) const;

  // Graceful close: sends GOAWAY, refuses new streams and closes the transport once the open
  // streams have ended (or after close_timeout). Idempotent.
  void close() const;
  // Immediate close: every stream and wait fails with "h2 connection aborted".
  void abort() const;
  // Waits until the connection has ended; gives the error that ended it, or success for a
  // clean end (both sides' GOAWAY exchange, close()).
  boost::asio::awaitable<Result<void>> wait_closed() const;

  // False once the connection has ended, is closing or got a GOAWAY.
  bool can_open() const noexcept;
  // The error code of the peer's GOAWAY, when one came.
  std::optional<std::uint32_t> goaway_code() const noexcept;
  ConnectionStats stats() const noexcept;

  bool valid() const noexcept { return owner_ != nullptr; }
  // The connection's strand.
  executor_type get_executor() const;

 private:
  friend class Stream;
  explicit Connection(std::shared_ptr<detail::ConnectionOwner> owner) noexcept;
  std::shared_ptr<detail::ConnectionOwner> owner_;
};

// One request/response exchange. Move-only; one reader and one writer may wait at a time.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream() noexcept = default;
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Resets the stream (RST_STREAM CANCEL) when it has not ended both ways.
  ~Stream();

  bool valid() const noexcept { return state_ != nullptr; }
  std::int32_t id() const noexcept;

  // Waits for the response head (informational 1xx heads are skipped). Errors: the stream was
  // reset ("h2 stream reset by peer: {code}", kind connection_reset), refused
  // ("h2 stream refused by peer", kind connection_refused), the head was too large
  // ("h2 response header list too large", kind invalid_data), or the connection's error.
  boost::asio::awaitable<Result<Response>> read_response() const;

  // Reads response body bytes; waits until some are there. 0 means the body has ended (also
  // after a reset with NO_ERROR once the data before it is read; also for an empty buffer).
  // The window credit of the bytes handed out goes back to the peer.
  boost::asio::awaitable<Result<std::size_t>> read_some(boost::asio::mutable_buffer buffer) const;

  // Queues up to `max_send_buffer` request body bytes and returns how many were taken; waits
  // while the queue is full. Errors: the body was ended ("h2 request body already ended", kind
  // broken_pipe), the stream closed ("h2 stream closed", kind broken_pipe), a reset or the
  // connection's error.
  boost::asio::awaitable<Result<std::size_t>> write_some(
      boost::asio::const_buffer buffer) const;
  // Queues all of `buffer`.
  boost::asio::awaitable<Result<void>> write(boost::asio::const_buffer buffer) const;
  // Ends the request body (END_STREAM after the queued bytes). Idempotent; does not wait.
  void close_write() const;

  // Resets the stream with `code`; pending and later operations fail ("h2 stream cancelled",
  // kind connection_aborted).
  void cancel(std::uint32_t code = kCancel) const;

  // Trailing header fields of the response, once the body has ended.
  HeaderList trailers() const;
  // The code of an RST_STREAM from the peer, when one came.
  std::optional<std::uint32_t> reset_code() const noexcept;

  // The stream as a full-duplex byte stream: reads give the response body (after the head,
  // which must be read first or is skipped when its status is 2xx; another status fails the
  // first read with "h2 unexpected status {status}"), writes go to the request body, shutdown
  // ends it, close resets the stream.
  AnyStream into_any_stream() &&;

  executor_type get_executor() const;

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnectionOwner> owner,
         std::shared_ptr<detail::StreamState> state) noexcept;
  std::shared_ptr<detail::ConnectionOwner> owner_;
  std::shared_ptr<detail::StreamState> state_;
};

// Opens a request, sends `body` (when `has_body`), and reads the response head and body; a
// body larger than `max_body` fails with "h2 response body too large" (kind invalid_data) and
// resets the stream. Meant for small exchanges such as DNS over HTTPS.
boost::asio::awaitable<Result<FullResponse>> fetch(const Connection& connection, Request request,
                                                   std::string_view body, bool has_body,
                                                   std::size_t max_body);

}  // namespace zorvik::h2

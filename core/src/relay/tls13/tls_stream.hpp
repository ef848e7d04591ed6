// The TLS 1.3 client as an asynchronous byte stream: a StreamInterface that
// drives a ClientConnection over the stream beneath it, and the connector that
// runs the handshake under a time limit and hands the result on as an
// AnyStream.
//
// Reads decrypt whole records and hand out their content as a byte stream;
// writes seal the caller's bytes into records and report them taken once the
// records are fully written below. Bytes the connection produces while
// reading (a KeyUpdate answer) go out with the next write or shutdown, which
// is in time: the answer only has to precede our next application data. A
// failure is an I/O error (invalid data for a protocol fault, connection
// aborted for the peer's alert, unexpected end of file for a transport that
// ends without close_notify); its full text stays available through
// TlsStream::error().
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "relay/tls13/connection.hpp"

namespace zorvik::tls13 {

class TlsStream final : public StreamInterface {
 public:
  // `conn` must have completed its handshake over `next`.
  TlsStream(AnyStream next, ClientConnection conn);
  ~TlsStream() override;

  boost::asio::any_io_executor get_executor() override { return next_.get_executor(); }
  void async_read_some(const MutableBufferArray& buffers, IoHandler handler) override;
  void async_write_some(const ConstBufferArray& buffers, IoHandler handler) override;
  // Sends close_notify, then half-closes the stream beneath.
  void async_shutdown(ShutdownHandler handler) override;
  void close() noexcept override { next_.close(); }
  int native_handle() noexcept override { return next_.native_handle(); }

  const ClientConnection& connection() const { return conn_; }
  // The first failure of this stream, with its full text.
  const std::optional<Error>& error() const { return error_; }

 private:
  struct ReadOp;
  struct WriteOp;
  struct ShutdownOp;

  // What a read can answer without reading below: data, end of stream or the
  // stored failure; none when it has to wait for more records.
  std::optional<std::pair<boost::system::error_code, std::size_t>> try_deliver(
      const MutableBufferArray& buffers);
  boost::system::error_code fail(Error e);
  // Sends queued alert bytes after a failure when no write is running.
  void send_alert_best_effort();

  AnyStream next_;
  ClientConnection conn_;
  Bytes read_buf_;
  Bytes write_buf_;
  bool writing_ = false;
  std::optional<Error> error_;
};

// The TLS stream inside `s`, or null when `s` is another kind of stream.
const TlsStream* tls_stream_of(const AnyStream& s);

// Runs the handshake of `conn` (already started, its ClientHello queued) over
// `next`. The whole handshake must finish within `timeout`; otherwise it is
// abandoned with a timed-out error. On success the TLS stream over `next`.
boost::asio::awaitable<Result<AnyStream>> client_handshake(AnyStream next, ClientConnection conn,
                                                           std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{30'000};

// Starts client connections from one shared, read-only configuration.
class TlsConnector {
 public:
  explicit TlsConnector(std::shared_ptr<const ClientConfig> config, bool early_data = false)
      : config_(std::move(config)), early_data_(early_data) {}

  boost::asio::awaitable<Result<AnyStream>> connect(
      std::string server_name, AnyStream stream,
      std::chrono::milliseconds timeout = kDefaultHandshakeTimeout) const;

  // As connect(), with `generator` choosing the first ClientHello's session id
  // (see SessionIdGenerator). A connection that cannot be set up fails at
  // once with an error of kind other carrying the library's text, and the
  // stream is dropped with it.
  boost::asio::awaitable<Result<AnyStream>> connect_with_session_id_generator(
      std::string server_name, AnyStream stream, SessionIdGenerator generator,
      std::chrono::milliseconds timeout = kDefaultHandshakeTimeout) const;

  const std::shared_ptr<const ClientConfig>& config() const { return config_; }
  // This client sends no early data; the flag is kept for callers that set it.
  bool early_data() const { return early_data_; }

 private:
  std::shared_ptr<const ClientConfig> config_;
  bool early_data_;
};

}  // namespace zorvik::tls13

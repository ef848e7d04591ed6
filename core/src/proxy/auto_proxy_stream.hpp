// The routed TCP stream: every local TCP inbound (SOCKS CONNECT, HTTP CONNECT
// and forwarded requests, the latency probe) reaches its target through one.
//
// AutoProxyStream::connect asks the routing decision for the target and then
// connects straight to it (direct), refuses it ("block"), or goes through the
// current outbound's relay chain and protocol client (proxied). Proxied
// streams add their bytes to the engine-wide traffic counters and, when the
// outbound carries a rate limit, pace what they read; direct streams are
// neither counted nor limited.
//
// The stream models Asio's AsyncReadStream / AsyncWriteStream, so Beast, the
// TLS layer and the tunnel copy use it like a socket. It belongs to one
// connection task at a time.
#pragma once

#include "app/context.hpp"
#include "app/traffic_counters.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/outbound_conf.hpp"
#include "outbound/rate_limit.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace zorvik {

// The copy buffer sizes that suit a remote stream: `download` is the size in
// which reads from it arrive (its largest encrypted chunk), `upload` the
// largest payload one of its chunks carries.
struct BlockSizes {
  std::size_t download = 16384;
  std::size_t upload = 16384;
};

// Block sizes of the protocol stream of an outbound kind.
BlockSizes block_sizes_of(const OutboundKind& kind) noexcept;

class AutoProxyStream {
 public:
  enum class Form : std::uint8_t { direct, proxied, rate_limited };
  using executor_type = boost::asio::any_io_executor;

  // Routes and connects. Reject fails with "block" (kind other); a failed
  // proxied connect is returned as it is, never retried direct.
  static boost::asio::awaitable<Result<AutoProxyStream>> connect(
      std::shared_ptr<const Context> context, const OutboundConf& outbound, Address target);

  // The direct connection: a name is looked up with the plain resolver and
  // the first IPv4 address (else the first IPv6 one) is connected; only that
  // one address is tried.
  static boost::asio::awaitable<Result<AutoProxyStream>> connect_bypassed(
      std::shared_ptr<const Context> context, Address target);

  // The forms over streams that are already connected.
  static AutoProxyStream direct(AnyStream tcp);
  static AutoProxyStream proxied(AnyStream stream, std::shared_ptr<TrafficCounters> counters,
                                 const std::optional<OutboundRateLimit>& rate_limit,
                                 BlockSizes sizes);

  AutoProxyStream(AutoProxyStream&&) noexcept = default;
  AutoProxyStream& operator=(AutoProxyStream&&) noexcept = default;
  ~AutoProxyStream();

  Form form() const noexcept { return form_; }
  bool is_direct() const noexcept { return form_ == Form::direct; }

  // The local socket address at the bottom of the stream; an error for
  // streams that have no socket of their own (inside a pooled session).
  Result<SocketAddr> local_addr() const;
  // How much a copier should read from this stream at once.
  std::size_t read_block_size() const noexcept { return sizes_.download; }
  // The largest payload one write of the remote protocol carries.
  std::size_t upload_block_size() const noexcept { return sizes_.upload; }

  executor_type get_executor() const { return stream_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferArray& bufs) {
          start_read(bufs, IoHandler(std::move(handler)));
        },
        token, MutableBufferArray::from(buffers));
  }

  // An empty write reaches the protocol stream's own write (a protocol that
  // holds its header back until the first payload sends it then).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferArray& bufs) {
          start_write(bufs, IoHandler(std::move(handler)));
        },
        token, ConstBufferArray::from(buffers));
  }

  // Half-close of the sending direction.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return stream_.async_shutdown(std::forward<Token>(token));
  }

  void close() noexcept { stream_.close(); }
  int native_handle() noexcept { return stream_.native_handle(); }

  // The stream below (for tests and diagnostics).
  AnyStream& inner() noexcept { return stream_; }

 private:
  struct RateState {
    std::chrono::steady_clock::time_point start;
    std::shared_ptr<GcraLimiter> limiter;
    std::uint32_t cells_per_grant = OutboundRateLimit::kCellsPerGrant;
    std::uint64_t allowance = 0;
    std::optional<boost::asio::steady_timer> timer;
  };
  struct ReadOp;
  struct WriteOp;

  AutoProxyStream() = default;

  void start_read(const MutableBufferArray& buffers, IoHandler handler);
  void start_write(const ConstBufferArray& buffers, IoHandler handler);

  Form form_ = Form::direct;
  AnyStream stream_;
  std::shared_ptr<TrafficCounters> counters_;
  std::unique_ptr<RateState> rate_;
  BlockSizes sizes_;
};

// The proxied connection through the outbound, before it is wrapped: the
// outbound kind's connect over a dialer with a 5 s leaf-dial limit.
boost::asio::awaitable<Result<AnyStream>> connect_tcp_relay(const Context& context,
                                                            const OutboundConf& outbound,
                                                            const Address& target);

}  // namespace zorvik

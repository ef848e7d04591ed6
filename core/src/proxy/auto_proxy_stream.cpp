/*
 * Turns a routing decision into a connected stream, then moves bytes through it with the
 * accounting its form calls for. The form is settled once: connect_bypassed yields a direct
 * stream, while the stream from connect_tcp_relay is wrapped by proxied with counters and, when a
 * limiter is present, a RateState. Reads and writes then run as composed operations that re-enter
 * their call operator at each completion. They reach the counters, the allowance and the timer
 * through a raw pointer to the stream, so it must be neither moved nor destroyed while one is
 * pending.
 */
#include "proxy/auto_proxy_stream.hpp"
#include "relay/kelmor/stream.hpp"

#include "outbound/dispatch/dispatch.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "relay/leaf/leaf.hpp"
#include "relay/sys/tcp_stream.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <variant>

namespace zorvik {

namespace asio = boost::asio;
using boost::system::error_code;

BlockSizes block_sizes_of(const OutboundKind& kind) noexcept {
  const shadowsocks::ShadowsocksCodec* codec = nullptr;
  if (auto* k = std::get_if<OutboundKind::Shadowsocks>(&kind.value)) codec = &k->codec;
  if (auto* k = std::get_if<OutboundKind::ShadowsocksObfs>(&kind.value)) codec = &k->codec;
  if (auto* k = std::get_if<OutboundKind::ShadowsocksShadowTls>(&kind.value)) codec = &k->codec;
  // Outbounds that are none of the three Shadowsocks kinds keep the struct's defaults of 16384
  // both ways.
  if (codec == nullptr) return {};
  // Each chunk carries at most 0x3FFF (AEAD) or 0xFFFF (2022) payload bytes
  // and a 16-byte tag.
  if (shadowsocks::is_aead(codec->method)) return {16399, 16383};
  // 65535 payload bytes plus the 16-byte tag make 65551 for reading; the AEAD pair above is built
  // the same way, 16383 + 16 = 16399.
  if (shadowsocks::is_2022(codec->method)) return {65551, 65535};
  return {4096, 4096};
}

AutoProxyStream::~AutoProxyStream() = default;

AutoProxyStream AutoProxyStream::direct(AnyStream tcp) {
  AutoProxyStream s;
  s.form_ = Form::direct;
  s.stream_ = std::move(tcp);
  s.sizes_ = BlockSizes{};
  return s;
}

AutoProxyStream AutoProxyStream::proxied(AnyStream stream,
                                         std::shared_ptr<TrafficCounters> counters,
                                         const std::optional<OutboundRateLimit>& rate_limit,
                                         BlockSizes sizes) {
  AutoProxyStream s;
  s.stream_ = std::move(stream);
  s.counters_ = std::move(counters);
  s.sizes_ = sizes;
  // An engaged rate limit with a null limiter falls through to the plain proxied form. ReadOp
  // relies on this: rate_limited implies that rate_ and its limiter are both set, and grant
  // dereferences them unchecked.
  if (rate_limit && rate_limit->limiter) {
    s.form_ = Form::rate_limited;
    s.rate_ = std::make_unique<RateState>();
    s.rate_->start = rate_limit->start;
    s.rate_->limiter = rate_limit->limiter;
    // At least one cell per grant: with zero, a grant would add no allowance and the read after it
    // would be cut to zero bytes.
    s.rate_->cells_per_grant = std::max<std::uint32_t>(rate_limit->cells_per_grant, 1);
  } else {
    s.form_ = Form::proxied;
  }
  return s;
}

Result<SocketAddr> AutoProxyStream::local_addr() const {
  const int fd = const_cast<AnyStream&>(stream_).native_handle();
  if (fd < 0) return Error(ErrorKind::other, "stream has no local socket address");
  asio::ip::tcp::endpoint ep;
  // getsockname takes the buffer's capacity and writes back the length used; the resize below
  // trims the endpoint to that, which differs between IPv4 and IPv6.
  socklen_t len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd, ep.data(), &len) != 0) return Error::last_os_error();
  ep.resize(len);
  return SocketAddr(ep);
}

// ---------------------------------------------------------------------------
// Reading: direct streams read straight through; proxied ones count what they
// read; rate-limited ones first obtain a grant of cells from the outbound's
// shared limiter (waiting on the stream's one timer when refused) and then
// spend it over as many reads as it lasts.

struct AutoProxyStream::ReadOp {
  enum class State : std::uint8_t { start, after_wait, after_read, done_empty };
  AutoProxyStream* s;
  MutableBufferArray buffers;
  State state = State::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (state) {
      case State::start:
        if (s->form_ != Form::rate_limited) {
          // The state is set before self is moved, because this operation lives inside self and
          // travels with it. Every asynchronous step here keeps that order.
          state = State::after_read;
          s->stream_.async_read_some(buffers, std::move(self));
          return;
        }
        if (buffers.total_size() == 0) {
          // Nothing to read into: complete at once, without the limiter.
          state = State::done_empty;
          // Posted rather than completed in place, so the handler does not run inside the call
          // that started the read.
          asio::post(s->stream_.get_executor(), std::move(self));
          return;
        }
        return grant(self);
      case State::after_wait:
        if (ec && ec != asio::error::operation_aborted) return self.complete(ec, 0);
        if (ec) return self.complete(ec, 0);
        // Waking up grants nothing by itself. The allowance is still zero, so the limiter is asked
        // again and may refuse again if other streams sharing it took the cells meanwhile.
        return grant(self);
      case State::after_read:
        if (!ec) {
          // Direct streams have no counters and only rate-limited ones have rate_, so both tests
          // also tell the forms apart. The min keeps the unsigned allowance from wrapping below
          // zero.
          if (s->counters_) s->counters_->add_received(n);
          if (s->rate_) s->rate_->allowance -= std::min<std::uint64_t>(n, s->rate_->allowance);
        }
        return self.complete(ec, n);
      case State::done_empty:
        return self.complete(error_code{}, 0);
    }
  }

  // Makes sure there is allowance, then starts the read. The limiter is consulted only when the
  // previous grant is fully spent; otherwise the read goes ahead on what is left of it.
  template <class Self>
  void grant(Self& self) {
    RateState& r = *s->rate_;
    const std::size_t want = buffers.total_size();
    if (r.allowance == 0) {
      // Rounds up to whole cells: a request one byte larger than a cell needs two. The result is
      // then capped at cells_per_grant, so a large buffer is served over several grants.
      const std::uint64_t need = (want + OutboundRateLimit::kCellBytes - 1) /
                                 OutboundRateLimit::kCellBytes;
      const auto cells = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(need, r.cells_per_grant));
      // The limiter's clock is nanoseconds since r.start, clamped at zero in case start lies in
      // the future. retry_at_ns is on the same scale, which is why the timer below adds it to
      // r.start.
      const auto now = std::chrono::steady_clock::now() - r.start;
      const auto now_ns = static_cast<std::uint64_t>(
          std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(),
                                 0));
      const GcraLimiter::Decision d = r.limiter->acquire(cells, now_ns);
      switch (d.outcome) {
        case GcraLimiter::Decision::Outcome::allowed:
          // The allowance covers the whole cells taken, even if fewer bytes were wanted; what this
          // read leaves over pays for later ones.
          r.allowance = std::uint64_t{cells} * OutboundRateLimit::kCellBytes;
          break;
        case GcraLimiter::Decision::Outcome::exceeds_burst:
          // A grant never asks for more than 16 cells and the burst is at
          // least 64, so only a misbuilt limiter gets here.
          return self.complete(exceeds_burst_error(r.limiter->burst()), 0);
        case GcraLimiter::Decision::Outcome::wait: {
          // Created on the first refusal and reused after that, so a stream that is never refused
          // has no timer.
          if (!r.timer) r.timer.emplace(s->stream_.get_executor());
          r.timer->expires_at(r.start + std::chrono::nanoseconds(d.retry_at_ns));
          state = State::after_wait;
          r.timer->async_wait(std::move(self));
          return;
        }
      }
    }
    // Read no more than the allowance; a read may fill less than asked.
    const asio::mutable_buffer first = buffers[0];
    // Only the first buffer is filled, and only up to the allowance: with 1000 bytes left and a
    // 4096-byte buffer, at most 1000 are read. The cap ensures that bytes not yet granted are
    // never taken from the stream.
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(first.size(), r.allowance));
    state = State::after_read;
    s->stream_.async_read_some(asio::mutable_buffer(first.data(), limit), std::move(self));
  }
};

void AutoProxyStream::start_read(const MutableBufferArray& buffers, IoHandler handler) {
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(ReadOp{this, buffers}, handler,
                                                                stream_);
}

struct AutoProxyStream::WriteOp {
  AutoProxyStream* s;
  ConstBufferArray buffers;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    // The first call starts the write and the second is its completion. Only bytes the stream
    // reports as written are counted, so a partial write adds just its part. Writes never consult
    // the limiter.
    if (!started) {
      started = true;
      s->stream_.async_write_some(buffers, std::move(self));
      return;
    }
    if (!ec && s->counters_) s->counters_->add_sent(n);
    self.complete(ec, n);
  }
};

void AutoProxyStream::start_write(const ConstBufferArray& buffers, IoHandler handler) {
  // With nothing to count, the handler goes straight to the stream without a composed operation
  // around it.
  if (form_ == Form::direct) {
    stream_.async_write_some(buffers, std::move(handler));
    return;
  }
  asio::async_compose<IoHandler, void(error_code, std::size_t)>(WriteOp{this, buffers}, handler,
                                                                stream_);
}

// ---------------------------------------------------------------------------
// Connecting

asio::awaitable<Result<AnyStream>> connect_tcp_relay(const Context& context,
                                                     const OutboundConf& outbound,
                                                     const Address& target) {
  if (!context.dns_client()) co_return Error(ErrorKind::other, "no resolver");
  ContextDialer dialer(*context.dns_client(), context.dial_options(),
                       ContextDialer::kDefaultConnectTimeout);
  // The dialer keeps a pointer to tunnels, and both live in this coroutine's frame. Awaiting the
  // connect here, instead of returning its awaitable, keeps them alive until it has finished.
  kelmor::TunnelConnector tunnels(kelmor::Dial{context.dns_client(), context.dial_options()});
  dialer.kelmor = &tunnels;
  if (pooled_sarnix_chain(outbound.kind) != nullptr) {
    // SOCKS5, plain Shadowsocks and VLESS over Sarnix take a sub-stream of the
    // outbound's pooled session instead of a connection of their own.
    auto slot = context.pools().sarnix(outbound.identity);
    co_return co_await connect_pooled(outbound.kind, slot->mutex, slot->state, dialer, target);
  }
  ConnectContext cc;
  cc.pools = &context.pools();
  cc.outbound_id = outbound.identity;
  co_return co_await zorvik::connect(outbound.kind, dialer, target, cc);
}

asio::awaitable<Result<AutoProxyStream>> AutoProxyStream::connect_bypassed(
    std::shared_ptr<const Context> context, Address target) {
  SocketAddr addr;
  // A socket address is used as given, so this path works without a resolver; only names need one.
  if (const auto* sock = target.as_socket()) {
    addr = *sock;
  } else {
    const auto& name = target.as_domain()->name;
    if (!context->dns_client()) co_return Error(ErrorKind::other, "no resolver");
    auto ips = co_await context->dns_client()->bare_resolve(name);
    if (!ips) co_return ips.error();
    const auto& list = *ips;
    auto it = std::find_if(list.begin(), list.end(), [](const auto& ip) { return ip.is_v4(); });
    if (it == list.end()) {
      it = std::find_if(list.begin(), list.end(), [](const auto& ip) { return ip.is_v6(); });
    }
    if (it == list.end()) {
      co_return Error(ErrorKind::other, "[DNS] lookup " + name + " failed, no IP found");
    }
    if (it->is_v4()) {
      addr = SocketAddr(*it, target.port());
    } else {
      addr = SocketAddr::v6(it->to_v6().to_bytes(), target.port());
    }
  }
  auto tcp = co_await sys::TcpStream::connect(addr.tcp_endpoint(), context->dial_options());
  if (!tcp) co_return tcp.error();
  // The bare socket, so that a half-close reaches the kernel.
  co_return direct(AnyStream(std::move(*tcp).into_socket()));
}

asio::awaitable<Result<AutoProxyStream>> AutoProxyStream::connect(
    std::shared_ptr<const Context> context, const OutboundConf& outbound, Address target) {
  // Both refusal and bypass end here; any other policy goes through the outbound. A failed relay
  // connect below returns its error and does not fall back to connect_bypassed.
  const AclPolicy policy = co_await context->check_branch(target);
  if (policy == AclPolicy::Reject) co_return Error(ErrorKind::other, "block");
  if (policy == AclPolicy::Direct) co_return co_await connect_bypassed(context, target);
  auto stream = co_await connect_tcp_relay(*context, outbound, target);
  if (!stream) co_return stream.error();
  co_return proxied(std::move(*stream), context->counters(), outbound.rate_limit,
                    block_sizes_of(outbound.kind));
}

}  // namespace zorvik

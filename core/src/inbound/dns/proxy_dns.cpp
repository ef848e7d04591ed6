/*
 * Carries DNS queries to one server through the outbound line now chosen. A lookup hops to the
 * resolver's strand, takes the slot lock, opens or reuses a client for the line, and races the
 * exchange against a timer. The client sends under a random id and waits for the reply that
 * matches it; the resolver then puts the caller's id back. The client is shared by successive
 * lookups, so it is touched only on the strand with the lock held.
 */
#include "inbound/dns/proxy_dns.hpp"
#include "relay/kelmor/stream.hpp"

#include "common/crypto/random.hpp"
#include "outbound/dispatch/dispatch.hpp"
#include "relay/leaf/leaf.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <vector>

namespace zorvik::local_dns {
namespace asio = boost::asio;
using asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A UDP length field has 16 bits, so no datagram can exceed this size and be cut short.
constexpr std::size_t kRecvBuffer = 65536;

// The first byte becomes the high one: bytes 0x12 and 0x34 give 0x1234.
std::uint16_t random_id() {
  std::array<std::uint8_t, 2> b{};
  crypto::random_bytes(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

// ---------------------------------------------------------------------------
// ProxyDnsClient

awaitable<Result<std::unique_ptr<ProxyDnsClient>>> ProxyDnsClient::connect_udp_remote(
    const OutboundConf& conf, const Context& context, Address target) {
  if (!context.dns_client()) co_return Error(ErrorKind::other, "no resolver");
  ContextDialer dialer(*context.dns_client(), context.dial_options(),
                       ContextDialer::kDefaultConnectTimeout);
  kelmor::TunnelConnector tunnels(kelmor::Dial{context.dns_client(), context.dial_options()});
  // The dialer keeps a bare pointer, so tunnels must live until connect_udp has finished; both are
  // locals of this coroutine.
  dialer.kelmor = &tunnels;
  auto path = co_await connect_udp(conf, dialer);
  if (!path) co_return path.error();
  co_return std::make_unique<ProxyDnsClient>(MonProxySocket(std::move(*path), context.counters()),
                                             std::move(target), conf.identity);
}

// Overwrites the query's id with its own, and the reply carries that id too. There is no time
// limit in here: a silent server is ended by the caller's timer.
awaitable<Result<dns::Message>> ProxyDnsClient::inner_lookup(dns::Message query) {
  const std::uint16_t id = random_id();
  query.header.id = id;
  auto wire = dns::encode(query);
  if (!wire) co_return wire.error();

  auto sent = co_await socket_.send(target_, *wire);
  if (!sent) {
    // A datagram refused on its own (too large for the path) leaves the
    // path as it was; anything else means the path is gone.
    if (!sent.error().path_usable) broken_ = true;
    co_return sent.error().error;
  }

  std::vector<std::uint8_t> buffer(kRecvBuffer);
  for (;;) {
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    auto got = co_await socket_.recv(buffer);
    if (!got) {
      broken_ = true;
      co_return got.error();
    }
    const auto& [n, from] = *got;
    // Only the target answers; whatever else reaches the path is skipped.
    if (!(from == target_)) continue;
    auto reply = dns::parse(std::span<const std::uint8_t>(buffer.data(), n));
    if (!reply) co_return reply.error();
    // A late reply to an earlier query on the same path carries that query's id, so it is skipped
    // rather than taken for this answer.
    if (reply->header.id != id) continue;
    co_return std::move(*reply);
  }
}

// ---------------------------------------------------------------------------
// ProxyDnsResolver

ProxyDnsResolver::ProxyDnsResolver(SocketAddr server, std::shared_ptr<const Context> context,
                                   std::shared_ptr<OutboundManager> outbounds,
                                   asio::any_io_executor home,
                                   std::chrono::steady_clock::duration limit)
    : server_(server),
      context_(std::move(context)),
      outbounds_(std::move(outbounds)),
      limit_(limit),
      strand_(asio::make_strand(std::move(home))) {}

ProxyDnsResolver::~ProxyDnsResolver() = default;

SocketAddr ProxyDnsResolver::server_address(const std::optional<std::string>& text) {
  const SocketAddr fallback(asio::ip::make_address_v4("1.1.1.1"), 53);
  if (!text) return fallback;
  boost::system::error_code ec;
  auto bare = asio::ip::make_address(*text, ec);
  // A scoped IPv6 text ("fe80::1%eth0") is no plain address here.
  if (!ec && text->find('%') == std::string::npos) return SocketAddr(bare, 53);
  auto parsed = Address::from_str(*text);
  if (parsed && parsed->as_socket()) return *parsed->as_socket();
  return fallback;
}

awaitable<Result<dns::Message>> ProxyDnsResolver::lookup(dns::Message request) {
  // Run where the client lives; the result comes back on the caller's own
  // executor.
  co_return co_await asio::co_spawn(strand_, lookup_on_strand(std::move(request)),
                                    asio::use_awaitable);
}

awaitable<Result<std::unique_ptr<ProxyDnsClient>>> ProxyDnsResolver::create_inner_client(
    const OutboundConf& conf) {
  co_return co_await ProxyDnsClient::connect_udp_remote(conf, *context_, Address(server_));
}

awaitable<Result<dns::Message>> ProxyDnsResolver::lookup_on_strand(dns::Message request) {
  const std::uint16_t request_id = request.header.id;
  // The strand alone is not enough: a coroutine lets others run at each co_await, and another
  // lookup could then reset client_ in mid-exchange. The guard is held until this function
  // returns.
  auto guard = co_await slot_lock_.lock();
  if (!guard) co_return guard.error();

  // The limit starts once the lock is held, so time spent queueing is not counted. With a limit of
  // 2 s, a lookup behind one that times out may take about 4 s.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit_);
  // The coroutine reaches this through the closure, so the closure must outlive it, as a local of
  // this frame does. Connecting happens inside too and counts against the limit.
  auto exchange = [this](dns::Message request) -> awaitable<Result<dns::Message>> {
    auto conf = outbounds_->get_outbound();
    if (!conf) co_return Error(ErrorKind::other, "not foucus outbound");
    // A client opened on another line would carry this lookup past the
    // line now chosen.
    if (client_ && (client_->broken() || client_->line_identity() != conf->identity)) {
      client_.reset();
    }
    if (!client_) {
      auto made = co_await create_inner_client(*conf);
      if (!made) co_return made.error();
      client_ = std::move(*made);
    }
    co_return co_await client_->inner_lookup(std::move(request));
  };
  // The first to finish cancels the other. A Result holding an error is still a normal completion,
  // so a failed exchange ends the race at once instead of waiting for the timer. as_tuple makes a
  // cancelled timer return its error code rather than throw.
  auto raced = co_await (exchange(std::move(request)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer. client_ is left in place here; the next exchange drops it if it is
  // marked broken by then.
  if (raced.index() == 1) co_return Error(ErrorKind::timed_out, kRemoteTimeoutText);
  auto reply = std::move(std::get<0>(raced));
  // A client whose path failed is dropped now, so its sockets close.
  if (client_ && client_->broken()) client_.reset();
  if (!reply) co_return reply.error();
  reply->header.id = request_id;
  co_return reply;
}

}  // namespace zorvik::local_dns

/*
 * Opens proxied streams and datagram sockets for each kind of outbound. For a stream, a relay
 * connection is obtained first, either dialed or taken from a pool, and the proxy protocol is then
 * layered over it with the target address. The dialed and pooled routes share the SOCKS5 and VLESS
 * steps, which accept a relay result that may already be a failure. For datagrams, `connect_udp`
 * picks a socket type from the outbound's transport, and `ProxyDategram` forwards each send and
 * receive to the socket it holds. Failures travel back as `Result` errors.
 */
#include "outbound/dispatch/dispatch.hpp"

#include "outbound/anytls/anytls.hpp"
#include "outbound/obfs/http.hpp"
#include "outbound/shadowtls/shadowtls.hpp"
#include "outbound/shadowsocks/tcp_stream.hpp"
#include "outbound/socks5/socks5.hpp"
#include "outbound/dispatch/xhttp_pooled.hpp"
#include "outbound/vless/vless.hpp"
#include "relay/sys/socket_options.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace zorvik {
namespace {

namespace asio = boost::asio;

Error unsupported(std::string text) { return Error(ErrorKind::unsupported, std::move(text)); }

// The SOCKS5 exchange waits for every reply with no limit of its own: a
// server that accepts and never answers would hold the connection, and the
// local client's, for as long as it stays silent. It gets the dialer's time
// limit on top of the dial; on expiry the exchange is cancelled, which drops
// (closes) the relay stream.
// `on_timeout`, when given, turns the time-limit error into the caller's own.
template <class T>
asio::awaitable<Result<T>> socks5_within(const ContextDialer& dialer, const RelayConfig& relay,
                                         asio::awaitable<Result<T>> exchange,
                                         Error (*on_timeout)(const Error&) = nullptr) {
  using namespace asio::experimental::awaitable_operators;
  // The exchange is a lazy awaitable that has not started yet, so the timer and the exchange begin
  // together. Time spent dialing the relay is not counted against this limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, dialer.connect_timeout);
  // `||` resumes with whichever side finishes first and cancels the other. `as_tuple` makes the
  // timer deliver its error code as a value instead of throwing. An exchange that fails returns
  // its error inside a `Result`, so it too counts as finished and ends the wait early.
  auto outcome =
      co_await (std::move(exchange) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 is the timer and index 0 the exchange, following the operand order above. Swapping the
  // operands means swapping these indexes too.
  if (outcome.index() == 1) {
    Error timeout(ErrorKind::timed_out,
                  "socks5 handshake with [" + relay.leaf().address().to_string() + "] timeout");
    co_return on_timeout ? on_timeout(timeout) : timeout;
  }
  co_return std::move(std::get<0>(outcome));
}

// The relay comes in as a `Result` so that a freshly dialed stream and a pooled sub-stream can
// both be passed straight in. A failed relay is returned with its own error, before any SOCKS5
// exchange starts.
asio::awaitable<Result<ProxyStream>> socks5_over(const OutboundKind::Socks5& k,
                                                 const ContextDialer& dialer,
                                                 const Address& target,
                                                 Result<RelayStreamKind> relay) {
  if (!relay) co_return relay.error();
  std::optional<socks5::Socks5AuthSpec> auth;
  if (k.auth) auth = socks5::Socks5AuthSpec{k.auth->user_name, k.auth->password};
  // The coroutine captures nothing and takes its inputs by value, so they live in its own frame
  // for as long as the exchange runs. It returns `AnyStream`, which fixes the type that
  // `socks5_within` works with.
  auto handshake = [](AnyStream relay, Address target, std::optional<socks5::Socks5AuthSpec> auth)
      -> asio::awaitable<Result<AnyStream>> {
    auto stream = co_await socks5::Socks5ProxyStream::from_stream(std::move(relay), target, auth);
    // A failed handshake keeps its text but is reported as kind `other`. An expired time limit
    // bypasses this line and keeps the kind `timed_out`, so callers can tell the two apart.
    if (!stream) co_return Error(ErrorKind::other, stream.error().to_string());
    co_return std::move(*stream);
  };
  co_return co_await socks5_within(dialer, k.relay,
                                   handshake(std::move(*relay), target, std::move(auth)));
}

asio::awaitable<Result<ProxyStream>> connect_socks5(const OutboundKind::Socks5& k,
                                                    const ContextDialer& dialer,
                                                    const Address& target, ConnectContext& cc) {
  // The dial is awaited in full before `socks5_over` is entered, so the handshake limit comes on
  // top of the dial's own time.
  co_return co_await socks5_over(k, dialer, target,
                                 co_await RelayConnect::connect(k.relay, dialer, target, cc));
}

asio::awaitable<Result<ProxyStream>> connect_shadowsocks(const OutboundKind::Shadowsocks& k,
                                                         const ContextDialer& dialer,
                                                         const Address& target,
                                                         ConnectContext& cc) {
  auto relay = co_await RelayConnect::connect(k.relay, dialer, target, cc);
  if (!relay) co_return relay.error();
  // The wrap is a plain call, not an awaited one, so there is no waiting for a server reply at
  // this step.
  co_return shadowsocks::ShadowsocksProxyStream::from_stream(std::move(*relay), k.codec, target);
}

asio::awaitable<Result<ProxyStream>> connect_anytls(const OutboundKind::AnyTls& k,
                                                    const ContextDialer& dialer,
                                                    const Address& target, ConnectContext& cc) {
  auto relay = co_await RelayConnect::connect(k.relay, dialer, target, cc);
  if (!relay) co_return relay.error();
  // Unlike the Shadowsocks wrap, this step is awaited and can fail by itself. Its result, stream
  // or error, is passed on unchanged.
  co_return co_await anytls::AnytlsCodec::connect(std::move(*relay), k.password, k.client_agent,
                                                  target);
}

// The socket facts arrive as `Result` values, so a missing local address or no-delay flag is
// handed to the stream as an error value and does not make the connection fail. The relay's own
// error is checked first, so it wins over a malformed UUID.
Result<ProxyStream> vless_over(const OutboundKind::Vless& k, const Address& target,
                               Result<RelayStreamKind> relay, Result<SocketAddr> local_addr,
                               Result<bool> nodelay) {
  if (!relay) return relay.error();
  auto uuid = vless::parse_uuid(k.uuid);
  if (!uuid) {
    // The relay is already open when the UUID turns out to be malformed, so it is closed
    // explicitly before the error goes back.
    relay->close();
    return Error(ErrorKind::other, uuid.error().to_string());
  }
  return vless::VlessProxyStream::create(std::move(*relay), *uuid, target, std::move(local_addr),
                                         std::move(nodelay));
}

asio::awaitable<Result<ProxyStream>> connect_vless(const OutboundKind::Vless& k,
                                                   const ContextDialer& dialer,
                                                   const Address& target, ConnectContext& cc) {
  const auto* x = std::get_if<RelayConfig::Xhttp>(&k.relay.value);
  // Pooling needs both an XHTTP relay and a set of pools in the context. An XHTTP relay without
  // pools takes the ordinary dial below.
  if (x != nullptr && cc.pools != nullptr) {
    // The UUID is checked before a pooled stream is opened for nothing.
    if (auto uuid = vless::parse_uuid(k.uuid); !uuid) {
      co_return Error(ErrorKind::other, uuid.error().to_string());
    }
    // An XHTTP stream has no socket of its own to report.
    auto stream = co_await connect_xhttp_pooled(*x, *cc.pools, cc.outbound_id, dialer, target);
    if (!stream) co_return stream.error();
    co_return vless_over(
        k, target, std::move(*stream),
        Error(ErrorKind::unsupported, "no local_addr for a pooled xhttp connection"),
        Error(ErrorKind::unsupported, "no nodelay for a pooled xhttp connection"));
  }
  auto relay = co_await RelayConnect::connect(k.relay, dialer, target, cc);
  // Must follow the dial, which is given `cc` to work with. If the dial failed, `vless_over`
  // returns the relay's error and this information goes unused.
  auto info = cc.take_socket_info();
  co_return vless_over(k, target, std::move(relay), std::move(info.local_addr),
                       std::move(info.nodelay));
}

}  // namespace

// An empty result means the name can be sent. IP targets pass at once, having no name. A 255-byte
// name is accepted and a 256-byte one refused: SOCKS5, for one, stores a domain's length in a
// single byte, which cannot hold 256.
std::optional<Error> check_target_name(const Address& target) {
  const auto* d = target.as_domain();
  if (d == nullptr || d->name.size() <= kMaxHostNameLen) return std::nullopt;
  return Error(ErrorKind::invalid_input,
               "host name of " + std::to_string(d->name.size()) +
                   " bytes is longer than 255 bytes and cannot be sent");
}

asio::awaitable<Result<ProxyStream>> connect(const OutboundKind& kind, const ContextDialer& dialer,
                                             const Address& target, ConnectContext& cc) {
  // Comes before every branch, so a name that cannot be sent costs no dial.
  if (auto bad = check_target_name(target)) co_return std::move(*bad);
  if (const auto* k = std::get_if<OutboundKind::VlessXhttpH3>(&kind.value)) {
    // The UUID is parsed before the stream is opened, so a malformed one fails without network
    // work and leaves nothing to close.
    auto uuid = vless::parse_uuid(k->uuid);
    if (!uuid) co_return Error(ErrorKind::other, uuid.error().to_string());
    // This call is not given the target; the target goes only to the VLESS layer created below.
    auto stream = co_await connect_xhttp_h3(k->xhttp, cc.pools, cc.outbound_id, dialer);
    if (!stream) co_return stream.error();
    co_return vless::VlessProxyStream::create(
        std::move(*stream), *uuid, target,
        Error(ErrorKind::unsupported, "no local_addr for a pooled xhttp connection"),
        Error(ErrorKind::unsupported, "no nodelay for a pooled xhttp connection"));
  }
  if (const auto* k = std::get_if<OutboundKind::Socks5>(&kind.value)) {
    co_return co_await connect_socks5(*k, dialer, target, cc);
  }
  if (const auto* k = std::get_if<OutboundKind::Shadowsocks>(&kind.value)) {
    co_return co_await connect_shadowsocks(*k, dialer, target, cc);
  }
  if (const auto* k = std::get_if<OutboundKind::ShadowsocksObfs>(&kind.value)) {
    auto relay = co_await RelayConnect::connect(k->relay, dialer, target, cc);
    if (!relay) co_return relay.error();
    AnyStream obfs = obfs::ObfsHttpStream::wrap(std::move(*relay), obfs::ObfsLayer{k->host, k->url});
    co_return shadowsocks::ShadowsocksProxyStream::from_stream(std::move(obfs), k->codec, target);
  }
  if (const auto* k = std::get_if<OutboundKind::ShadowsocksShadowTls>(&kind.value)) {
    auto relay = co_await RelayConnect::connect(k->relay, dialer, target, cc);
    if (!relay) co_return relay.error();
    shadowtls::ShadowTlsLayer layer(
        shadowtls::ShadowTlsConf::create(k->password, k->sni, k->alpn, k->mode));
    // The wrap is awaited and must succeed before Shadowsocks is put on top, so a failure here
    // ends the connect with the layer's own error.
    auto stream = co_await layer.wrap_stream(std::move(*relay));
    if (!stream) co_return stream.error();
    co_return shadowsocks::ShadowsocksProxyStream::from_stream(std::move(*stream), k->codec, target);
  }
  if (const auto* k = std::get_if<OutboundKind::AnyTls>(&kind.value)) {
    co_return co_await connect_anytls(*k, dialer, target, cc);
  }
  // VLESS is the remaining case. `std::get` throws if the variant holds anything else, so a newly
  // added kind needs its own branch above this line.
  co_return co_await connect_vless(std::get<OutboundKind::Vless>(kind.value), dialer, target, cc);
}

// Null means the outbound cannot use the sarnix pool, because of its kind or because its relay is
// of another type. The pointer refers into `kind` and is valid only as long as that object. A kind
// added here also needs a branch in `connect_pooled`, which treats whatever is left as VLESS.
const RelayConfig* pooled_sarnix_chain(const OutboundKind& kind) {
  const RelayConfig* relay = nullptr;
  if (const auto* k = std::get_if<OutboundKind::Socks5>(&kind.value)) relay = &k->relay;
  if (const auto* k = std::get_if<OutboundKind::Shadowsocks>(&kind.value)) relay = &k->relay;
  if (const auto* k = std::get_if<OutboundKind::Vless>(&kind.value)) relay = &k->relay;
  return relay != nullptr && relay->is_sarnix() ? relay : nullptr;
}

// The mutex and the pool state belong to the caller and are passed by reference, so the state can
// carry over from one call to the next. Both must outlive the coroutine, as must `kind` and
// `dialer`.
asio::awaitable<Result<ProxyStream>> connect_pooled(const OutboundKind& kind,
                                                    AsyncMutex& slot_mutex,
                                                    std::shared_ptr<sarnix::SarnixPoolState>& slot_state,
                                                    const ContextDialer& dialer,
                                                    const Address& target) {
  const RelayConfig* chain = pooled_sarnix_chain(kind);
  if (chain == nullptr) {
    co_return Error(ErrorKind::other, "acquire_sarnix called on a non-sarnix RelayConfig");
  }
  // Checked before the pool is touched, so a bad name neither waits for the slot nor takes a
  // sub-stream.
  if (auto bad = check_target_name(target)) co_return std::move(*bad);
  auto relay = co_await acquire_sarnix(*chain, slot_mutex, slot_state, dialer);
  if (const auto* k = std::get_if<OutboundKind::Socks5>(&kind.value)) {
    // No check of `relay` is needed here, since `socks5_over` returns its error. The handshake
    // runs anew on each sub-stream, under the same time limit as on a dialed relay.
    co_return co_await socks5_over(*k, dialer, target, std::move(relay));
  }
  if (const auto* k = std::get_if<OutboundKind::Shadowsocks>(&kind.value)) {
    if (!relay) co_return relay.error();
    co_return shadowsocks::ShadowsocksProxyStream::from_stream(std::move(*relay), k->codec, target);
  }
  // A sub-stream of a pooled session has no socket of its own to report.
  co_return vless_over(std::get<OutboundKind::Vless>(kind.value), target, std::move(relay),
                       Error(ErrorKind::unsupported, "no local_addr for a pooled sarnix session"),
                       Error(ErrorKind::unsupported, "no nodelay for a pooled sarnix session"));
}

// ---- datagrams ----

namespace {

// The Shadowsocks socket's datagram path over the outbound's leaf (a UDP
// socket connected to the server, or a datagram socket inside a tunnel).
class LeafDatagramPath final : public shadowsocks::DatagramPath {
 public:
  explicit LeafDatagramPath(LeafDatagram leaf) : leaf_(std::move(leaf)) {}
  asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) override {
    return leaf_.send(data);
  }
  asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    return leaf_.recv(buffer);
  }

 private:
  LeafDatagram leaf_;
};

}  // namespace

asio::awaitable<Result<std::size_t>> ProxyDategram::send(const Address& target,
                                                         std::span<const std::uint8_t> payload) {
  if (auto* s = std::get_if<socks5::Socks5ProxySocket>(&v_)) co_return co_await s->send(target, payload);
  if (auto* s = std::get_if<socks5::TlsSocks5ProxySocket>(&v_)) {
    co_return co_await s->send(target, payload);
  }
  // The last alternative is fetched with `std::get`, which throws for any other type. A fourth
  // socket type would need a branch here and in `recv`.
  co_return co_await std::get<shadowsocks::ShadowsocksProxySocket>(v_).send(target, payload);
}

asio::awaitable<Result<std::pair<std::size_t, Address>>> ProxyDategram::recv(
    std::span<std::uint8_t> buffer) {
  if (auto* s = std::get_if<socks5::Socks5ProxySocket>(&v_)) co_return co_await s->recv(buffer);
  if (auto* s = std::get_if<socks5::TlsSocks5ProxySocket>(&v_)) co_return co_await s->recv(buffer);
  auto got = co_await std::get<shadowsocks::ShadowsocksProxySocket>(v_).recv(buffer);
  if (!got) co_return got.error();
  // The Shadowsocks socket reports a struct, which is reduced to the length and source pair that
  // the SOCKS5 sockets return directly.
  co_return std::pair(got->payload_len, std::move(got->source));
}

// Looks through any wrapping layers to the innermost one, as only a plain UDP layer supplies an
// MTU here. For other layers the result is empty, and `connect_udp` then leaves the fragmentation
// setting alone.
std::optional<std::uint16_t> datagram_mtu(const DatagramEndpoint& endpoint) {
  const DatagramLayer& inner = endpoint.layer.innermost();
  if (const auto* udp = std::get_if<DatagramLayer::Udp>(&inner.value)) return udp->mtu;
  return std::nullopt;
}

asio::awaitable<Result<ProxyDategram>> connect_udp(const OutboundConf& conf,
                                                   const ContextDialer& dialer) {
  const auto* socks = std::get_if<OutboundKind::Socks5>(&conf.kind.value);
  const auto* ss = std::get_if<OutboundKind::Shadowsocks>(&conf.kind.value);
  // The kind is tested before the configuration, so an outbound that cannot carry UDP says so even
  // when it has no `datagram` entry. Past this line exactly one of the two pointers is set.
  if (socks == nullptr && ss == nullptr) co_return unsupported("this outbound does not support udp");
  if (!conf.datagram) co_return unsupported("this outbound has no `datagram` configured");
  const DatagramEndpoint& endpoint = *conf.datagram;
  const std::optional<std::uint16_t> mtu = datagram_mtu(endpoint);

  if (socks != nullptr) {
    const RelayConfig& relay = socks->relay;
    if (relay.is_tcp() || relay.is_kelmor()) {
      // The control connection goes through the chain; the datagrams go to
      // the relay address the server names.
      // Every failure from here on (lookup, dial, socket, exchange, time
      // limit) is one "socks5 udp associate err:" error.
      auto resolved = co_await dialer.resolver->resolve_remote(endpoint.addr);
      // Only the success of the lookup matters here; its addresses are not used again. A name that
      // does not resolve thus fails before the control connection is dialed.
      if (!resolved) co_return socks5::udp_associate_error(resolved.error());
      ConnectContext cc;
      auto control = co_await RelayConnect::connect(relay, dialer, endpoint.addr, cc);
      if (!control) co_return socks5::udp_associate_error(control.error());
      std::optional<socks5::Socks5AuthSpec> auth;
      if (socks->auth) auth = socks5::Socks5AuthSpec{socks->auth->user_name, socks->auth->password};
      // A SOCKS5 UDP association ends when its TCP connection closes, so the control stream is
      // moved into the exchange and not dropped here. The last argument gives an expired time
      // limit the same error form as the other failures.
      auto assoc = co_await socks5_within(
          dialer, relay,
          socks5::Socks5ProxySocket::associate(std::move(*control), std::move(auth),
                                               socks5::UdpAssociateOptions{dialer.options, mtu}),
          &socks5::udp_associate_error);
      if (!assoc) co_return assoc.error();
      co_return ProxyDategram(std::move(*assoc));
    }
    if (relay.is_tls() || relay.is_reality()) {
      // Tested before anything is opened. The QUIC connection below is made from the resolver and
      // socket options alone and never passes through `dialer.kelmor`.
      if (relay.leaf().kelmor() != nullptr) {
        co_return unsupported(
            "socks5 udp over tls/reality cannot run over a kelmor leaf (QUIC would bypass the "
            "tunnel)");
      }
      // The test must match the alternative being read, because `std::get` throws on a mismatch.
      // The enclosing condition leaves only TLS or REALITY.
      const std::string sni = relay.is_tls() ? std::get<TlsSpec>(relay.value).sni
                                             : std::get<RealitySpec>(relay.value).sni;
      // QUIC connects to the proxy's own address, the relay leaf, and not to `endpoint.addr`. The
      // datagram entry contributes only the MTU on this path.
      auto quic = co_await socks5::TlsSocks5ProxySocket::connect(
          *dialer.resolver, relay.leaf().address(), sni, dialer.options, mtu);
      if (!quic) co_return quic.error();
      co_return ProxyDategram(std::move(*quic));
    }
    co_return unsupported("socks5 udp: unsupported transport " + debug_string(relay));
  }

  const RelayConfig& relay = ss->relay;
  if (!relay.is_tcp() && !relay.is_kelmor()) {
    co_return unsupported("shadowsocks udp only supports a plain tcp or kelmor transport");
  }
  // Starts empty because the two branches obtain the leaf differently. Each one fills it or
  // returns, so it holds a value when it is moved out below.
  std::optional<LeafDatagram> leaf;
  if (const KelmorLeaf* k = relay.leaf().kelmor()) {
    // The tunnel is an optional part of the dialer, so a configured kelmor leaf can meet a null
    // pointer here and is answered with an error.
    if (dialer.kelmor == nullptr) co_return kelmor_unavailable();
    auto d = co_await dialer.kelmor->connect_udp(*k, endpoint.addr);
    if (!d) co_return d.error();
    leaf.emplace(std::move(*d));
  } else {
    auto socket =
        co_await sys::UdpSocket::connect_remote_with_opts(*dialer.resolver, endpoint.addr, dialer.options);
    if (!socket) co_return socket.error();
    if (mtu) {
      // A configured MTU means datagrams may be larger than the path allows:
      // let the system fragment them.
      auto local = socket->local_addr();
      // The socket is already connected at this point, so its local address tells whether it is
      // IPv4 or IPv6, and the fragmentation setting is chosen by that family.
      if (!local) co_return local.error();
      auto allowed = sys::allow_ip_fragmentation(sys::family_of(local->address()),
                                                 socket->socket().native_handle());
      // Failing to change the setting fails the whole connect, so a socket with a configured MTU
      // is not returned with fragmentation still disallowed.
      if (!allowed) co_return allowed.error();
    }
    leaf.emplace(LeafDatagram::udp(std::move(*socket)));
  }
  // The leaf moves into a heap-allocated path that is handed to the Shadowsocks socket, so nothing
  // in the result refers back to this coroutine's frame.
  auto s = shadowsocks::ShadowsocksProxySocket::from_socket(
      ss->codec, std::make_unique<LeafDatagramPath>(std::move(*leaf)));
  if (!s) co_return s.error();
  co_return ProxyDategram(std::move(*s));
}

}  // namespace zorvik

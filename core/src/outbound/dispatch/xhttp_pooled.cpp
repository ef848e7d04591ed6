/*
 * Opens XHTTP byte streams on shared connections, once for HTTP/2 and once for HTTP/3 over QUIC.
 * Both entry points run the same steps: pick a pool for the side, acquire a connection or dial and
 * register one, wrap its active count in a guard, repeat for a separate download side if
 * configured, then open the stream on the result. Without a download side, both directions use the
 * upload connection. Failures come back as the Result's error at the step where they occur, so
 * nothing is opened until every needed side has a connection.
 */
#include "outbound/dispatch/xhttp_pooled.hpp"

#include <boost/asio/this_coro.hpp>

#include "relay/chain/relay_chain.hpp"
#include "relay/quic/endpoint.hpp"
#include "relay/xhttp/h3.hpp"
#include "relay/xhttp/stream.hpp"

namespace zorvik {

namespace asio = boost::asio;

namespace {

// One side's connection with the two counters the pool gave out for it. The same shape comes from
// an acquired and a newly registered connection, so callers need not know which they got.
struct SideConn {
  h2::Connection conn;
  Counter active;
  Counter requests;
};

// A usable pooled connection of `pool`, or a new one dialled over `chain`
// (TLS or REALITY over its leaf) and registered; with keep-alive on, its
// PINGs start on this loop, where the connection lives.
asio::awaitable<Result<SideConn>> acquire_or_dial(XmuxPool& pool, const RelayConfig& chain,
                                                  const ContextDialer& dialer,
                                                  const Address& target) {
  // A hit skips the TLS and HTTP/2 handshakes entirely. Nothing is held across the awaits below,
  // so calls that miss at the same time each dial and register a connection of their own.
  if (auto got = pool.try_acquire()) {
    co_return SideConn{std::move(got->sender), std::move(got->active), std::move(got->requests)};
  }
  ConnectContext cc;
  auto tls = co_await RelayConnect::connect(chain, dialer, target, cc);
  if (!tls) co_return tls.error();
  auto info = cc.take_socket_info();
  auto conn = co_await xhttp::h2_handshake(std::move(*tls));
  if (!conn) co_return conn.error();
  // Both values stay nullopt when the dial did not report them, so the pool can tell an unknown
  // address or flag from a real one.
  std::optional<SocketAddr> local;
  if (info.local_addr) local = *info.local_addr;
  std::optional<bool> nodelay;
  if (info.nodelay) nodelay = *info.nodelay;
  // Registration must come before the move out of conn in the return below, or the pool would be
  // given a moved-from handle.
  RegisteredConn reg = pool.register_conn(*conn, local, nodelay);
  if (pool.conf().keep_alive) {
    xhttp::spawn_keepalive(co_await asio::this_coro::executor, reg.conn, *pool.conf().keep_alive,
                           reg.dead);
  }
  co_return SideConn{std::move(*conn), std::move(reg.active), std::move(reg.requests)};
}

}  // namespace

// The references are held across suspensions, so the caller must keep x, pools, dialer and target
// alive until the coroutine finishes. If the download side fails, an upload connection dialled
// here has already been registered with its pool.
asio::awaitable<Result<AnyStream>> connect_xhttp_pooled(const XhttpSpec& x, ConnPools& pools,
                                                        std::uint64_t outbound_id,
                                                        const ContextDialer& dialer,
                                                        const Address& target) {
  // The side is part of the pool id, so upload and download connections of one outbound are kept
  // under separate keys.
  auto up_pool = xhttp::h2_pool(pools, PoolId{outbound_id, PoolId::kMainSide}, x.xmux);
  if (!up_pool) co_return up_pool.error();
  const RelayConfig up_chain = xhttp_security(x.inner);
  auto up = co_await acquire_or_dial(**up_pool, up_chain, dialer, target);
  if (!up) co_return up.error();
  xhttp::ActiveStreamGuard up_guard(std::move(up->active));

  xhttp::XhttpConf up_conf = xhttp::build_conf(x);
  xhttp::XhttpConf down_conf = up_conf;
  // Copied now because up->conn is moved into the arguments later. With no download side this copy
  // stays, down_conf equals up_conf, down_guard is empty and the last argument is false.
  h2::Connection down_conn = up->conn;
  std::optional<xhttp::ActiveStreamGuard> down_guard;
  if (x.download) {
    auto down_pool = xhttp::h2_pool(pools, PoolId{outbound_id, PoolId::kDownloadSide},
                                    x.download->xmux);
    if (!down_pool) co_return down_pool.error();
    // Whichever security layer the download side holds is wrapped as a relay chain, so the same
    // dialling helper serves both sides.
    RelayConfig down_chain = std::visit([](const auto& s) { return RelayConfig{s}; },
                                        x.download->security);
    auto down = co_await acquire_or_dial(**down_pool, down_chain, dialer, target);
    if (!down) co_return down.error();
    down_conn = std::move(down->conn);
    down_guard.emplace(std::move(down->active));
    down_conf = xhttp::build_download_conf(x, *x.download);
  }
  xhttp::PooledOpen args{std::move(up->conn),
                         std::move(down_conn),
                         std::move(up_conf),
                         std::move(down_conf),
                         std::move(up->requests),
                         std::move(up_guard),
                         std::move(down_guard),
                         up_chain.is_reality(),
                         x.download.has_value()};
  auto opened = co_await xhttp::open_on(std::move(args));
  if (!opened) co_return opened.error();
  co_return std::move(*opened).into_any_stream();
}

namespace {

struct H3Side {
  quic::Connection conn;
  Counter active;
  Counter requests;
};

// The QUIC endpoint toward the server: an OS UDP socket for a `udp` leaf, a
// UDP socket inside the tunnel for a Kelmor leaf (whose MTU is the tunnel's).
asio::awaitable<Result<quic::QuicClientEndpoint>> h3_endpoint(const XhttpLeaf& leaf,
                                                              const Address& server,
                                                              const ContextDialer& dialer) {
  if (const auto* k = std::get_if<XhttpLeaf::Kelmor>(&leaf.value)) {
    // The connector is an optional pointer on the dialer; a Kelmor leaf cannot be dialled without
    // it, and there is no fallback to a host socket.
    if (dialer.kelmor == nullptr) co_return kelmor_unavailable();
    auto path = co_await dialer.kelmor->connect_quic(*k, server);
    if (!path) co_return path.error();
    co_return quic::path_endpoint(std::move(*path), k->mtu);
  }
  const auto* udp = std::get_if<XhttpLeaf::Udp>(&leaf.value);
  if (udp == nullptr) {
    co_return Error(ErrorKind::unsupported, "xhttp h3: only a udp or kelmor leaf can carry QUIC");
  }
  co_return co_await quic::client_endpoint(*dialer.resolver, server, dialer.options, udp->mtu);
}

// A usable connection of `pool`, or a new QUIC connection to the leaf's
// address with the layer's TLS settings, registered in the pool.
asio::awaitable<Result<H3Side>> acquire_or_dial_h3(XmuxH3Pool& pool, const XhttpTls& tls,
                                                   const Address& server,
                                                   const ContextDialer& dialer) {
  if (auto got = pool.try_acquire()) {
    co_return H3Side{std::move(got->sender), std::move(got->active), std::move(got->requests)};
  }
  auto endpoint = co_await h3_endpoint(tls.inner, server, dialer);
  if (!endpoint) co_return endpoint.error();
  auto dialed = co_await xhttp::dial_h3(std::move(*endpoint), tls.sni, tls.use_client_cert);
  if (!dialed) co_return dialed.error();
  // The sender is registered first and moved into the result afterwards; the dead flag goes along
  // so that the pool shares the one made by the dial.
  RegisteredH3Conn reg = pool.register_conn(dialed->request_sender, dialed->local_addr, dialed->dead);
  co_return H3Side{std::move(dialed->request_sender), std::move(reg.active),
                   std::move(reg.requests)};
}

Result<std::shared_ptr<XmuxH3Pool>> side_pool(ConnPools* pools, const PoolId& id,
                                              const std::optional<XmuxSpec>& xmux) {
  // With null pools the id is unused and a fresh pool is built from the same xmux settings.
  // Nothing here stores it, so a later call gets another pool and cannot reuse this connection.
  if (pools != nullptr) return xhttp::h3_pool(*pools, id, xmux);
  auto conf = XmuxConf::resolve(xmux);
  if (!conf) return conf.error().to_error();
  return std::make_shared<XmuxH3Pool>(*conf);
}

}  // namespace

// Takes no target, unlike the HTTP/2 variant: the upload address comes from the leaf. Both sides
// must have a TLS layer, and any other layer ends in an error before that side is dialled.
asio::awaitable<Result<AnyStream>> connect_xhttp_h3(const XhttpSpec& x, ConnPools* pools,
                                                    std::uint64_t outbound_id,
                                                    const ContextDialer& dialer) {
  const auto* up_tls = std::get_if<XhttpInner::Tls>(&x.inner.value);
  if (up_tls == nullptr) co_return Error(ErrorKind::other, "xhttp h3 needs a tls layer");
  auto up_pool = side_pool(pools, PoolId{outbound_id, PoolId::kMainSide}, x.xmux);
  if (!up_pool) co_return up_pool.error();
  auto up = co_await acquire_or_dial_h3(**up_pool, *up_tls, up_tls->inner.leaf().address(), dialer);
  if (!up) co_return up.error();
  xhttp::ActiveStreamGuard up_guard(std::move(up->active));

  xhttp::XhttpConf up_conf = xhttp::build_conf(x);
  xhttp::XhttpConf down_conf = up_conf;
  quic::Connection down_conn = up->conn;
  std::optional<xhttp::ActiveStreamGuard> down_guard;
  if (x.download_spec) {
    const auto& spec = *x.download_spec;
    const auto* down_tls = std::get_if<XhttpInner::Tls>(&spec.inner.value);
    if (down_tls == nullptr) co_return Error(ErrorKind::other, "xhttp h3 download needs a tls layer");
    auto down_pool = side_pool(pools, PoolId{outbound_id, PoolId::kDownloadSide}, spec.xmux);
    if (!down_pool) co_return down_pool.error();
    // The peer address is the download spec's own, while the leaf inside down_tls still decides
    // between a host socket and the tunnel, and supplies the MTU.
    auto down = co_await acquire_or_dial_h3(**down_pool, *down_tls, spec.addr, dialer);
    if (!down) co_return down.error();
    down_conn = std::move(down->conn);
    down_guard.emplace(std::move(down->active));
    // Repacks the spec into the type build_download_conf accepts. Its security field is left
    // unset, as the connection has already been dialled with down_tls.
    XhttpDownloadTarget target;
    target.host = spec.host;
    for (const auto& h : spec.headers) target.headers.emplace_back(h.name, h.value);
    target.padding_min = spec.padding_min;
    target.padding_max = spec.padding_max;
    target.xmux = spec.xmux;
    down_conf = xhttp::build_download_conf(x, target);
  }
  xhttp::H3PooledOpen args{std::move(up->conn),     std::move(down_conn),
                           std::move(up_conf),      std::move(down_conf),
                           std::move(up->requests), std::move(up_guard),
                           std::move(down_guard)};
  auto opened = co_await xhttp::open_on_h3(std::move(args));
  if (!opened) co_return opened.error();
  co_return std::move(*opened).into_any_stream();
}

}  // namespace zorvik

#include "outbound/dispatch/xhttp_pooled.hpp"

#include <boost/asio/this_coro.hpp>

#include "relay/chain/relay_chain.hpp"
#include "relay/xhttp/stream.hpp"

namespace zorvik {

namespace asio = boost::asio;

namespace {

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
  if (auto got = pool.try_acquire()) {
    co_return SideConn{std::move(got->sender), std::move(got->active), std::move(got->requests)};
  }
  ConnectContext cc;
  auto tls = co_await RelayConnect::connect(chain, dialer, target, cc);
  if (!tls) co_return tls.error();
  auto info = cc.take_socket_info();
  auto conn = co_await xhttp::h2_handshake(std::move(*tls));
  if (!conn) co_return conn.error();
  std::optional<SocketAddr> local;
  if (info.local_addr) local = *info.local_addr;
  std::optional<bool> nodelay;
  if (info.nodelay) nodelay = *info.nodelay;
  RegisteredConn reg = pool.register_conn(*conn, local, nodelay);
  if (pool.conf().keep_alive) {
    xhttp::spawn_keepalive(co_await asio::this_coro::executor, reg.conn, *pool.conf().keep_alive,
                           reg.dead);
  }
  co_return SideConn{std::move(*conn), std::move(reg.active), std::move(reg.requests)};
}

}  // namespace

asio::awaitable<Result<AnyStream>> connect_xhttp_pooled(const XhttpSpec& x, ConnPools& pools,
                                                        std::uint64_t outbound_id,
                                                        const ContextDialer& dialer,
                                                        const Address& target) {
  auto up_pool = xhttp::h2_pool(pools, PoolId{outbound_id, PoolId::kMainSide}, x.xmux);
  if (!up_pool) co_return up_pool.error();
  const RelayConfig up_chain = xhttp_security(x.inner);
  auto up = co_await acquire_or_dial(**up_pool, up_chain, dialer, target);
  if (!up) co_return up.error();
  xhttp::ActiveStreamGuard up_guard(std::move(up->active));

  xhttp::XhttpConf up_conf = xhttp::build_conf(x);
  xhttp::XhttpConf down_conf = up_conf;
  h2::Connection down_conn = up->conn;
  std::optional<xhttp::ActiveStreamGuard> down_guard;
  if (x.download) {
    auto down_pool = xhttp::h2_pool(pools, PoolId{outbound_id, PoolId::kDownloadSide},
                                    x.download->xmux);
    if (!down_pool) co_return down_pool.error();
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

}  // namespace zorvik

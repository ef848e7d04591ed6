// XHTTP over HTTP/3: dialling one HTTP/3 connection on a QUIC endpoint, the
// pool of such connections, and the three stream modes on them.
//
// A connection lives on the loop of the opener that dialled it (the QUIC
// connection's strand there); streams on other loops use it through the
// connection's own operations, which complete back on their executor. When
// the connection ends for any reason its `dead` flag is set and the pool
// drops it at the next acquisition.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/conn_pools.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/quic/connection.hpp"
#include "relay/quic/endpoint.hpp"
#include "relay/xhttp/conf.hpp"
#include "relay/xhttp/pool.hpp"
#include "relay/xhttp/stream.hpp"

namespace zorvik {

struct AcquiredH3Conn {
  quic::Connection sender;
  std::optional<SocketAddr> local_addr;
  Counter active;
  Counter requests;
};

struct RegisteredH3Conn {
  Counter active;
  Counter requests;
};

// The HTTP/3 connections of one pool; the same limits as the HTTP/2 pool,
// without keep-alive (QUIC keeps itself alive).
class XmuxH3Pool {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit XmuxH3Pool(XmuxConf conf, Clock clock = &std::chrono::steady_clock::now);

  const XmuxConf& conf() const noexcept { return conf_; }
  // Prunes dead and spent connections, then picks one or gives nothing (dial).
  std::optional<AcquiredH3Conn> try_acquire();
  // Adds a dialled connection (requests = active = 1) with the dial's `dead` flag.
  RegisteredH3Conn register_conn(quic::Connection sender, std::optional<SocketAddr> local_addr,
                                 DeadFlag dead);
  std::size_t size() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point created_at;
    std::optional<SocketAddr> local_addr;
    quic::Connection sender;
    Counter requests;
    Counter active;
    DeadFlag dead;
    std::uint32_t reuse_count = 0;
  };

  XmuxConf conf_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

namespace xhttp {

// The HTTP/3 pool of `id`, created with freshly resolved limits on first use.
Result<std::shared_ptr<XmuxH3Pool>> h3_pool(ConnPools& pools, const PoolId& id,
                                            const std::optional<XmuxSpec>& xmux);

struct DialedH3Conn {
  SocketAddr local_addr;
  quic::Connection request_sender;
  DeadFlag dead;  // set once the connection has ended
};

// One new HTTP/3 connection ("h3" by ALPN) on the endpoint. Failures:
// "xhttp h3 quic local addr: {}", "xhttp h3 quic connect: {}",
// "xhttp h3 quic handshake failed: {}", "xhttp h3 handshake failed: {}"; a
// TLS configuration failure keeps its own text.
boost::asio::awaitable<Result<DialedH3Conn>> dial_h3(quic::QuicClientEndpoint endpoint,
                                                     std::string server_name,
                                                     bool use_client_cert);

// The streams of the three modes on pooled HTTP/3 connections. Without a
// separate download connection `down` is the upload connection and
// `down_conf` the upload settings. The mode comes from the upload settings
// (automatic counts as packet-up).
struct H3PooledOpen {
  quic::Connection up;
  quic::Connection down;
  XhttpConf up_conf;
  XhttpConf down_conf;
  Counter up_requests;
  ActiveStreamGuard up_guard;
  std::optional<ActiveStreamGuard> down_guard;
};
boost::asio::awaitable<Result<XhttpStream>> open_on_h3(H3PooledOpen args);

// The HTTP/3 packet-up poster: each POST counts one request in `requests`
// before it is sent.
PacketPoster h3_poster(quic::Connection conn, std::shared_ptr<const XhttpConf> conf,
                       std::shared_ptr<const std::string> session_id, Counter requests);

}  // namespace xhttp
}  // namespace zorvik

// The local HTTP proxy: CONNECT tunnels and forwarded plain requests, over
// HTTP/1.1 and HTTP/1.0, served one request after another per connection.
// The same connection service answers HTTP proxy clients on the SOCKS port.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "inbound/http/http_client.hpp"
#include "outbound/manager.hpp"
#include "relay/sys/tcp_listener.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorvik::http {

// What every connection of one listener shares.
struct ProxyShared {
  std::shared_ptr<const Context> context;
  std::shared_ptr<OutboundManager> outbounds;
  std::shared_ptr<HttpClient> client;
};

// Serves one client connection until it ends. A CONNECT hands the
// connection over to the tunnel copy, which this call runs to its end.
boost::asio::awaitable<Result<void>> serve_connection(ProxyShared shared, AnyStream stream,
                                                      SocketAddr peer);

// One HTTP proxy listener with its own upstream pool.
class Http {
 public:
  Http(sys::TcpListener listener, std::shared_ptr<const Context> context,
       std::shared_ptr<OutboundManager> outbounds);

  // The accept loop: every connection is a task of its own on the executor
  // io::connection_executor gives it (on the engine's workers, the loops in
  // turn); a failed accept is retried after 1 s. Never ends by itself.
  boost::asio::awaitable<void> run();

  Result<SocketAddr> local_addr() const;

 private:
  sys::TcpListener listener_;
  ProxyShared shared_;
};

}  // namespace zorvik::http

// The SOCKS inbound: SOCKS4, SOCKS4a and SOCKS5 on one TCP port, plus HTTP
// proxy clients told apart by their first byte. The SOCKS5 UDP relay runs
// beside the TCP server on the same address and port.
#pragma once

#include "app/context.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "inbound/http/http_client.hpp"
#include "outbound/manager.hpp"
#include "relay/sys/tcp_listener.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace zorvik::socks {

// 1 TCP only, 2 UDP only, 3 both.
enum class InboundMode : std::uint8_t { tcp = 1, udp = 2, both = 3 };

// The SOCKS5 user table: user name to password.
struct Socks5AuthPasswdConfig {
  std::unordered_map<std::string, std::string> users;

  // False with an empty table; otherwise the exact bytes of both must match.
  bool check_user(const std::string& user, const std::string& password) const;
};

struct SocksShared {
  std::shared_ptr<const Context> context;
  std::shared_ptr<OutboundManager> outbounds;
  std::shared_ptr<const Socks5AuthPasswdConfig> users =
      std::make_shared<const Socks5AuthPasswdConfig>();
  // Announced in UDP ASSOCIATE replies.
  SocketAddr udp_relay_addr;
  InboundMode mode = InboundMode::both;
  // For HTTP proxy clients on this port; a pool of its own.
  std::shared_ptr<http::HttpClient> http_client;
};

// Serves one accepted connection (on the socket's own executor: a worker's
// event loop, or a strand of its own on an executor run by several threads). Ends without error for the quiet endings (a cut
// request, a refused method, a finished tunnel).
boost::asio::awaitable<Result<void>> handle_tcp_client(SocksShared shared,
                                                       boost::asio::ip::tcp::socket socket,
                                                       SocketAddr peer);

class SocksTcpServer {
 public:
  SocksTcpServer(sys::TcpListener listener, SocksShared shared);

  // The accept loop: every connection runs in a task of its own on the
  // executor io::connection_executor gives it (on the engine's workers, the
  // loops in turn); a failed accept is retried after 1 s. Never ends by itself.
  boost::asio::awaitable<void> run();

  Result<SocketAddr> local_addr() const;

 private:
  sys::TcpListener listener_;
  SocksShared shared_;
};

// The inbound: the TCP server and the UDP relay that are present, run side
// by side; run() ends when the first of them ends.
class Socks {
 public:
  using UdpRelay = std::function<boost::asio::awaitable<Result<void>>()>;

  Socks(std::optional<SocksTcpServer> tcp, UdpRelay udp_relay);

  boost::asio::awaitable<Result<void>> run();

 private:
  std::optional<SocksTcpServer> tcp_;
  UdpRelay udp_;
};

}  // namespace zorvik::socks

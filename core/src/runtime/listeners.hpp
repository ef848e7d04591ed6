// The listeners of one engine run: their descriptions, the factory that binds
// them all before any runs, and the runner that supervises them.
#pragma once

#include "app/context.hpp"
#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorvik {

class OutboundManager;

// One listener to create: name "socks", "http", "dns", "tun" or "redir"
// (compared exactly); mode 1 TCP, 2 UDP, 3 both.
struct Inbound {
  std::string name;
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  std::optional<std::int32_t> tun_fd;
  std::uint8_t mode = 1;

  friend bool operator==(const Inbound&, const Inbound&) = default;
};

// System-proxy mode: SOCKS on 127.0.0.1:1086 (TCP and UDP), HTTP on
// 127.0.0.1:1088, DNS on 127.0.0.1:1053 (UDP).
std::vector<Inbound> system_inbounds();
// Tun mode: the tun inbound over the host's descriptor, DNS as above.
std::vector<Inbound> tun_inbounds(std::int32_t tun_fd);

// The bound listeners of a run.
class ListenerSet {
 public:
  virtual ~ListenerSet() = default;
  // Serves every listener side by side; ends when the first of them ends,
  // with its result, or when cancelled. Before it returns, the other
  // listeners are aborted and their sockets closed (a bounded wait), so the
  // same addresses can be bound again at once. Returns at once when the set
  // is empty.
  virtual boost::asio::awaitable<Result<void>> run() = 0;
  // Closes every socket now; a running run() then ends.
  virtual void close() = 0;
};

class ListenerFactory {
 public:
  virtual ~ListenerFactory() = default;
  // Creates and binds every listener of the list, in list order; on a failure
  // nothing stays bound.
  virtual boost::asio::awaitable<Result<std::unique_ptr<ListenerSet>>> create(
      const std::vector<Inbound>& inbounds, std::shared_ptr<const Context> context,
      std::shared_ptr<OutboundManager> outbounds) = 0;
};

// The run's listeners: the SOCKS server (SOCKS4/4a/5 and HTTP proxy clients
// on TCP, the SOCKS5 UDP relay on the same port), the HTTP proxy server and
// the local DNS server (UDP, TCP when its mode asks) with the answer policy
// of the configured strategy. The tun inbound serves a duplicate of the
// host's tun descriptor (inbound/tun); its end or failure ends the run.
std::shared_ptr<ListenerFactory> make_listener_factory();

// The strategy code of a local-DNS strategy text, or none.
std::optional<std::uint8_t> dns_strategy_code(std::string_view strategy);

}  // namespace zorvik

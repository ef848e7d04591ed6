// DNS through the current line: the local DNS server's remote lookups go out
// as single datagrams on the line's datagram path (SOCKS5 UDP or Shadowsocks
// UDP) to the configured remote name server.
//
// One client (one datagram path) serves the lookups, one at a time, behind an
// asynchronous lock. It is made on first use and made again when the one in
// hand can no longer serve: after a send or receive error on its path, and
// when the current line is not the line it was opened on.
//
// All state lives on one strand; callers on any loop get their result on
// their own executor.
#pragma once

#include "app/context.hpp"
#include "app/dns/message/message.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/async_mutex.hpp"
#include "outbound/manager.hpp"
#include "proxy/udp_association.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace zorvik::local_dns {

// The time a remote lookup may take, sending included.
inline constexpr std::chrono::seconds kRemoteLookupLimit{5};

// The text of a remote lookup that ran out of time.
inline constexpr const char* kRemoteTimeoutText = "dns request timed out";

// One datagram path through a line towards the remote name server.
class ProxyDnsClient {
 public:
  ProxyDnsClient(MonProxySocket socket, Address target, std::uint64_t line_identity)
      : socket_(std::move(socket)), target_(std::move(target)), identity_(line_identity) {}

  // Opens `conf`'s datagram path (the line's own UDP opening; its errors
  // unchanged).
  static boost::asio::awaitable<Result<std::unique_ptr<ProxyDnsClient>>> connect_udp_remote(
      const OutboundConf& conf, const Context& context, Address target);

  // Sends `query` under a fresh random id and waits for the datagram that
  // answers it: one from the target carrying that id (others are skipped).
  // Has no time limit of its own. A send or receive error marks the client
  // broken.
  boost::asio::awaitable<Result<dns::Message>> inner_lookup(dns::Message query);

  bool broken() const noexcept { return broken_; }
  std::uint64_t line_identity() const noexcept { return identity_; }

 private:
  MonProxySocket socket_;
  Address target_;
  std::uint64_t identity_ = 0;
  bool broken_ = false;
};

class ProxyDnsResolver {
 public:
  // `home` is the executor whose strand holds the client; `limit` is the
  // time one lookup may take.
  ProxyDnsResolver(SocketAddr server, std::shared_ptr<const Context> context,
                   std::shared_ptr<OutboundManager> outbounds, boost::asio::any_io_executor home,
                   std::chrono::steady_clock::duration limit = kRemoteLookupLimit);
  ~ProxyDnsResolver();

  // The remote server's reply to `request`, carrying the request's id.
  // Failures: "not foucus outbound" (no line), the line's datagram errors
  // ("this outbound does not support udp", ...), the send and receive
  // errors, kRemoteTimeoutText (ErrorKind::timed_out), a reply that does not
  // decode.
  boost::asio::awaitable<Result<dns::Message>> lookup(dns::Message request);

  const SocketAddr& server() const noexcept { return server_; }

  // The proxy DNS address of a `proxy_dns` text: a bare IPv4 or IPv6
  // address on port 53, else an IP socket address; 1.1.1.1:53 when absent
  // or unreadable.
  static SocketAddr server_address(const std::optional<std::string>& text);

 private:
  boost::asio::awaitable<Result<dns::Message>> lookup_on_strand(dns::Message request);
  boost::asio::awaitable<Result<std::unique_ptr<ProxyDnsClient>>> create_inner_client(
      const OutboundConf& conf);

  const SocketAddr server_;
  const std::shared_ptr<const Context> context_;
  const std::shared_ptr<OutboundManager> outbounds_;
  const std::chrono::steady_clock::duration limit_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Held for a whole lookup; the client is touched only under it.
  AsyncMutex slot_lock_;
  std::unique_ptr<ProxyDnsClient> client_;
};

}  // namespace zorvik::local_dns

// The outbound connect of every protocol kind: dial the outbound's relay
// chain, run the kind's protocol client over the relay stream, and hand back
// the finished protocol stream; and the datagram path of a UDP association.
//
// Kinds and layers that another part of the engine provides and that this
// build does not hold yet fail with an unsupported error naming what is
// missing, before any socket is opened.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/any_stream.hpp"
#include "outbound/manager.hpp"
#include "outbound/outbound_conf.hpp"
#include "outbound/shadowsocks/udp_socket.hpp"
#include "outbound/socks5/quic_udp_relay.hpp"
#include "outbound/socks5/udp_relay.hpp"
#include "relay/chain/relay_chain.hpp"
#include "relay/leaf/leaf.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace zorvik {

// The finished protocol stream of an outbound connection. It owns every
// stream below it down to the leaf socket.
using ProxyStream = AnyStream;

// Longest host name any protocol's address form can carry (one length byte).
inline constexpr std::size_t kMaxHostNameLen = 255;

// The invalid-input error for a target whose host name is too long to be
// sent, or nothing when it can be sent.
std::optional<Error> check_target_name(const Address& target);

// Connects `kind` to `target` over a freshly dialled relay chain. A target
// name over 255 bytes is refused (invalid input) before anything is dialled.
// Every failure after the dial closes the relay stream.
boost::asio::awaitable<Result<ProxyStream>> connect(const OutboundKind& kind,
                                                    const ContextDialer& dialer,
                                                    const Address& target, ConnectContext& cc);

// The chain of a kind that takes its streams from a pooled Sarnix session
// (SOCKS5, plain Shadowsocks and VLESS whose chain's outer layer is Sarnix),
// or null.
const RelayConfig* pooled_sarnix_chain(const OutboundKind& kind);

// The pooled connect of such a kind: a sub-stream of the outbound's pooled
// session (the slot's lock and state; see acquire_sarnix), then the kind's
// protocol over it. A sub-stream has no socket of its own: VLESS answers its
// local address with "no local_addr for a pooled sarnix session" (kind
// unsupported).
boost::asio::awaitable<Result<ProxyStream>> connect_pooled(
    const OutboundKind& kind, AsyncMutex& slot_mutex,
    std::shared_ptr<sarnix::SarnixPoolState>& slot_state, const ContextDialer& dialer,
    const Address& target);

// The datagram path of one UDP association.
class ProxyDategram {
 public:
  explicit ProxyDategram(socks5::Socks5ProxySocket s) : v_(std::move(s)) {}
  explicit ProxyDategram(shadowsocks::ShadowsocksProxySocket s) : v_(std::move(s)) {}
  explicit ProxyDategram(socks5::TlsSocks5ProxySocket s) : v_(std::move(s)) {}

  boost::asio::awaitable<Result<std::size_t>> send(const Address& target,
                                                   std::span<const std::uint8_t> payload);
  boost::asio::awaitable<Result<std::pair<std::size_t, Address>>> recv(
      std::span<std::uint8_t> buffer);

  bool is_socks5() const noexcept { return v_.index() == 0 || v_.index() == 2; }
  bool is_shadowsocks() const noexcept { return v_.index() == 1; }

 private:
  std::variant<socks5::Socks5ProxySocket, shadowsocks::ShadowsocksProxySocket,
               socks5::TlsSocks5ProxySocket>
      v_;
};

// The MTU of a datagram endpoint: the innermost udp layer's "mtu".
std::optional<std::uint16_t> datagram_mtu(const DatagramEndpoint& endpoint);

// Opens the outbound's datagram path. Failures (kind unsupported):
//   "this outbound does not support udp"
//   "this outbound has no `datagram` configured"
//   "socks5 udp over tls/reality cannot run over a kelmor leaf (QUIC would bypass the tunnel)"
//   "socks5 udp: unsupported transport {chain}"
//   "shadowsocks udp only supports a plain tcp or kelmor transport"
// and those of the sockets, tunnel or association, unchanged.
boost::asio::awaitable<Result<ProxyDategram>> connect_udp(const OutboundConf& conf,
                                                          const ContextDialer& dialer);

}  // namespace zorvik

// The tunnel key (Params), the dialing context (Dial) and the login to an
// access gateway: the gateway socket, the OPEN exchange with its deadlines
// and retries, and the relogin budget of a running tunnel.
#pragma once

#include "common/address/address.hpp"
#include "common/error.hpp"
#include "relay/kelmor/crypto.hpp"
#include "relay/kelmor/wire.hpp"
#include "relay/spec/leaf.hpp"
#include "relay/sys/options.hpp"
#include "relay/sys/remote_resolver.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zorvik::kelmor {

// Which requests share one tunnel: all fields equal.
struct Params {
  Address gateway;
  std::string user;
  std::string password;
  std::string salt;
  Method method = Method::Xor;
  std::uint16_t mtu = 1400;  // always within 576..1500

  static constexpr std::uint16_t kMinMtu = 576;
  static constexpr std::uint16_t kMaxMtu = 1500;

  static Params from(const KelmorLeaf& leaf);
  friend bool operator==(const Params&, const Params&) = default;
};

struct ParamsHash {
  std::size_t operator()(const Params& p) const noexcept;
};

// The dialing context: the engine's resolver (shared, since a tunnel keeps it
// for its relogins) and the outbound socket options. Without a resolver,
// names go to the system's resolver.
struct Dial {
  std::shared_ptr<sys::RemoteResolver> resolver;
  sys::DialOptions options;

  bool has_context() const noexcept { return resolver != nullptr; }
};

// The connected UDP socket of one login, shared by the tunnel state, the
// drive task and a relogin that retires it.
struct UdpLink {
  explicit UdpLink(boost::asio::ip::udp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::udp::socket socket;

  // Sends once without waiting, from any thread; errors are ignored.
  void send_now(crypto::ByteView packet) const noexcept;
};

struct TunnelLogin {
  std::shared_ptr<UdpLink> link;
  std::shared_ptr<const DataCipher> cipher;
  Ipv4 tunnel_ip{};
  Ipv4 route_gateway{};
  SessionId session{};
  std::uint16_t mtu = 1400;
};

// A session being replaced by a relogin: its link and its CLOSE packet.
struct Retiring {
  std::shared_ptr<UdpLink> link;
  crypto::Bytes close_packet;
};

namespace login_limits {
inline constexpr auto kDeadline = std::chrono::seconds(13);
inline constexpr auto kAttempt = std::chrono::seconds(3);
inline constexpr auto kRecvErrorPause = std::chrono::milliseconds(200);
inline constexpr auto kRetiredClosePause = std::chrono::seconds(1);
inline constexpr std::size_t kRecvBuffer = 2048;
}  // namespace login_limits

// The gateway socket: through the dial's resolver and options when it has a
// context, else the system's resolver; connected to the gateway.
boost::asio::awaitable<Result<std::shared_ptr<UdpLink>>> connect_gateway(const Params& params,
                                                                        const Dial& dial);

// The OPEN exchange on a connected link.
boost::asio::awaitable<Result<TunnelLogin>> handshake(const Params& params,
                                                      std::shared_ptr<UdpLink> link,
                                                      const Retiring* retiring);

// Gateway socket and OPEN exchange.
boost::asio::awaitable<Result<TunnelLogin>> login(const Params& params, const Dial& dial,
                                                  const Retiring* retiring = nullptr);

}  // namespace zorvik::kelmor

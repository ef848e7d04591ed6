// The ready outbound: a line's settings text read, checked and turned into
// the connector of its protocol, stamped with a 64-bit identity of the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "relay/spec/outbound_error.hpp"
#include "outbound/rate_limit.hpp"
#include "outbound/shadowsocks/cipher.hpp"
#include "outbound/spec.hpp"
#include "relay/spec/relay_config.hpp"

namespace zorvik {

struct OutboundKind {
  struct Socks5 {
    RelayConfig relay;
    std::optional<Socks5AuthSpec> auth;
  };
  struct Shadowsocks {
    RelayConfig relay;
    shadowsocks::ShadowsocksCodec codec;  // server address, method, keys
  };
  struct ShadowsocksObfs {
    RelayConfig relay;
    shadowsocks::ShadowsocksCodec codec;
    std::string host;  // the Host line of the obfuscation request
    std::string url;   // its request target
  };
  struct ShadowsocksShadowTls {
    RelayConfig relay;
    shadowsocks::ShadowsocksCodec codec;
    std::string password;
    std::string sni;
    std::vector<std::string> alpn;
    std::optional<std::string> mode;
  };
  struct AnyTls {
    RelayConfig relay;
    std::string password;
    std::string client_agent;
  };
  struct Vless {
    RelayConfig relay;
    std::string uuid;
  };
  // VLESS over XHTTP on HTTP/3 (QUIC): the xhttp layer as read, its TLS
  // settings, the dial leaf in its TCP form and the udp leaf's mtu.
  struct VlessXhttpH3 {
    std::string uuid;
    XhttpSpec xhttp;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sni;
    std::vector<std::string> alpn;
    bool use_client_cert = false;
    TcpLeaf leaf;
    std::optional<std::uint16_t> mtu;
  };

  std::variant<Socks5, Shadowsocks, ShadowsocksObfs, ShadowsocksShadowTls, AnyTls, Vless,
               VlessXhttpH3>
      value;
};

struct OutboundConf {
  // The resolved relay chain (for the obfuscation and ShadowTLS kinds the
  // transport's inner chain; for HTTP/3 a tls layer over the TCP form of the
  // leaf).
  RelayConfig relay;
  OutboundKind kind;
  std::optional<DatagramEndpoint> datagram;
  // Attached by the engine start; its state is shared by every copy.
  std::optional<OutboundRateLimit> rate_limit;
  // SipHash-1-3 (zero key) of the settings text: keys the connection pools.
  std::uint64_t identity = 0;

  // Reads and checks a settings text. Failures: SpecParseError ("invalid
  // outbound settings json: <message> at line L column C"), ParseMethodErr
  // (Shadowsocks method), TransConfig (combinations, bounds, unsafe texts).
  static Result<OutboundConf, OutBoundError> from_settings_json(std::string_view text);
};

// The identity of a settings text: SipHash-1-3 with a zero key over the text
// followed by the byte 0xFF.
std::uint64_t settings_identity(std::string_view text) noexcept;

// Diagnostic text of a ready outbound (secrets masked).
std::string debug_string(const OutboundConf& conf);

}  // namespace zorvik

// A line's settings text as read: the stream half (which proxy protocol,
// over which relay chain) and the optional datagram half.
//
// Reading follows the rules of common/json/reader.hpp. Everything here checks
// shape and types only; supported ciphers, allowed combinations and value
// bounds are decided when the ready outbound is built (outbound_conf.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/address/address.hpp"
#include "common/json/reader.hpp"
#include "relay/spec/box.hpp"
#include "relay/spec/relay_config.hpp"

namespace zorvik {

// The client text an AnyTLS client announces when the settings give none.
inline constexpr std::string_view kDefaultAnytlsClientAgent = "mihomo/1.10.0";

struct Socks5AuthSpec {
  std::string user_name;
  std::string password;
  friend bool operator==(const Socks5AuthSpec&, const Socks5AuthSpec&) = default;
};

// How a Shadowsocks stream reaches the server. Untagged: read as a relay
// chain first, then as Obfs, then as ShadowTls.
struct ShadowsocksTransport {
  struct Obfs {
    std::string host;
    std::string url;
    RelayConfig inner;
    friend bool operator==(const Obfs&, const Obfs&) = default;
  };
  struct ShadowTls {
    std::string password;
    std::string sni;
    std::vector<std::string> alpn;
    std::optional<std::string> mode;
    RelayConfig inner;
    friend bool operator==(const ShadowTls&, const ShadowTls&) = default;
  };
  std::variant<RelayConfig, Obfs, ShadowTls> value;

  friend bool operator==(const ShadowsocksTransport&, const ShadowsocksTransport&) = default;
};

struct StreamLayer {
  struct Shadowsocks {
    std::string method;
    std::string password;
    std::vector<std::string> identity_keys;
    ShadowsocksTransport relay;
    friend bool operator==(const Shadowsocks&, const Shadowsocks&) = default;
  };
  struct Anytls {
    std::string password;
    std::string client_agent{kDefaultAnytlsClientAgent};
    RelayConfig relay;
    friend bool operator==(const Anytls&, const Anytls&) = default;
  };
  struct Socks5 {
    std::optional<Socks5AuthSpec> auth;
    RelayConfig relay;
    friend bool operator==(const Socks5&, const Socks5&) = default;
  };
  struct Vless {
    std::string uuid;
    RelayConfig relay;
    friend bool operator==(const Vless&, const Vless&) = default;
  };
  std::variant<Shadowsocks, Anytls, Socks5, Vless> value;

  friend bool operator==(const StreamLayer&, const StreamLayer&) = default;
};

// One layer of the datagram path; socks5 and shadowsocks nest another layer,
// down to an innermost udp layer.
struct DatagramLayer {
  struct Udp {
    std::optional<std::uint16_t> mtu;
    friend bool operator==(const Udp&, const Udp&) = default;
  };
  struct Socks5 {
    Box<DatagramLayer> inner;
    friend bool operator==(const Socks5& a, const Socks5& b) { return *a.inner == *b.inner; }
  };
  struct Shadowsocks {
    std::string method;
    std::string password;
    std::vector<std::string> identity_keys;
    Box<DatagramLayer> inner;
    friend bool operator==(const Shadowsocks& a, const Shadowsocks& b) {
      return a.method == b.method && a.password == b.password &&
             a.identity_keys == b.identity_keys && *a.inner == *b.inner;
    }
  };
  std::variant<Udp, Socks5, Shadowsocks> value;

  // The innermost layer, reached through socks5 and shadowsocks layers.
  const DatagramLayer& innermost() const noexcept;

  friend bool operator==(const DatagramLayer&, const DatagramLayer&) = default;
};

// The datagram half: where the datagrams go ("addr") and the outermost layer,
// whose keys stand beside "addr" in the same object.
struct DatagramEndpoint {
  Address addr;
  DatagramLayer layer;
  friend bool operator==(const DatagramEndpoint&, const DatagramEndpoint&) = default;
};

struct OutboundSpec {
  StreamLayer stream;
  std::optional<DatagramEndpoint> datagram;
  friend bool operator==(const OutboundSpec&, const OutboundSpec&) = default;
};

// Reads a whole settings text; the failure carries the message with its line
// and column.
Result<OutboundSpec, json::Error> read_outbound_spec(std::string_view text);

bool read_json(json::Reader& r, const json::Value& v, Socks5AuthSpec& out);
bool read_json(json::Reader& r, const json::Value& v, ShadowsocksTransport& out);
bool read_json(json::Reader& r, const json::Value& v, StreamLayer& out);
bool read_json(json::Reader& r, const json::Value& v, DatagramLayer& out);
bool read_json(json::Reader& r, const json::Value& v, DatagramEndpoint& out);
bool read_json(json::Reader& r, const json::Value& v, OutboundSpec& out);

// Diagnostic texts; passwords, keys, the VLESS uuid and every other secret
// are masked.
void append_debug(std::string& out, const Socks5AuthSpec& v);
void append_debug(std::string& out, const ShadowsocksTransport& v);
void append_debug(std::string& out, const StreamLayer& v);
void append_debug(std::string& out, const DatagramLayer& v);
void append_debug(std::string& out, const DatagramEndpoint& v);
void append_debug(std::string& out, const OutboundSpec& v);

}  // namespace zorvik

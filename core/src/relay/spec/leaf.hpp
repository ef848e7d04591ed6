// The dial leaves of a relay chain (a TCP address, or a stream inside a Kelmor
// tunnel) and the three layers that run directly over a TCP leaf (TLS,
// REALITY, ShadowTLS), as read from a line's settings text.
//
// Readers follow the settings reading rules of common/json/reader.hpp: a
// tagged record carries its kind in "type" (a text, or an index where entries
// were collected first), unknown keys are skipped, a key given twice and a
// missing required key are refused. Addresses are parsed as they are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/address/address.hpp"
#include "common/json/reader.hpp"

namespace zorvik {

namespace kelmor {

// Protection of a Kelmor tunnel's data packets.
enum class Method : std::uint8_t { None, Xor, Aes };

std::string_view method_debug_name(Method m) noexcept;

// The texts "none", "xor" and "aes".
bool read_json(json::Reader& r, const json::Value& v, Method& out);

}  // namespace kelmor

// A leaf reached through a Kelmor tunnel.
struct KelmorLeaf {
  Address addr;    // the line's server, reached through the tunnel
  Address server;  // the tunnel gateway
  std::string username;
  std::string password;
  std::string salt;
  kelmor::Method encrypt = kelmor::Method::Xor;
  std::uint16_t mtu = 1400;

  friend bool operator==(const KelmorLeaf&, const KelmorLeaf&) = default;
};

// A plain TCP connection to an address.
struct TcpTarget {
  Address addr;
  friend bool operator==(const TcpTarget&, const TcpTarget&) = default;
};

// The leaf under TLS, REALITY and ShadowTLS: tcp or kelmor.
struct TcpLeaf {
  using Tcp = TcpTarget;
  using Kelmor = KelmorLeaf;
  std::variant<Tcp, Kelmor> value;

  friend bool operator==(const TcpLeaf&, const TcpLeaf&) = default;
};

// A borrowed view of a chain's innermost dial leaf, valid while the chain lives.
struct LeafRef {
  std::variant<const Address*, const KelmorLeaf*> value;

  const Address* tcp() const noexcept {
    const auto* p = std::get_if<const Address*>(&value);
    return p ? *p : nullptr;
  }
  const KelmorLeaf* kelmor() const noexcept {
    const auto* p = std::get_if<const KelmorLeaf*>(&value);
    return p ? *p : nullptr;
  }
  // The address the leaf dials: the tcp address or the Kelmor leaf's addr.
  const Address& address() const noexcept { return tcp() ? *tcp() : kelmor()->addr; }
};

LeafRef leaf_of(const TcpLeaf& leaf) noexcept;

struct TlsSpec {
  std::string sni;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  TcpLeaf inner;

  friend bool operator==(const TlsSpec&, const TlsSpec&) = default;
};

struct RealitySpec {
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::optional<std::string> client_version;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  TcpLeaf inner;

  friend bool operator==(const RealitySpec&, const RealitySpec&) = default;
};

struct ShadowTlsSpec {
  std::string password;
  std::string sni;
  std::vector<std::string> alpn;
  std::optional<std::string> mode;
  TcpLeaf inner;

  friend bool operator==(const ShadowTlsSpec&, const ShadowTlsSpec&) = default;
};

// ---- readers ----

// A JSON string parsed as an Address; a text that does not parse fails with
// the address error's text.
bool read_address(json::Reader& r, const json::Value& v, Address& out);
// A text that holds a secret: as a string reader, but a value of the wrong
// type is named by its kind only, so that a mistyped key or password does not
// end up in an error text.
bool read_secret(json::Reader& r, const json::Value& v, std::string& out);
bool read_secret_list(json::Reader& r, const json::Value& v, std::vector<std::string>& out);

bool read_json(json::Reader& r, const json::Value& v, TcpLeaf& out);
bool read_json(json::Reader& r, const json::Value& v, KelmorLeaf& out);

// The fields of the variants, from the entries a tag reader collected.
// `name` is the variant's expected text ("struct variant RelayConfig::Tls").
bool read_tcp_target(json::Reader& r, const json::Body& body, std::string_view name,
                     TcpTarget& out);
bool read_kelmor_fields(json::Reader& r, const json::Body& body, KelmorLeaf& out);
bool read_tls(json::Reader& r, const json::Body& body, std::string_view name, TlsSpec& out);
bool read_reality(json::Reader& r, const json::Body& body, std::string_view name,
                  RealitySpec& out);
bool read_shadow_tls(json::Reader& r, const json::Body& body, std::string_view name,
                     ShadowTlsSpec& out);

// ---- diagnostic texts (secrets masked) ----

void append_debug(std::string& out, const KelmorLeaf& v);
void append_debug(std::string& out, const TcpTarget& v);
void append_debug(std::string& out, const TcpLeaf& v);
void append_debug(std::string& out, const TlsSpec& v);
void append_debug(std::string& out, const RealitySpec& v);
void append_debug(std::string& out, const ShadowTlsSpec& v);

template <class T>
std::string debug_string(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace zorvik

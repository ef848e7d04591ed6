// An outbound's relay chain as read from its settings text: how the line's
// server is reached. The chain has a fixed shape of at most three levels:
//
//   tcp | kelmor                                  a bare leaf
//   tls | reality  over a TcpLeaf                 (tcp | kelmor)
//   sarnix         over a SarnixInner             (tcp | kelmor | tls | reality | shadow_tls,
//                                                  the layers again over a TcpLeaf)
//   xhttp          over an XhttpInner             (tls over tcp | udp | kelmor,
//                                                  reality over a TcpLeaf)
//
// Every object of the chain carries its own "type" (a text, or the variant's
// index). The records own all their texts and nested records, so a copy is
// independent of its source.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/spec/leaf.hpp"
#include "relay/spec/xhttp_spec.hpp"
#include "zorvik/build_settings.hpp"

namespace zorvik {

// What a Sarnix session runs over.
struct SarnixInner {
  using Tcp = TcpTarget;
  using Kelmor = KelmorLeaf;
  using Tls = TlsSpec;
  using Reality = RealitySpec;
  using ShadowTls = ShadowTlsSpec;
  std::variant<Tcp, Kelmor, Tls, Reality, ShadowTls> value;

  LeafRef leaf() const noexcept;

  friend bool operator==(const SarnixInner&, const SarnixInner&) = default;
};

// The session settings of a Sarnix layer after defaults and bounds.
struct SarnixParams {
  // None: keep-alive off.
  std::optional<std::chrono::seconds> keepalive_interval;
  std::chrono::seconds write_timeout;
  std::uint32_t max_stream_window_size;
  std::uint32_t padding_min;
  std::uint32_t padding_max;
  std::size_t max_streams_per_connection;
  std::chrono::seconds max_connection_age;
};

struct SarnixSpec {
  SarnixInner inner;
  std::string psk{settings::default_psk};
  std::vector<std::string> route;
  std::optional<std::int64_t> keepalive_interval_secs;
  std::optional<std::uint64_t> connection_write_timeout_secs;
  std::optional<std::uint32_t> max_stream_window_size;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  // Never 0 when read: a pooled connection that takes no stream, or that is
  // too old from birth, would be rebuilt for every stream.
  std::optional<std::size_t> max_streams_per_connection;
  std::optional<std::uint64_t> max_connection_age_secs;

  static constexpr std::uint32_t kMinStreamWindow = 262144;
  // Durations are capped here so that "now + duration" cannot overflow a
  // clock's 64-bit nanosecond count (about 292 years).
  static constexpr std::chrono::seconds kMaxDuration{std::int64_t{100} * 365 * 24 * 3600};

  // The effective session settings: keep-alive 30 s when unset and off at 0
  // or below, write limit 10 s, window 2 MiB (below 256 KiB refused with
  // "sarnix: max_stream_window_size must be >= 262144 (256 KiB)"), padding 64
  // and 512, 128 streams and 1800 s per pooled connection.
  Result<SarnixParams> effective() const;

  friend bool operator==(const SarnixSpec&, const SarnixSpec&) = default;
};

struct RelayConfig {
  using Tcp = TcpTarget;
  using Kelmor = KelmorLeaf;
  using Tls = TlsSpec;
  using Reality = RealitySpec;
  using Sarnix = SarnixSpec;
  using Xhttp = XhttpSpec;
  std::variant<Tcp, Kelmor, Tls, Reality, Sarnix, Xhttp> value;

  // The chain's innermost dial leaf (never fails).
  LeafRef leaf() const noexcept;

  bool is_tcp() const noexcept { return value.index() == 0; }
  bool is_kelmor() const noexcept { return value.index() == 1; }
  bool is_tls() const noexcept { return value.index() == 2; }
  bool is_reality() const noexcept { return value.index() == 3; }
  bool is_sarnix() const noexcept { return value.index() == 4; }
  bool is_xhttp() const noexcept { return value.index() == 5; }

  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

bool read_json(json::Reader& r, const json::Value& v, SarnixInner& out);
bool read_json(json::Reader& r, const json::Value& v, RelayConfig& out);

// Diagnostic texts: psk, route entries and passwords are masked.
void append_debug(std::string& out, const SarnixInner& v);
void append_debug(std::string& out, const SarnixSpec& v);
void append_debug(std::string& out, const RelayConfig& v);

}  // namespace zorvik

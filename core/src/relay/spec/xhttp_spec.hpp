// The XHTTP layer of a relay chain as read from a line's settings text: its
// own keys, the TLS or REALITY layer under it, the dial leaf under that, the
// separate download side, the connection-reuse limits and extra headers.
// The readers check shape and types only; combinations, defaults of the
// transfer and the download target are worked out when the outbound is
// resolved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "relay/spec/leaf.hpp"
#include "zorvik/build_settings.hpp"

namespace zorvik {

// Reuse limits of one XHTTP connection pool; every one optional, no defaults
// filled in by the reader.
struct XmuxSpec {
  std::optional<std::uint32_t> max_concurrency;
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> c_max_reuse_times;
  std::optional<std::uint32_t> h_max_request_times;
  std::optional<std::uint32_t> h_max_reusable_secs;
  std::optional<std::int64_t> h_keep_alive_period;

  friend bool operator==(const XmuxSpec&, const XmuxSpec&) = default;
};

// One extra request header. Texts are kept as given; the outbound refuses
// CR, LF and NUL in them when it is built.
struct HeaderSpec {
  std::string name;
  std::string value;

  friend bool operator==(const HeaderSpec&, const HeaderSpec&) = default;
};

struct XhttpUdpLeaf {
  Address addr;
  std::optional<std::uint16_t> mtu;

  friend bool operator==(const XhttpUdpLeaf&, const XhttpUdpLeaf&) = default;
};

// The dial leaf under the XHTTP TLS layer: tcp, udp (HTTP/3) or kelmor.
struct XhttpLeaf {
  using Tcp = TcpTarget;
  using Udp = XhttpUdpLeaf;
  using Kelmor = KelmorLeaf;
  std::variant<Tcp, Udp, Kelmor> value;

  // tcp and udp give a Tcp leaf of their address; kelmor the Kelmor leaf.
  LeafRef leaf() const noexcept;

  friend bool operator==(const XhttpLeaf&, const XhttpLeaf&) = default;
};

struct XhttpTls {
  std::string sni;
  std::vector<std::string> alpn;
  bool use_client_cert = false;
  XhttpLeaf inner;

  friend bool operator==(const XhttpTls&, const XhttpTls&) = default;
};

// The layer directly under XHTTP: tls over an XhttpLeaf, or reality over a TcpLeaf.
struct XhttpInner {
  using Tls = XhttpTls;
  using Reality = RealitySpec;
  std::variant<Tls, Reality> value;

  LeafRef leaf() const noexcept;
  const std::vector<std::string>& alpn() const noexcept;

  friend bool operator==(const XhttpInner&, const XhttpInner&) = default;
};

// The optional separate download side.
struct XhttpDownloadSpec {
  Address addr;
  std::string host;
  std::vector<HeaderSpec> headers;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  std::optional<XmuxSpec> xmux;
  XhttpInner inner;

  friend bool operator==(const XhttpDownloadSpec&, const XhttpDownloadSpec&) = default;
};

// The separate download side as the outbound resolved it: the security layer
// (TLS or REALITY, its ALPN list never empty) over the leaf that reaches the
// download side's own address, and that side's request settings as read.
struct XhttpDownloadTarget {
  std::variant<TlsSpec, RealitySpec> security;
  std::string host;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  std::optional<XmuxSpec> xmux;

  const TcpLeaf& leaf() const noexcept {
    return std::visit([](const auto& s) -> const TcpLeaf& { return s.inner; }, security);
  }

  friend bool operator==(const XhttpDownloadTarget&, const XhttpDownloadTarget&) = default;
};

struct XhttpSpec {
  std::string path;
  std::string host;
  std::optional<std::string> mode;
  std::vector<HeaderSpec> headers;
  std::optional<std::uint32_t> padding_min;
  std::optional<std::uint32_t> padding_max;
  std::optional<std::uint32_t> sc_max_each_post_bytes;
  std::optional<std::uint32_t> sc_min_posts_interval_ms;
  std::optional<bool> no_grpc_header;
  std::string psk{settings::default_psk};
  std::optional<XmuxSpec> xmux;
  // Read from the key "download".
  std::optional<XhttpDownloadSpec> download_spec;
  // Never read: filled in when the outbound is resolved.
  std::optional<XhttpDownloadTarget> download;
  XhttpInner inner;

  friend bool operator==(const XhttpSpec&, const XhttpSpec&) = default;
};

// ---- readers ----

bool read_json(json::Reader& r, const json::Value& v, XmuxSpec& out);
bool read_json(json::Reader& r, const json::Value& v, HeaderSpec& out);
bool read_json(json::Reader& r, const json::Value& v, XhttpLeaf& out);
bool read_json(json::Reader& r, const json::Value& v, XhttpInner& out);
bool read_json(json::Reader& r, const json::Value& v, XhttpDownloadSpec& out);
// The xhttp variant's keys, from the entries the RelayConfig tag reader collected.
bool read_xhttp_fields(json::Reader& r, const json::Body& body, XhttpSpec& out);

// ---- diagnostic texts (psk and credential-like header values masked) ----

void append_debug(std::string& out, const XmuxSpec& v);
void append_debug(std::string& out, const HeaderSpec& v);
void append_debug(std::string& out, const XhttpLeaf& v);
void append_debug(std::string& out, const XhttpInner& v);
void append_debug(std::string& out, const XhttpDownloadSpec& v);
void append_debug(std::string& out, const XhttpSpec& v);

// The ALPN list, or ["h2"] when it is empty.
std::vector<std::string> default_h2_alpn(std::vector<std::string> alpn);

}  // namespace zorvik

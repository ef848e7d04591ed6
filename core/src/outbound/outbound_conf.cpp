/*
 * Turns the JSON settings of an outbound into a checked OutboundConf. from_settings_json parses
 * the text, build_kind chooses the branch for the stream's protocol and returns the resolved relay
 * with the matching kind, and check_datagram then tests the datagram settings against that result.
 * Refused combinations, texts that would break an HTTP head and sizes out of range are caught
 * here. The first failed check returns its error and no partial configuration leaves the file.
 */
#include "outbound/outbound_conf.hpp"

#include "common/crypto/siphash.hpp"
#include "outbound/xhttp_resolve.hpp"
#include "relay/spec/debug_text.hpp"

namespace zorvik {

namespace {

using Fail = OutBoundError;

// The text names both transports, though the plain shadowsocks and socks5 branches refuse only
// xhttp; anytls and the two wrapped shadowsocks forms refuse sarnix as well.
std::string not_pooled(std::string_view name) {
  return std::string(name) +
         ": sarnix/xhttp transports are not supported yet (no pooled connection support for "
         "this outbound kind)";
}

// Takes its argument by value, so callers can pass parts of a const spec and the copy is moved on.
Result<RelayConfig, OutBoundError> resolve(RelayConfig relay) { return resolve_relay(std::move(relay)); }

// Texts that go into an HTTP request head must not be able to end a header
// line or the head early.
bool head_safe(std::string_view text) {
  // The length 3 is needed because the set contains a NUL; built from the bare literal, the view
  // would end before it and NUL would pass.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Stops at the first bad header and gives its name but not its value. An empty list passes.
Result<void, OutBoundError> check_headers(std::string_view where,
                                          const std::vector<HeaderSpec>& headers) {
  for (const auto& h : headers) {
    if (!head_safe(h.name) || !head_safe(h.value)) {
      return Fail::trans_config(std::string(where) + ": header " + debug_text::quoted(h.name) +
                                " must not contain CR, LF or NUL");
    }
  }
  return {};
}

// The download side has its own host and headers, which are checked in the same way when it is
// present.
Result<void, OutBoundError> check_xhttp_texts(const XhttpSpec& x) {
  if (!head_safe(x.host) || !head_safe(x.path)) {
    return Fail::trans_config("xhttp: host and path must not contain CR, LF or NUL");
  }
  if (auto r = check_headers("xhttp", x.headers); !r) return r;
  if (x.download_spec) {
    if (!head_safe(x.download_spec->host)) {
      return Fail::trans_config("xhttp download: host must not contain CR, LF or NUL");
    }
    if (auto r = check_headers("xhttp download", x.download_spec->headers); !r) return r;
  }
  return {};
}

// The list must hold this single entry. With ["h3", "h2"] the answer is false and build_kind takes
// the ordinary relay route.
bool is_exactly_h3(const std::vector<std::string>& alpn) {
  return alpn.size() == 1 && alpn[0] == "h3";
}

// The HTTP/3 path needs a datagram leaf under its TLS layer.
Result<void, OutBoundError> check_h3_leaf(const XhttpLeaf& leaf) {
  if (std::holds_alternative<XhttpLeaf::Tcp>(leaf.value)) {
    return Fail::trans_config(
        "vless+xhttp h3: tls.inner must be a `udp` (or `kelmor`) leaf, not `tcp`");
  }
  if (const auto* udp = std::get_if<XhttpLeaf::Udp>(&leaf.value)) {
    // An unset mtu passes, 1227 is refused and 1228 is the lowest value accepted. A Kelmor leaf
    // has no such check here.
    if (udp->mtu && *udp->mtu < 1228) {
      return Fail::trans_config("vless+xhttp h3: udp leaf mtu " + std::to_string(*udp->mtu) +
                                " is outside 1228..=65535");
    }
  }
  return {};
}

// A Kelmor leaf is kept whole, while other leaves are reduced to their address. The udp mtu is
// lost in this step, which is why build_h3 stores it separately.
TcpLeaf to_tcp_leaf(const XhttpLeaf& leaf) {
  if (const auto* k = std::get_if<XhttpLeaf::Kelmor>(&leaf.value)) return TcpLeaf{*k};
  return TcpLeaf{TcpTarget{leaf.leaf().address()}};
}

// Call it only when x.inner holds Tls, as build_kind makes sure of; otherwise the first std::get
// throws. Upload and download pass the same leaf and xmux checks before h3 is filled, so an error
// never leaves it half built.
Result<OutboundKind::VlessXhttpH3, OutBoundError> build_h3(const std::string& uuid,
                                                           const XhttpSpec& x) {
  const auto& tls = std::get<XhttpInner::Tls>(x.inner.value);
  if (auto r = check_h3_leaf(tls.inner); !r) return r.error();
  if (auto r = check_xmux(x.xmux); !r) return r.error();
  if (x.download_spec) {
    const auto& down = *x.download_spec;
    if (std::holds_alternative<XhttpInner::Reality>(down.inner.value)) {
      return Fail::trans_config(
          "vless+xhttp downloadSettings: alpn [\"h3\"] is not supported with REALITY -- "
          "QUIC-TLS has no session_id field for REALITY to use");
    }
    // Reality was turned away just above, so this reads the Tls alternative; std::get would throw
    // on another one.
    const auto& down_tls = std::get<XhttpInner::Tls>(down.inner.value);
    // Both directions have to use HTTP/3: an h3 upload with a download alpn of ["h2"] ends here.
    if (!is_exactly_h3(down_tls.alpn)) {
      return Fail::trans_config(
          "vless+xhttp downloadSettings: an h3 upload's inner must be tls with alpn [\"h3\"] "
          "over udp (no cross-protocol up/down split), got " +
          debug_string(down.inner));
    }
    if (auto r = check_h3_leaf(down_tls.inner); !r) return r.error();
    if (auto r = check_xmux(down.xmux); !r) return r.error();
  }
  OutboundKind::VlessXhttpH3 h3;
  h3.uuid = uuid;
  h3.xhttp = x;
  for (const auto& h : x.headers) h3.headers.emplace_back(h.name, h.value);
  h3.sni = tls.sni;
  h3.alpn = tls.alpn;
  h3.use_client_cert = tls.use_client_cert;
  h3.leaf = to_tcp_leaf(tls.inner);
  // Set only from a udp leaf; with a Kelmor leaf h3.mtu keeps its initial value.
  if (const auto* udp = std::get_if<XhttpLeaf::Udp>(&tls.inner.value)) h3.mtu = udp->mtu;
  return h3;
}

// Method checks first (with their own error kind), then the keys.
Result<shadowsocks::ShadowsocksCodec, OutBoundError> make_codec(
    const Address& server, const std::string& method, const std::string& password,
    const std::vector<std::string>& identity_keys) {
  // Three failures share one error kind and differ in text: a name that does not parse, a method
  // that parses but is not supported, and a codec that cannot be created from the keys.
  const auto parsed = shadowsocks::parse_method(method);
  if (!parsed) return Fail::parse_method("bad shadowsocks method '" + method + "'");
  if (!shadowsocks::is_supported(*parsed)) {
    return Fail::parse_method(
        "unsupported shadowsocks method '" + std::string(shadowsocks::method_name(*parsed)) +
        "' (only aes-128-gcm, aes-256-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, "
        "2022-blake3-chacha20-poly1305 are supported)");
  }
  // A key that cannot be derived from the password is a cipher failure too.
  auto codec = shadowsocks::ShadowsocksCodec::create(server, method, password, identity_keys);
  if (!codec) return Fail::parse_method(codec.error().to_string());
  return std::move(*codec);
}

// The relay is held twice, here for the configuration itself and as a copy inside kind, so the two
// must describe the same relay.
struct Built {
  RelayConfig relay;
  OutboundKind kind;
};

// Handles the three transports alike: resolve the relay, refuse what the kind cannot use, create
// the codec, then build the kind. The codec needs the leaf address of the resolved relay, so it
// cannot come earlier.
Result<Built, OutBoundError> build_shadowsocks(const StreamLayer::Shadowsocks& ss) {
  if (const auto* chain = std::get_if<RelayConfig>(&ss.relay.value)) {
    auto relay = resolve(*chain);
    if (!relay) return relay.error();
    if (relay->is_xhttp()) return Fail::trans_config(not_pooled("shadowsocks"));
    auto codec = make_codec(relay->leaf().address(), ss.method, ss.password, ss.identity_keys);
    if (!codec) return codec.error();
    // Copies the relay into the kind before the next line moves it out; in the other order the
    // kind would get a moved-from relay.
    OutboundKind kind{OutboundKind::Shadowsocks{*relay, std::move(*codec)}};
    return Built{std::move(*relay), std::move(kind)};
  }
  if (const auto* obfs = std::get_if<ShadowsocksTransport::Obfs>(&ss.relay.value)) {
    auto relay = resolve(obfs->inner);
    if (!relay) return relay.error();
    if (relay->is_xhttp() || relay->is_sarnix()) {
      return Fail::trans_config(not_pooled("shadowsocks+obfs"));
    }
    auto codec = make_codec(relay->leaf().address(), ss.method, ss.password, ss.identity_keys);
    if (!codec) return codec.error();
    // Both texts end up in the HTTP request head, and ObfsHttpStream::wrap inserts them unchanged,
    // so a line break has to be refused here.
    if (!head_safe(obfs->host) || !head_safe(obfs->url)) {
      return Fail::trans_config("shadowsocks+obfs: host and url must not contain CR, LF or NUL");
    }
    OutboundKind kind{OutboundKind::ShadowsocksObfs{*relay, std::move(*codec), obfs->host, obfs->url}};
    return Built{std::move(*relay), std::move(kind)};
  }
  // The last alternative left; std::get would throw on a further one, so a new transport needs its
  // own branch above.
  const auto& stls = std::get<ShadowsocksTransport::ShadowTls>(ss.relay.value);
  auto relay = resolve(stls.inner);
  if (!relay) return relay.error();
  if (relay->is_xhttp() || relay->is_sarnix()) {
    return Fail::trans_config(not_pooled("shadowsocks+shadowtls"));
  }
  auto codec = make_codec(relay->leaf().address(), ss.method, ss.password, ss.identity_keys);
  if (!codec) return codec.error();
  OutboundKind kind{OutboundKind::ShadowsocksShadowTls{*relay, std::move(*codec), stls.password,
                                                       stls.sni, stls.alpn, stls.mode}};
  return Built{std::move(*relay), std::move(kind)};
}

// RFC 1929 carries each of user name and password in 1 to 255 bytes.
Result<void, OutBoundError> check_socks5_auth(const std::optional<Socks5AuthSpec>& auth) {
  if (!auth) return {};
  // size counts bytes, not characters: 255 ASCII letters pass, but 128 two-byte UTF-8 characters
  // make 256 bytes and fail. Empty strings fail too.
  const auto ok = [](const std::string& s) { return !s.empty() && s.size() <= 255; };
  if (!ok(auth->user_name)) {
    return Fail::trans_config("socks5: auth user_name must be 1 to 255 bytes");
  }
  if (!ok(auth->password)) {
    return Fail::trans_config("socks5: auth password must be 1 to 255 bytes");
  }
  return {};
}

// Tries the protocols in turn and treats what remains as Vless. Vless has no pooling refusal:
// xhttp is either built as HTTP/3 or goes through resolve like other relays.
Result<Built, OutBoundError> build_kind(const StreamLayer& stream) {
  if (const auto* ss = std::get_if<StreamLayer::Shadowsocks>(&stream.value)) {
    return build_shadowsocks(*ss);
  }
  if (const auto* any = std::get_if<StreamLayer::Anytls>(&stream.value)) {
    auto relay = resolve(any->relay);
    if (!relay) return relay.error();
    if (relay->is_xhttp() || relay->is_sarnix()) return Fail::trans_config(not_pooled("anytls"));
    OutboundKind kind{OutboundKind::AnyTls{*relay, any->password, any->client_agent}};
    return Built{std::move(*relay), std::move(kind)};
  }
  if (const auto* socks = std::get_if<StreamLayer::Socks5>(&stream.value)) {
    auto relay = resolve(socks->relay);
    if (!relay) return relay.error();
    if (relay->is_xhttp()) return Fail::trans_config(not_pooled("socks5"));
    if (auto r = check_socks5_auth(socks->auth); !r) return r.error();
    OutboundKind kind{OutboundKind::Socks5{*relay, socks->auth}};
    return Built{std::move(*relay), std::move(kind)};
  }
  const auto& vless = std::get<StreamLayer::Vless>(stream.value);
  if (const auto* x = std::get_if<XhttpSpec>(&vless.relay.value)) {
    // Runs before the mode and alpn checks, so it covers the HTTP/3 route as well as the ordinary
    // one.
    if (auto r = check_xhttp_texts(*x); !r) return r.error();
    if (x->download_spec && x->mode == "stream-one") {
      return Fail::trans_config(
          "vless+xhttp: downloadSettings cannot be used with mode \"stream-one\"");
    }
    // Only the exact h3 list is refused for Reality; with another alpn the spec goes on to resolve
    // below.
    if (const auto* reality = std::get_if<XhttpInner::Reality>(&x->inner.value);
        reality && is_exactly_h3(reality->alpn)) {
      return Fail::trans_config(
          "vless+reality+xhttp: alpn [\"h3\"] (HTTP/3/QUIC) is not supported with REALITY -- "
          "QUIC-TLS has no session_id field for REALITY to use");
    }
    // This route skips resolve: build_h3 does the checks and the relay is put together by hand
    // from its result.
    if (const auto* tls = std::get_if<XhttpInner::Tls>(&x->inner.value);
        tls && is_exactly_h3(tls->alpn)) {
      auto h3 = build_h3(vless.uuid, *x);
      if (!h3) return h3.error();
      // Copies the fields out of h3 before the next line moves h3 into the kind.
      RelayConfig relay{TlsSpec{h3->sni, h3->alpn, h3->use_client_cert, h3->leaf}};
      return Built{std::move(relay), OutboundKind{std::move(*h3)}};
    }
  }
  auto relay = resolve(vless.relay);
  if (!relay) return relay.error();
  OutboundKind kind{OutboundKind::Vless{*relay, vless.uuid}};
  return Built{std::move(*relay), std::move(kind)};
}

// Has to run while built is still whole, because the higher limit depends on both its kind and its
// relay. Without a datagram part, a udp layer at its core or an mtu there is nothing to check.
Result<void, OutBoundError> check_datagram(const std::optional<DatagramEndpoint>& datagram,
                                           const Built& built) {
  if (!datagram) return {};
  const auto* udp = std::get_if<DatagramLayer::Udp>(&datagram->layer.innermost().value);
  if (udp == nullptr || !udp->mtu) return {};
  const std::uint16_t mtu = *udp->mtu;
  // The general limit comes first, so 500 gets this message even for socks5 over tls, where the
  // stricter limit would refuse it too.
  if (mtu < 576) {
    return Fail::trans_config("datagram udp mtu " + std::to_string(mtu) +
                              " is outside 576..=65535");
  }
  const bool over_quic = std::holds_alternative<OutboundKind::Socks5>(built.kind.value) &&
                         (built.relay.is_tls() || built.relay.is_reality());
  // An mtu of 1200 is fine for plain socks5 but refused over tls or reality; 1228 passes in both
  // cases.
  if (over_quic && mtu < 1228) {
    return Fail::trans_config("socks5 over tls/reality relays UDP over QUIC: datagram udp mtu " +
                              std::to_string(mtu) + " is outside 1228..=65535");
  }
  return {};
}

}  // namespace

// Hashes the text itself followed by one closing byte. Equal texts give equal values, while a
// changed space or key order normally gives another, even if the settings mean the same.
std::uint64_t settings_identity(std::string_view text) noexcept {
  crypto::SipHasher13 h(0, 0);
  h.update(text);
  const std::uint8_t end = 0xff;
  h.update(std::span<const std::uint8_t>(&end, 1));
  return h.finish();
}

// The datagram check comes before the moves, since it reads built. rate_limit is not set here; it
// keeps its initial value until a caller assigns it.
Result<OutboundConf, OutBoundError> OutboundConf::from_settings_json(std::string_view text) {
  auto spec = read_outbound_spec(text);
  if (!spec) {
    return Fail::spec_parse("invalid outbound settings json: " + spec.error().to_string());
  }
  auto built = build_kind(spec->stream);
  if (!built) return built.error();
  if (auto r = check_datagram(spec->datagram, *built); !r) return r.error();
  OutboundConf conf;
  conf.relay = std::move(built->relay);
  conf.kind = std::move(built->kind);
  conf.datagram = std::move(spec->datagram);
  // Taken from the raw text and not from the parsed spec, so it does not depend on what the parser
  // keeps.
  conf.identity = settings_identity(text);
  return conf;
}

// Prints the kind by name only, so the password or uuid stored in it does not appear through that
// field. A rate limit of 1048576 bytes per second reads "Some(1048576 B/s)".
std::string debug_string(const OutboundConf& conf) {
  // Indexed by the variant's position, so names must match the alternatives of OutboundKind in
  // order and number; a kind added without a name here would index past the end or print a wrong
  // name.
  static constexpr std::string_view kKindNames[] = {
      "Socks5", "Shadowsocks", "ShadowsocksObfs", "ShadowsocksShadowTls",
      "AnyTls", "Vless",       "VlessXhttpH3"};
  std::string out;
  debug_text::Record(out, "OutboundConf")
      .raw("kind", kKindNames[conf.kind.value.index()])
      .raw("relay", debug_string(conf.relay))
      .raw("datagram", conf.datagram ? "Some(" + debug_string(*conf.datagram) + ")" : "None")
      .raw("rate_limit", conf.rate_limit ? "Some(" + std::to_string(conf.rate_limit->bytes_per_second) +
                                               " B/s)"
                                         : "None")
      .number("identity", conf.identity)
      .finish(/*more=*/true);
  return out;
}

}  // namespace zorvik

/*
 * Checks a relay config and works out its separate download side. resolve_relay takes the config
 * by value, edits it in place and hands it back: the main side is checked first, then
 * resolve_download applies its own checks to the download spec and fills the target. The first
 * failure ends the work, so the order of the checks decides which error a caller sees.
 */
#include "outbound/xhttp_resolve.hpp"

#include "outbound/outbound_conf.hpp"

namespace zorvik {

namespace {

using Fail = OutBoundError;

// A list such as ["h3", "h2"] does not count, as it still leaves h2 to negotiate.
bool exactly_h3(const std::vector<std::string>& alpn) {
  return alpn.size() == 1 && alpn[0] == "h3";
}

OutBoundError udp_leaf_on_h2() {
  return Fail::trans_config(
      "xhttp: a `udp` leaf is only valid under tls with alpn [\"h3\"]; use `tcp` for h2");
}

// The ALPN test comes before the leaf test, so a udp leaf under exactly ["h3"] reports the
// protocol split and not the leaf.
Result<XhttpDownloadTarget, OutBoundError> resolve_download(const XhttpDownloadSpec& down) {
  TcpLeaf leaf = download_leaf(down.inner, down.addr);
  XhttpDownloadTarget target;
  if (const auto* tls = std::get_if<XhttpInner::Tls>(&down.inner.value)) {
    if (exactly_h3(tls->alpn)) {
      return Fail::trans_config(
          "vless+xhttp downloadSettings: alpn [\"h3\"] cannot pair with an h2 upload (no "
          "cross-protocol up/down split)");
    }
    if (std::holds_alternative<XhttpLeaf::Udp>(tls->inner.value)) return udp_leaf_on_h2();
    target.security =
        TlsSpec{tls->sni, default_h2_alpn(tls->alpn), tls->use_client_cert, std::move(leaf)};
  } else {
    const auto& reality = std::get<XhttpInner::Reality>(down.inner.value);
    if (exactly_h3(reality.alpn)) {
      return Fail::trans_config(
          "vless+xhttp downloadSettings: alpn [\"h3\"] is not supported with REALITY -- QUIC-TLS "
          "has no session_id field for REALITY to use");
    }
    // Works on a copy, since the spec is const and stays as it was read.
    RealitySpec r = reality;
    r.alpn = default_h2_alpn(r.alpn);
    r.inner = std::move(leaf);
    target.security = std::move(r);
  }
  if (auto r = check_xmux(down.xmux); !r) return r.error();
  target.host = down.host;
  for (const auto& h : down.headers) target.headers.emplace_back(h.name, h.value);
  target.padding_min = down.padding_min;
  target.padding_max = down.padding_max;
  target.xmux = down.xmux;
  return target;
}

}  // namespace

Result<void, OutBoundError> check_xmux(const std::optional<XmuxSpec>& xmux) {
  if (xmux && xmux->max_concurrency && xmux->max_connections) {
    return Fail::trans_config("xmux: max_concurrency and max_connections are mutually exclusive");
  }
  return {};
}

TcpLeaf download_leaf(const XhttpInner& inner, const Address& addr) {
  const KelmorLeaf* kelmor = inner.leaf().kelmor();
  if (kelmor == nullptr) return TcpLeaf{TcpTarget{addr}};
  // Copying the whole leaf keeps the tunnel's settings; just the address it dials is replaced.
  KelmorLeaf copy = *kelmor;
  copy.addr = addr;
  return TcpLeaf{std::move(copy)};
}

Result<RelayConfig, OutBoundError> resolve_relay(RelayConfig relay) {
  auto* x = std::get_if<XhttpSpec>(&relay.value);
  if (x == nullptr) return relay;
  if (const auto* tls = std::get_if<XhttpInner::Tls>(&x->inner.value);
      tls && std::holds_alternative<XhttpLeaf::Udp>(tls->inner.value)) {
    return udp_leaf_on_h2();
  }
  if (auto r = check_xmux(x->xmux); !r) return r.error();
  // Drops any target from an earlier pass, so resolving a config again rebuilds it from
  // `download_spec` or leaves it empty.
  x->download.reset();
  if (x->download_spec) {
    auto target = resolve_download(*x->download_spec);
    if (!target) return target.error();
    x->download = std::move(*target);
  }
  return relay;
}

}  // namespace zorvik

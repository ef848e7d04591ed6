/*
 * Exercises the resolver through the JSON settings that users write. Small helpers nest JSON
 * fragments into a full config, build() parses it, and the tests look at the resulting relay or
 * error. Because the resolver's own messages are expected from build(), these tests also show that
 * refusals happen when the config is built.
 */
#include "outbound/xhttp_resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "outbound/outbound_conf.hpp"

namespace zorvik {
namespace {

const std::string kTcp = R"({"type":"tcp","addr":"1.2.3.4:443"})";
const std::string kUdp = R"({"type":"udp","addr":"1.2.3.4:443"})";
// The tunnel's server address differs from the leaf's, so the test can tell which of the two is
// replaced.
const std::string kKelmor =
    R"({"type":"kelmor","addr":"1.2.3.4:443","server":"9.9.9.9:7000","username":"u",)"
    R"("password":"p","salt":"s","mtu":1300})";

std::string tls(std::string_view leaf, std::string_view alpn = "[]") {
  return R"({"type":"tls","sni":"s","alpn":)" + std::string(alpn) + R"(,"inner":)" +
         std::string(leaf) + "}";
}
std::string reality(std::string_view alpn = "[]") {
  return R"({"type":"reality","sni":"r","public_key":"k","short_id":"ab","alpn":)" +
         std::string(alpn) + R"(,"inner":)" + kTcp + "}";
}
// Returns a key with a trailing comma, ready to be the `keys` of vless_xhttp; `extra` must
// likewise end in a comma unless it is empty. The address differs from the one in the leaves, so a
// target that dials the wrong one is noticed.
std::string download(std::string_view inner, std::string_view extra = "") {
  return R"("download":{"addr":"5.6.7.8:8443","host":"dl",)" + std::string(extra) +
         R"("inner":)" + std::string(inner) + "},";
}
// `keys` is spliced in just before "inner", so it must be empty or end in a comma.
std::string vless_xhttp(std::string_view keys, std::string_view inner) {
  return R"({"stream":{"type":"vless","uuid":"u","relay":{"type":"xhttp","path":"/p","host":"h",)" +
         std::string(keys) + R"("inner":)" + std::string(inner) + "}}}";
}

Result<OutboundConf, OutBoundError> build(const std::string& text) {
  return OutboundConf::from_settings_json(text);
}

// The result points into `conf`, which must outlive it; a relay of another kind makes std::get
// throw.
const XhttpSpec& xhttp_of(const OutboundConf& conf) {
  return std::get<XhttpSpec>(conf.relay.value);
}

constexpr std::string_view kUdpOnH2 =
    "xhttp: a `udp` leaf is only valid under tls with alpn [\"h3\"]; use `tcp` for h2";
constexpr std::string_view kXmux = "xmux: max_concurrency and max_connections are mutually exclusive";

TEST(XhttpResolve, RefusedCombinations) {
  // Ends in a comma so that it fits both as `keys` for the main side and as `extra` for the
  // download side.
  const std::string both_limits = R"("xmux":{"max_concurrency":1,"max_connections":2},)";
  struct Case {
    std::string text;
    // Empty means that the config must build.
    std::string_view error;
  };
  const std::vector<Case> cases = {
      // A udp leaf on the HTTP/2 path, whatever the ALPN list.
      {vless_xhttp("", tls(kUdp)), kUdpOnH2},
      {vless_xhttp("", tls(kUdp, R"(["h3","h2"])")), kUdpOnH2},
      {vless_xhttp("", tls(kTcp, "[\"h2\"]") ), ""},
      {vless_xhttp(both_limits, tls(kTcp)), kXmux},
      // The download side: exactly ["h3"] first, even over a udp leaf.
      {vless_xhttp(download(tls(kUdp, "[\"h3\"]")), tls(kTcp)),
       "vless+xhttp downloadSettings: alpn [\"h3\"] cannot pair with an h2 upload (no "
       "cross-protocol up/down split)"},
      {vless_xhttp(download(tls(kUdp, R"(["h3","h2"])")), tls(kTcp)), kUdpOnH2},
      {vless_xhttp(download(reality("[\"h3\"]")), tls(kTcp)),
       "vless+xhttp downloadSettings: alpn [\"h3\"] is not supported with REALITY -- QUIC-TLS "
       "has no session_id field for REALITY to use"},
      {vless_xhttp(download(tls(kTcp), both_limits), tls(kTcp)), kXmux},
      {vless_xhttp(download(reality()), reality()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto conf = build(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(conf.has_value()) << conf.error();
      continue;
    }
    ASSERT_FALSE(conf.has_value());
    EXPECT_EQ(conf.error().kind(), OutBoundError::Kind::TransConfig);
    // The text is compared in full, so changing a message in the resolver means changing it here
    // too.
    EXPECT_EQ(conf.error().text(), c.error);
  }
}

TEST(XhttpResolve, OtherRelaysPassUnchanged) {
  // A plain leaf, a TLS layer and a sarnix layer: none of them is xhttp, so the resolver returns
  // before its first check.
  for (const std::string relay : {kTcp, tls(kTcp), std::string(R"({"type":"sarnix","inner":)") + kTcp + "}"}) {
    SCOPED_TRACE(relay);
    const auto conf = build(R"({"stream":{"type":"socks5","relay":)" + relay + "}}");
    ASSERT_TRUE(conf.has_value()) << conf.error();
    // Building has already resolved this relay once, so the call also shows that a second pass
    // changes nothing.
    auto again = resolve_relay(conf->relay);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, conf->relay);
  }
}

TEST(XhttpResolve, DownloadTarget) {
  // No download side: no target, and the main layer stays as read.
  const auto plain = build(vless_xhttp("", tls(kTcp)));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(xhttp_of(*plain).download.has_value());
  // The ["h2"] default is filled in for the download side alone; the main side's list stays empty.
  EXPECT_TRUE(std::get<XhttpTls>(xhttp_of(*plain).inner.value).alpn.empty());

  // An empty ALPN list becomes ["h2"]; the leaf dials the download address;
  // headers and padding come across as read.
  const auto t = build(vless_xhttp(
      download(tls(kTcp), R"("headers":[{"name":"a","value":"1"},{"name":"a","value":"2"}],"padding_max":50,)"),
      tls(kTcp)));
  ASSERT_TRUE(t.has_value()) << t.error();
  const auto& target = *xhttp_of(*t).download;
  const auto& sec = std::get<TlsSpec>(target.security);
  EXPECT_EQ(sec.alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(sec.sni, "s");
  EXPECT_EQ(target.leaf(), (TcpLeaf{TcpTarget{*Address::from_str("5.6.7.8:8443")}}));
  EXPECT_EQ(target.host, "dl");
  // Repeated names stay as two entries in their order; a map would have merged them.
  EXPECT_EQ(target.headers,
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"a", "2"}}));
  // Just the upper limit was given, and the missing lower one stays unset instead of turning into
  // 0.
  EXPECT_FALSE(target.padding_min.has_value());
  EXPECT_EQ(target.padding_max, 50u);

  // A non-empty list is kept; a REALITY side keeps its key and short id.
  const auto r = build(vless_xhttp(download(reality(R"(["h2","http/1.1"])")), tls(kTcp)));
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto& rs = std::get<RealitySpec>(xhttp_of(*r).download->security);
  EXPECT_EQ(rs.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(rs.public_key, "k");
  EXPECT_EQ(rs.short_id, "ab");

  // A Kelmor leaf dials the download address through a tunnel set up like
  // the side's own leaf.
  const auto k = build(vless_xhttp(download(tls(kKelmor)), tls(kTcp)));
  ASSERT_TRUE(k.has_value()) << k.error();
  // `addr` is the new target, while the server, MTU and password are those of the leaf that was
  // copied.
  const auto& kl = std::get<KelmorLeaf>(xhttp_of(*k).download->leaf().value);
  EXPECT_EQ(kl.addr, *Address::from_str("5.6.7.8:8443"));
  EXPECT_EQ(kl.server, *Address::from_str("9.9.9.9:7000"));
  EXPECT_EQ(kl.mtu, 1300);
  EXPECT_EQ(kl.password, "p");
}

}  // namespace
}  // namespace zorvik

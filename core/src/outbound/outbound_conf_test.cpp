/*
 * Feeds outbound settings texts to OutboundConf::from_settings_json and checks what comes back:
 * the kind built, the fields carried over, or the whole error text down to its column. Small
 * builders splice relay fragments into complete JSON texts, and run() walks tables of them, where
 * an empty expected error means the text builds. Later tests look at single fields, at the
 * identity hash and, with random secrets, at what the diagnostics print. Expected columns count
 * characters, so a changed fragment shifts the numbers.
 */
#include "outbound/outbound_conf.hpp"

#include <gtest/gtest.h>

#include "common/crypto/siphash.hpp"

#include <random>
#include <string>
#include <string_view>

namespace zorvik {
namespace {

// The relay fragments nest: kTls and kSarnix wrap this leaf, and kXhttp wraps kTls. This one is 35
// characters long, and the columns expected below rest on that length.
const std::string kTcp = R"({"type":"tcp","addr":"1.2.3.4:443"})";
const std::string kTls = R"({"type":"tls","sni":"s","inner":)" + kTcp + "}";
const std::string kSarnix = R"({"type":"sarnix","inner":)" + kTcp + "}";
const std::string kXhttp = R"({"type":"xhttp","path":"/","host":"h","inner":)" + kTls + "}";
const std::string kSsKey16 = "AAECAwQFBgcICQoLDA0ODw==";  // 16 bytes, base64

// Splices the values in as they are, without JSON escaping, so an argument that needs a quote or a
// control character must bring its own escape. The relay is a whole JSON value.
std::string ss(std::string_view method, std::string_view relay, std::string_view password = "pw") {
  return R"({"stream":{"type":"shadowsocks","method":")" + std::string(method) + R"(","password":")" +
         std::string(password) + R"(","relay":)" + std::string(relay) + "}}";
}
// keys is either empty or a run of members ending in a comma, since "relay" follows it directly.
// With socks5, no keys and kTcp the text is 72 characters long.
std::string with_stream(std::string_view type, std::string_view keys, std::string_view relay) {
  return R"({"stream":{"type":")" + std::string(type) + "\"," + std::string(keys) + R"("relay":)" +
         std::string(relay) + "}}";
}

// Each prefix marks the stage that refused a text: reading it, checking its combinations and
// bounds, or setting up the cipher. A table entry thus also pins down which stage fails.
constexpr std::string_view kParsePrefix = "parse outbound setting err:invalid outbound settings json: ";
constexpr std::string_view kTransPrefix = "parse config from outbound config err:";
constexpr std::string_view kMethodPrefix = "parse cipher kind err:";

struct Case {
  std::string text;
  std::string error;  // empty: builds; else the whole display text
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto conf = OutboundConf::from_settings_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(conf.has_value()) << conf.error();
    } else {
      // Fatal, since error() needs a failed result; it leaves run(), so the cases after this one
      // are not tried.
      ASSERT_FALSE(conf.has_value());
      EXPECT_EQ(conf.error().to_string(), c.error);
    }
  }
}

std::string parse_err(std::string_view message) { return std::string(kParsePrefix) + std::string(message); }
std::string trans(std::string_view message) { return std::string(kTransPrefix) + std::string(message); }

TEST(OutboundSettings, ReaderShapesAndMessages) {
  // Where a fault is reported depends on when it is found. A bad type tag is reported where it
  // ends, column 26 for trojan, but a doubled password only at the end of the text, column 102.
  // For trailing characters, the socks5 text takes 72 columns and the space one more, so the
  // second opening brace is column 74. substr(10) cuts off the leading {"stream": so that the
  // datagram key can come first.
  run({
      {with_stream("socks5", "", kTcp), ""},
      {with_stream("socks5", R"("auth":null,)", kTcp) + " \n", ""},
      {with_stream("anytls", R"("password":"p",)", kTls), ""},
      {with_stream("vless", R"("uuid":"u","x":{"y":[1]},)", kXhttp), ""},
      {ss("aes-128-gcm", kTcp), ""},
      {ss("aes-128-gcm", R"({"host":"h","url":"/u","inner":)" + kTcp + "}"), ""},
      {ss("aes-128-gcm", R"({"password":"p","sni":"s","inner":)" + kTcp + "}"), ""},
      {R"({"datagram":null,"stream":)" + with_stream("socks5", "", kTcp).substr(10), ""},
      {"{}", parse_err("missing field `stream` at line 1 column 2")},
      {R"({"datagram":null})", parse_err("missing field `stream` at line 1 column 17")},
      {with_stream("socks5", "", kTcp) + " {}", parse_err("trailing characters at line 1 column 74")},
      {R"({"stream":{"type":"anytls","password":"a","password":"b","relay":)" + kTcp + "}}",
       parse_err("duplicate field `password` at line 1 column 102")},
      {R"({"stream":{"type":"trojan"}})",
       parse_err("unknown variant `trojan`, expected one of `shadowsocks`, `anytls`, `socks5`, `vless` "
                 "at line 1 column 26")},
      {R"({"stream":{"type":1}})", parse_err("invalid type: integer `1`, expected variant identifier at line 1 column 19")},
      {R"({"stream":{"Type":"socks5"}})", parse_err("missing field `type` at line 1 column 27")},
      {R"({"stream":"socks5"})",
       parse_err(R"(invalid type: string "socks5", expected internally tagged enum StreamLayer at line 1 column 18)")},
      {R"({"stream":["socks5"]})",
       parse_err("invalid length 0, expected struct variant StreamLayer::Socks5 with 2 elements at line 1 column 21")},
      {R"({"stream":["vless","u"]})",
       parse_err("invalid length 1, expected struct variant StreamLayer::Vless with 2 elements at line 1 column 24")},
      {with_stream("anytls", R"("password":"p","client_agent":null,)", kTcp),
       parse_err("invalid type: null, expected a string at line 1 column 107")},
      {R"({"stream":{"type":"shadowsocks","method":"m","password":"p","identity_keys":null,"relay":)" + kTcp + "}}",
       parse_err("invalid type: null, expected a sequence at line 1 column 126")},
      // A relay that fits none of the three shadowsocks forms.
      {ss("aes-128-gcm", R"({"type":"tcp"})"),
       parse_err("data did not match any variant of untagged enum ShadowsocksTransport at line 1 column 95")},
      {ss("aes-128-gcm", R"({"host":"h","url":"u"})"),
       parse_err("data did not match any variant of untagged enum ShadowsocksTransport at line 1 column 103")},
  });
}

// The datagram part is optional, and its type may be a name or an index from 0 to 2. Extra
// members, such as addr on an inner udp layer, do not stop the build.
TEST(OutboundSettings, DatagramHalf) {
  const std::string stream = R"("stream":{"type":"socks5","relay":)" + kTcp + "}";
  // One brace, 70 characters of stream and 12 for the key put the first character of the datagram
  // value at column 84. A missing addr is thus reported at 97, the closing brace of the
  // 14-character object {"type":"udp"}, while faults of the layer are reported at the end of the
  // whole text, such as 114 for type 3.
  const auto text = [&](std::string_view datagram) {
    return "{" + stream + R"(,"datagram":)" + std::string(datagram) + "}";
  };
  ASSERT_TRUE(OutboundConf::from_settings_json(text("null")).has_value()) << text("null");
  run({
      {text(R"({"addr":"1.2.3.4:53","type":"udp"})"), ""},
      {text(R"({"type":0,"addr":"1.2.3.4:53","mtu":null})"), ""},
      {text(R"({"addr":"1.2.3.4:53","type":"socks5","inner":{"type":"udp","addr":"x"}})"), ""},
      {text(R"({"addr":"1.2.3.4:53","type":"shadowsocks","method":"m","password":"p","inner":["udp"]})"), ""},
      {text(R"({"type":"udp"})"), parse_err("missing field `addr` at line 1 column 97")},
      {text(R"({"addr":"example.com","type":"udp"})"), parse_err("address parse from example.com at line 1 column 104")},
      {text(R"({"addr":"1.2.3.4:53"})"), parse_err("missing field `type` at line 1 column 105")},
      {text(R"({"addr":"1.2.3.4:53","type":3})"),
       parse_err("invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 114")},
      {text(R"({"addr":"1.2.3.4:53","type":"tcp"})"),
       parse_err("unknown variant `tcp`, expected one of `udp`, `socks5`, `shadowsocks` at line 1 column 118")},
      {text(R"({"addr":"1.2.3.4:53","type":"udp","mtu":70000})"),
       parse_err("invalid value: integer `70000`, expected u16 at line 1 column 130")},
      {text(R"({"addr":"1.2.3.4:53","type":"udp","mtu":"1400"})"),
       parse_err(R"(invalid type: string "1400", expected u16 at line 1 column 131)")},
      {text(R"({"addr":"1.2.3.4:53","type":"socks5"})"), parse_err("missing field `inner` at line 1 column 121")},
      {text(R"(["1.2.3.4:53","udp"])"), parse_err("invalid type: sequence, expected struct DatagramEndpoint at line 1 column 83")},
  });
  const auto conf = OutboundConf::from_settings_json(
      text(R"({"addr":"1.2.3.4:53","type":"socks5","inner":{"type":"udp","mtu":1400}})"));
  ASSERT_TRUE(conf.has_value());
  ASSERT_TRUE(conf->datagram.has_value());
  EXPECT_EQ(conf->datagram->addr, *Address::from_str("1.2.3.4:53"));
  // innermost() leads through the socks5 layer to the udp layer under it, where the mtu is kept.
  // get_if gives null for another kind of layer, hence the check before udp is read.
  const auto* udp = std::get_if<DatagramLayer::Udp>(&conf->datagram->layer.innermost().value);
  ASSERT_NE(udp, nullptr);
  EXPECT_EQ(udp->mtu, 1400);
}

TEST(OutboundConf, MethodsAndKinds) {
  const std::string unsupported =
      "' (only aes-128-gcm, aes-256-gcm, 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm, "
      "2022-blake3-chacha20-poly1305 are supported)";
  run({
      {ss("aes-256-gcm", kSarnix), ""},
      {ss("2022-blake3-aes-128-gcm", kTcp, kSsKey16), ""},
      {ss("aes-192-gcm", kTcp), std::string(kMethodPrefix) + "bad shadowsocks method 'aes-192-gcm'"},
      {ss("AES-128-GCM", kTcp), std::string(kMethodPrefix) + "bad shadowsocks method 'AES-128-GCM'"},
      // A key that cannot be derived is a cipher failure as well, on every
      // transport, and names no secret.
      {ss("2022-blake3-aes-128-gcm", kTcp, "not base64!"),
       std::string(kMethodPrefix) + "2022-blake3-aes-128-gcm: the key is not valid base64"},
      {ss("2022-blake3-aes-256-gcm", R"({"host":"h","url":"/u","inner":)" + kTcp + "}", kSsKey16),
       std::string(kMethodPrefix) +
           "2022-blake3-aes-256-gcm: the key must be 32 bytes, found 16 bytes"},
      {ss("2022-blake3-aes-128-gcm", R"({"password":"p","sni":"s","inner":)" + kTcp + "}",
          "%%:" + kSsKey16),
       std::string(kMethodPrefix) + "2022-blake3-aes-128-gcm: identity key 1 is not valid base64"},
      {ss("chacha20-ietf-poly1305", kTcp),
       std::string(kMethodPrefix) + "unsupported shadowsocks method 'chacha20-ietf-poly1305" + unsupported},
      {ss("plain", kTcp), std::string(kMethodPrefix) + "unsupported shadowsocks method 'none" + unsupported},
      {ss("aes-128-gcm", kXhttp),
       trans("shadowsocks: sarnix/xhttp transports are not supported yet (no pooled connection "
             "support for this outbound kind)")},
      {ss("aes-128-gcm", R"({"host":"h","url":"/","inner":)" + kSarnix + "}"),
       trans("shadowsocks+obfs: sarnix/xhttp transports are not supported yet (no pooled "
             "connection support for this outbound kind)")},
      {ss("aes-128-gcm", R"({"password":"p","sni":"s","inner":)" + kXhttp + "}"),
       trans("shadowsocks+shadowtls: sarnix/xhttp transports are not supported yet (no pooled "
             "connection support for this outbound kind)")},
      {with_stream("anytls", R"("password":"p",)", kSarnix),
       trans("anytls: sarnix/xhttp transports are not supported yet (no pooled connection support "
             "for this outbound kind)")},
      {with_stream("socks5", "", kSarnix), ""},
      {with_stream("socks5", "", kXhttp),
       trans("socks5: sarnix/xhttp transports are not supported yet (no pooled connection support "
             "for this outbound kind)")},
      {with_stream("vless", R"("uuid":"u",)", kSarnix), ""},
  });

  const auto plain = OutboundConf::from_settings_json(ss("aes-128-gcm", kTls));
  ASSERT_TRUE(plain.has_value());
  const auto& k = std::get<OutboundKind::Shadowsocks>(plain->kind.value);
  EXPECT_EQ(k.codec.server, *Address::from_str("1.2.3.4:443"));
  EXPECT_TRUE(plain->relay.is_tls());
  EXPECT_FALSE(plain->rate_limit.has_value());

  const auto obfs = OutboundConf::from_settings_json(
      ss("aes-128-gcm", R"({"host":"cdn.example","url":"/up","inner":)" + kTcp + "}"));
  ASSERT_TRUE(obfs.has_value());
  const auto& o = std::get<OutboundKind::ShadowsocksObfs>(obfs->kind.value);
  EXPECT_EQ(o.host, "cdn.example");
  EXPECT_EQ(o.url, "/up");
  EXPECT_TRUE(obfs->relay.is_tcp());

  // A tcp chain that also carries obfuscation keys is a plain chain.
  const auto chain = OutboundConf::from_settings_json(
      ss("aes-128-gcm", R"({"type":"tcp","addr":"1.2.3.4:1","host":"h","url":"/","inner":{}})"));
  ASSERT_TRUE(chain.has_value());
  EXPECT_TRUE(std::holds_alternative<OutboundKind::Shadowsocks>(chain->kind.value));

  // client_agent is left out here and gets a default. Leaving it out differs from giving null,
  // which the reader refuses as a wrong type.
  const auto any = OutboundConf::from_settings_json(with_stream("anytls", R"("password":"p",)", kTcp));
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(std::get<OutboundKind::AnyTls>(any->kind.value).client_agent, "mihomo/1.10.0");
}

TEST(OutboundConf, DatagramMtuBounds) {
  // Drops the closing brace of the stream text and appends the datagram member; the three braces
  // at the end close the udp layer, the datagram and the whole text.
  const auto text = [](std::string_view type, std::string_view keys, std::string_view relay, int mtu) {
    const std::string stream = with_stream(type, keys, relay);
    return stream.substr(0, stream.size() - 1) + R"(,"datagram":{"addr":"1.2.3.4:53","type":"socks5",)"
           R"("inner":{"type":"udp","mtu":)" + std::to_string(mtu) + "}}}";
  };
  const auto outside = [](int mtu, bool quic) {
    return quic ? trans("socks5 over tls/reality relays UDP over QUIC: datagram udp mtu " +
                        std::to_string(mtu) + " is outside 1228..=65535")
                : trans("datagram udp mtu " + std::to_string(mtu) + " is outside 576..=65535");
  };
  // The general range is checked before the narrower one: over tls, 575 gets the 576 message
  // although it is also below 1228. The higher bound belongs to socks5 over tls: 1227 fails there,
  // while 1000 passes for socks5 over plain tcp and for vless and anytls over tls.
  run({
      {text("socks5", "", kTcp, 575), outside(575, false)},
      {text("socks5", "", kTcp, 576), ""},
      {text("socks5", "", kTcp, 1000), ""},
      {text("socks5", "", kTls, 1227), outside(1227, true)},
      {text("socks5", "", kTls, 1228), ""},
      {text("socks5", "", kTls, 575), outside(575, false)},
      {text("vless", R"("uuid":"u",)", kTls, 1000), ""},
      {text("anytls", R"("password":"p",)", kTls, 1000), ""},
  });
}

TEST(OutboundConf, UnsafeValuesRefused) {
  const auto auth = [](std::string_view user, std::string_view pass) {
    return with_stream("socks5",
                       R"("auth":{"user_name":")" + std::string(user) + R"(","password":")" +
                           std::string(pass) + "\"},",
                       kTcp);
  };
  // One byte past the limit. SOCKS5 password authentication sends each length in a single byte, so
  // 255 is the longest name or password it can carry.
  const std::string long_text(256, 'x');
  // The name and value go into the JSON text unescaped, so "a\\r\\nb" in C++ becomes the JSON
  // escapes \r\n, and only the reader turns them into control characters.
  const auto xhttp_header = [](std::string_view name, std::string_view value) {
    return with_stream("vless", R"("uuid":"u",)",
                       R"({"type":"xhttp","path":"/","host":"h","headers":[{"name":")" +
                           std::string(name) + R"(","value":")" + std::string(value) +
                           R"("}],"inner":)" + kTls + "}");
  };
  // A CR or LF in a host, url or header would end its line in a textual HTTP request head and let
  // the rest pass as further lines, as in the X-Evil case. The refusal prints a header name in
  // escaped form: the expected X-\nA holds a backslash and an n, so the message itself stays on
  // one line.
  run({
      {auth("u", "p"), ""},
      {auth(std::string(255, 'u'), std::string(255, 'p')), ""},
      {auth("", "p"), trans("socks5: auth user_name must be 1 to 255 bytes")},
      {auth(long_text, "p"), trans("socks5: auth user_name must be 1 to 255 bytes")},
      {auth("u", ""), trans("socks5: auth password must be 1 to 255 bytes")},
      {auth("u", long_text), trans("socks5: auth password must be 1 to 255 bytes")},
      {ss("aes-128-gcm", R"({"host":"h\r\nX-Evil: 1","url":"/","inner":)" + kTcp + "}"),
       trans("shadowsocks+obfs: host and url must not contain CR, LF or NUL")},
      {ss("aes-128-gcm", R"({"host":"h","url":"/\n","inner":)" + kTcp + "}"),
       trans("shadowsocks+obfs: host and url must not contain CR, LF or NUL")},
      {ss("aes-128-gcm", R"({"host":"h","url":"/\u0000","inner":)" + kTcp + "}"),
       trans("shadowsocks+obfs: host and url must not contain CR, LF or NUL")},
      {xhttp_header("X-A", "ok"), ""},
      {xhttp_header("X-A", "a\\r\\nb"), trans(R"(xhttp: header "X-A" must not contain CR, LF or NUL)")},
      {xhttp_header("X-\\nA", "v"), trans(R"(xhttp: header "X-\nA" must not contain CR, LF or NUL)")},
  });
}

TEST(OutboundConf, VlessXhttpPaths) {
  const auto vless = [](std::string_view relay) {
    return with_stream("vless", R"("uuid":"u",)", relay);
  };
  const auto xhttp = [](std::string_view extra, std::string_view inner) {
    return R"({"type":"xhttp","path":"/","host":"h",)" + std::string(extra) + R"("inner":)" +
           std::string(inner) + "}";
  };
  // The chain that takes the HTTP/3 path: tls whose alpn is exactly h3 over a udp leaf. The leaf's
  // mtu comes back in the built kind.
  const std::string udp_tls_h3 =
      R"({"type":"tls","sni":"s","alpn":["h3"],"inner":{"type":"udp","addr":"1.2.3.4:443","mtu":1300}})";
  const std::string reality_h3 =
      R"({"type":"reality","sni":"s","public_key":"k","short_id":"a","alpn":["h3"],"inner":)" + kTcp + "}";
  const std::string download =
      R"("download":{"addr":"5.6.7.8:443","host":"d","inner":)" + udp_tls_h3 + "},";
  // With alpn h3 the tls layer needs a udp leaf, and its mtu may not be below 1228, so 1227 just
  // fails. The download block is refused with mode stream-one and builds in the last entry, where
  // no mode is set. The xmux entry fails because both of its limits are given.
  run({
      {vless(xhttp(R"("mode":"stream-one",)" + download, kTls)),
       trans("vless+xhttp: downloadSettings cannot be used with mode \"stream-one\"")},
      {vless(xhttp("", reality_h3)),
       trans("vless+reality+xhttp: alpn [\"h3\"] (HTTP/3/QUIC) is not supported with REALITY -- "
             "QUIC-TLS has no session_id field for REALITY to use")},
      {vless(xhttp("", R"({"type":"tls","sni":"s","alpn":["h3"],"inner":)" + kTcp + "}")),
       trans("vless+xhttp h3: tls.inner must be a `udp` (or `kelmor`) leaf, not `tcp`")},
      {vless(xhttp("", R"({"type":"tls","sni":"s","alpn":["h3"],"inner":{"type":"udp","addr":"1.2.3.4:1","mtu":1227}})")),
       trans("vless+xhttp h3: udp leaf mtu 1227 is outside 1228..=65535")},
      {vless(xhttp(R"("xmux":{"max_concurrency":1,"max_connections":2},)", udp_tls_h3)),
       trans("xmux: max_concurrency and max_connections are mutually exclusive")},
      {vless(xhttp(download, udp_tls_h3)), ""},
  });

  const auto h3 = OutboundConf::from_settings_json(vless(xhttp("", udp_tls_h3)));
  ASSERT_TRUE(h3.has_value()) << h3.error();
  const auto& k = std::get<OutboundKind::VlessXhttpH3>(h3->kind.value);
  EXPECT_EQ(k.mtu, 1300);
  EXPECT_EQ(k.leaf, (TcpLeaf{TcpTarget{*Address::from_str("1.2.3.4:443")}}));
  ASSERT_TRUE(h3->relay.is_tls());
  EXPECT_EQ(std::get<TlsSpec>(h3->relay.value).alpn, std::vector<std::string>{"h3"});

  // Only exactly ["h3"] takes the HTTP/3 path; the HTTP/2 path needs a tcp leaf.
  const auto h2 = OutboundConf::from_settings_json(
      vless(xhttp("", R"({"type":"tls","sni":"s","alpn":["h3","h2"],"inner":)" + kTcp + "}")));
  ASSERT_TRUE(h2.has_value()) << h2.error();
  EXPECT_TRUE(std::holds_alternative<OutboundKind::Vless>(h2->kind.value));
  const auto udp_h2 = OutboundConf::from_settings_json(vless(xhttp(
      "", R"({"type":"tls","sni":"s","alpn":["h3","h2"],"inner":{"type":"udp","addr":"1.2.3.4:1"}})")));
  ASSERT_FALSE(udp_h2.has_value());
  EXPECT_EQ(udp_h2.error().text(),
            "xhttp: a `udp` leaf is only valid under tls with alpn [\"h3\"]; use `tcp` for h2");
}

// The reader accepts a trailing space, but the hash covers the raw bytes. Two texts with the same
// meaning can therefore have different identities and would not share what is keyed by them.
TEST(OutboundConf, IdentityIsAHashOfTheExactText) {
  const std::string a = with_stream("socks5", "", kTcp);
  const auto first = OutboundConf::from_settings_json(a);
  const auto again = OutboundConf::from_settings_json(a);
  const auto spaced = OutboundConf::from_settings_json(a + " ");
  ASSERT_TRUE(first && again && spaced);
  EXPECT_EQ(first->identity, again->identity);
  EXPECT_NE(first->identity, spaced->identity);
  EXPECT_EQ(first->identity, settings_identity(a));
  // SipHash-1-3, zero key, over the empty text and the byte 0xFF.
  const std::uint8_t ff = 0xff;
  EXPECT_EQ(settings_identity(""), crypto::siphash13(0, 0, std::span(&ff, 1)));
}

TEST(OutboundConf, SecretsNeverInDiagnostics) {
  // A fixed seed makes each run try the same values, so a failure can be repeated.
  std::mt19937_64 rng(11);
  // A capital Z and 24 random small letters: long enough not to turn up in a message by chance,
  // and free of characters JSON would need escaped, so a leak would show the value unchanged.
  const auto secret = [&] {
    std::string s = "Z";
    for (int i = 0; i < 24; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    const std::string psk = secret(), route = secret(), pw = secret(), uuid = secret(),
                      salt = secret(), user_pw = secret(), ik = secret();
    const std::string kelmor = R"({"type":"kelmor","addr":"1.2.3.4:1","server":"g:2","username":"u",)"
                               R"("password":")" + pw + R"(","salt":")" + salt + R"("})";
    const std::string sarnix = R"({"type":"sarnix","psk":")" + psk + R"(","route":[")" + route +
                               R"("],"inner":)" + kelmor + "}";
    // The first four texts carry the secrets in different protocols and in the datagram half; the
    // fifth is refused because socks5 does not take an xhttp relay. The last slot is filled below,
    // once the number is drawn.
    std::string texts[] = {
        with_stream("vless", R"("uuid":")" + uuid + "\",", sarnix),
        with_stream("socks5", R"("auth":{"user_name":"u","password":")" + user_pw + "\"},", sarnix),
        with_stream("anytls", R"("password":")" + user_pw + "\",", kelmor),
        R"({"stream":{"type":"shadowsocks","method":"aes-128-gcm","password":")" + user_pw +
            R"(","identity_keys":[")" + ik + R"("],"relay":)" + sarnix +
            R"(},"datagram":{"addr":"1.2.3.4:1","type":"shadowsocks","method":"aes-128-gcm",)"
            R"("password":")" + user_pw + R"(","inner":{"type":"udp"}}})",
        // Failures after reading, and a secret of the wrong type.
        with_stream("socks5", R"("auth":{"user_name":"u","password":")" + user_pw + "\"},", kXhttp),
        std::string(),
    };
    // The shift keeps the value within 63 bits, so it fits a signed 64-bit integer.
    const std::string number = std::to_string(rng() >> 1);
    // An unquoted number where a string is due. Type errors can quote the value they met, as with
    // the integer 1 in the reader test, so this checks that a password is left out.
    texts[5] = with_stream("anytls", R"("password":)" + number + ",", kTcp);
    for (const auto& text : texts) {
      std::vector<std::string> shown;
      const auto spec = read_outbound_spec(text);
      if (spec) {
        shown.push_back(debug_string(*spec));
      } else {
        shown.push_back(spec.error().to_string());
      }
      const auto conf = OutboundConf::from_settings_json(text);
      // A failure has two printed forms, and both are searched.
      shown.push_back(conf ? debug_string(*conf) : conf.error().to_string() + conf.error().debug_string());
      for (const auto& s : shown) {
        for (const auto& value : {psk, route, pw, uuid, salt, user_pw, ik, number}) {
          EXPECT_EQ(s.find(value), std::string::npos) << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zorvik

/*
 * Feeds relay chains as JSON text through the reader and checks the outcome: the parsed values,
 * the exact wording of a refusal, or the text that debug_string gives. Each chain goes through
 * read_relay, which wraps it in a record so that it is read as a nested value. The tests then take
 * the layer they need out of the variant, or call leaf(), effective() or debug_string on the
 * result. Refusals are compared as whole messages, so a change of wording in the reader shows up
 * here.
 */
#include "relay/spec/relay_config.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "zorvik/build_settings.hpp"

namespace zorvik {
namespace {

// Relay chains are read as the value of a key of an enclosing record, as in
// a settings text.
struct Holder {
  RelayConfig relay;
};

// Read from collected entries, as relay chains always are inside a stream
// layer, so that their tags may also be given by index.
bool read_json(json::Reader& r, const json::Value& v, Holder& out) {
  // The collected entries let the tag stand anywhere in the record, even after the variant's own
  // fields, since the variant must be known before those fields can be read.
  return r.buffered(v, [&] {
    return r.record(v, "struct Holder", [&](json::Fields& f) { f.required("relay", out.relay); });
  });
}

Result<RelayConfig, json::Error> read_relay(std::string_view relay_json) {
  auto h = json::read_text<Holder>("{\"relay\":" + std::string(relay_json) + "}");
  if (!h) return h.error();
  return std::move(h->relay);
}

// One input with its expected outcome. The first test stores a whole chain in relay; the settings
// tests store only a run of keys there, which their own read lambda completes. The views point at
// string literals, so the text outlives the table.
struct Case {
  std::string_view relay;
  std::string_view error;  // empty: reads
};

constexpr std::string_view kTcp = R"({"type":"tcp","addr":"1.2.3.4:443"})";

TEST(RelayConfigReader, KindsAndRefusals) {
  // A numeric tag counts from 0 within its own enum: 2 is tls at the top and 6 is out of range
  // there, while under sarnix already 5 is refused. Unknown keys such as x are skipped whatever
  // they hold. In the array form the tag is not counted, and a length error gives the position of
  // the first required element that is absent: ["tls","a"] supplies one element, two optional ones
  // may be left out, and inner is missing at position 3, hence "invalid length 3".
  const Case cases[] = {
      {kTcp, ""},
      {R"({"addr":"h.example:1","type":0})", ""},
      {R"(["tcp","1.2.3.4:443"])", ""},
      {R"({"type":"kelmor","addr":"1.2.3.4:1","server":"gw:2","username":"u","password":"p"})", ""},
      {R"({"type":2,"sni":"a","inner":{"type":"tcp","addr":"1.2.3.4:443"},"x":[null,{}]})", ""},
      {R"({"type":"reality","sni":"a","public_key":"k","short_id":"ab","client_version":null,)"
       R"("inner":{"type":1,"addr":"1.2.3.4:1","server":"g:2","username":"u","password":"p"}})", ""},
      {R"({"type":"sarnix","inner":{"type":"shadow_tls","password":"p","sni":"s",)"
       R"("inner":{"type":"tcp","addr":"1.2.3.4:1"}}})", ""},
      {R"({"type":"xhttp","path":"/p","host":"h","inner":{"type":"tls","sni":"s",)"
       R"("inner":{"type":"udp","addr":"1.2.3.4:443","mtu":65535}}})", ""},
      // Tag failures.
      {R"({"addr":"1.2.3.4:1"})", "missing field `type`"},
      {R"({"type":"tcp","type":"tcp","addr":"1.2.3.4:1"})", "duplicate field `type`"},
      {R"({"type":"TLS"})",
       "unknown variant `TLS`, expected one of `tcp`, `kelmor`, `tls`, `reality`, `sarnix`, `xhttp`"},
      {R"({"type":6})", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type":1.0})", "invalid type: floating point `1.0`, expected variant identifier"},
      {R"("tcp")", R"(invalid type: string "tcp", expected internally tagged enum RelayConfig)"},
      // Variant fields.
      {R"({"type":"tcp","addr":"example.com"})", "address parse from example.com"},
      {R"({"type":"tcp","addr":"1.2.3.4:1","addr":"1.2.3.4:2"})", "duplicate field `addr`"},
      {R"({"type":"tls","sni":"a","alpn":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"reality","public_key":"k","short_id":"s"})", "missing field `sni`"},
      {R"({"type":"reality","sni":"a","public_key":"k","inner":{"type":"tcp","addr":"1.2.3.4:1"}})",
       "missing field `short_id`"},
      {R"({"type":"tls","sni":"a","use_client_cert":"true","inner":{"type":"tcp","addr":"1.2.3.4:1"}})",
       R"(invalid type: string "true", expected a boolean)"},
      {R"({"type":"tls","sni":"a","inner":{"type":"tls","sni":"b"}})",
       "unknown variant `tls`, expected `tcp` or `kelmor`"},
      {R"({"type":"sarnix","inner":{"type":"xhttp"}})",
       "unknown variant `xhttp`, expected one of `tcp`, `kelmor`, `tls`, `reality`, `shadow_tls`"},
      {R"({"type":"sarnix","inner":{"type":5}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      // Positional forms.
      {R"(["tcp"])", "invalid length 0, expected struct variant RelayConfig::Tcp with 1 element"},
      {R"(["tcp","1.2.3.4:1",2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["tls","a"])", "invalid length 3, expected struct variant RelayConfig::Tls with 4 elements"},
      {R"(["kelmor","1.2.3.4:1"])", "invalid length 1, expected struct KelmorLeaf with 7 elements"},
      // Kelmor leaf values.
      {R"({"type":"kelmor","addr":"1.2.3.4:1","server":"g:2","username":"u","password":"p","encrypt":"AES"})",
       "unknown variant `AES`, expected one of `none`, `xor`, `aes`"},
      {R"({"type":"kelmor","addr":"1.2.3.4:1","server":"g:2","username":"u","password":"p","mtu":70000})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"type":"kelmor","username":"u","password":"p"})", "missing field `addr`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relay));
    const auto result = read_relay(c.relay);
    if (c.error.empty()) {
      // EXPECT lets the remaining cases run. The streamed error() is evaluated only when the check
      // fails, so it is not asked of a successful result.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Has to be ASSERT because the next line reads error(), which only a failed result holds. It
      // also leaves the test at once, so later cases do not run after such a failure.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST(RelayConfigReader, DefaultsAndValues) {
  // The tag comes last and inner first, which can be read only because the entries are collected
  // before the variant is chosen.
  const auto tls = read_relay(R"({"inner":{"type":"tcp","addr":"1.2.3.4:443"},"sni":"a.example","type":"tls"})");
  ASSERT_TRUE(tls.has_value()) << tls.error();
  // Refers into the variant held by tls, so that result has to stay alive while t is used.
  const auto& t = std::get<RelayConfig::Tls>(tls->value);
  EXPECT_EQ(t.sni, "a.example");
  EXPECT_TRUE(t.alpn.empty());
  EXPECT_FALSE(t.use_client_cert);

  const auto kelmor = read_relay(
      R"({"type":"kelmor","addr":"1.2.3.4:1","server":"gw.example:2","username":"u","password":"p"})");
  ASSERT_TRUE(kelmor.has_value());
  const auto& k = std::get<KelmorLeaf>(kelmor->value);
  EXPECT_EQ(k.salt, "");
  // The local variable kelmor does not hide the namespace of the same name, because a name in
  // front of :: is looked up among namespaces and types only.
  EXPECT_EQ(k.encrypt, kelmor::Method::Xor);
  EXPECT_EQ(k.mtu, 1400);
  // The text "gw.example:2" is split at the colon into a domain name and port 2; it is not
  // resolved to an IP address.
  EXPECT_EQ(k.server, Address::domain("gw.example", 2));

  const auto sarnix = read_relay(R"({"type":"sarnix","inner":{"type":"tcp","addr":"1.2.3.4:1"}})");
  ASSERT_TRUE(sarnix.has_value());
  const auto& s = std::get<SarnixSpec>(sarnix->value);
  EXPECT_EQ(s.psk, settings::default_psk);
  EXPECT_TRUE(s.route.empty());
  // Tests presence, not value: each optional converts to true when it holds something, so even a
  // stored 0 would fail this check. The reader leaves these unset and effective() supplies the
  // numbers.
  EXPECT_FALSE(s.keepalive_interval_secs || s.max_streams_per_connection || s.padding_min);

  // The member download_spec is filled from the key "download". A key spelled "download_spec" is
  // therefore unknown, is skipped, and leaves the member unset.
  const auto xhttp = read_relay(R"({"type":"xhttp","path":"/p","host":"h","download_spec":{},)"
                                R"("inner":{"type":"tls","sni":"s","inner":{"type":"tcp","addr":"1.2.3.4:1"}}})");
  ASSERT_TRUE(xhttp.has_value()) << xhttp.error();
  const auto& x = std::get<XhttpSpec>(xhttp->value);
  EXPECT_EQ(x.psk, settings::default_psk);
  EXPECT_FALSE(x.download_spec.has_value());
  EXPECT_TRUE(x.headers.empty());
  EXPECT_FALSE(x.mode.has_value());
}

// A chain ends in one of two kinds of leaf, a plain address or a kelmor leaf. The cases put both
// under the different layers, and a udp leaf under xhttp has to come out as a plain address too.
TEST(RelayConfigReader, LeafWalksToTheInnermostDial) {
  const Address tcp = *Address::from_str("1.2.3.4:443");
  const std::string kelmor_leaf =
      R"({"type":"kelmor","addr":"5.6.7.8:9","server":"gw:2","username":"u","password":"p"})";
  // Owns its text, unlike Case, because several chains are joined at run time; a string_view of
  // such a temporary would dangle once the table is built.
  const struct {
    std::string relay;
    bool is_kelmor;
  } cases[] = {
      {std::string(kTcp), false},
      {kelmor_leaf, true},
      {R"({"type":"tls","sni":"a","inner":)" + std::string(kTcp) + "}", false},
      {R"({"type":"reality","sni":"a","public_key":"k","short_id":"s","inner":)" + kelmor_leaf + "}", true},
      {R"({"type":"sarnix","inner":{"type":"shadow_tls","password":"p","sni":"s","inner":)" +
           std::string(kTcp) + "}}",
       false},
      {R"({"type":"sarnix","inner":)" + kelmor_leaf + "}", true},
      {R"({"type":"xhttp","path":"/","host":"h","inner":{"type":"tls","sni":"s",)"
       R"("inner":{"type":"udp","addr":"1.2.3.4:443"}}})",
       false},
      {R"({"type":"xhttp","path":"/","host":"h","inner":{"type":"reality","sni":"s","public_key":"k",)"
       R"("short_id":"s","inner":)" + kelmor_leaf + "}}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    const auto relay = read_relay(c.relay);
    ASSERT_TRUE(relay.has_value()) << relay.error();
    // The leaf refers to data inside the parsed chain, so relay must outlive it.
    const LeafRef leaf = relay->leaf();
    if (c.is_kelmor) {
      ASSERT_NE(leaf.kelmor(), nullptr);
      EXPECT_EQ(leaf.address(), *Address::from_str("5.6.7.8:9"));
    } else {
      // Stops before the next line would dereference a null pointer, which tcp() gives when the
      // leaf is of the other kind.
      ASSERT_NE(leaf.tcp(), nullptr);
      EXPECT_EQ(*leaf.tcp(), tcp);
    }
  }
}

TEST(SarnixSettings, NumericKeysAndEffectiveValues) {
  // The keys are appended after the inner record, so a fragment has to begin with a comma to keep
  // the JSON well formed.
  const auto read = [](std::string_view keys) {
    return read_relay(R"({"type":"sarnix","inner":{"type":"tcp","addr":"1.2.3.4:1"})" +
                      std::string(keys) + "}");
  };
  // An integer outside the range is an invalid value, while a fraction is an invalid type.
  // 4294967296 is 2^32, one more than a u32 can hold. The refusal of route names only the kind of
  // value and not its text, unlike the "tcp" case of the first test; route entries count as
  // secrets in the debug test below, so an echo here would expose them.
  const Case refusals[] = {
      {R"(,"max_streams_per_connection":0)", "invalid value: integer `0`, expected a usize greater than 0"},
      {R"(,"max_connection_age_secs":0)", "invalid value: integer `0`, expected a u64 greater than 0"},
      {R"(,"connection_write_timeout_secs":-1)", "invalid value: integer `-1`, expected u64"},
      {R"(,"connection_write_timeout_secs":1.5)", "invalid type: floating point `1.5`, expected u64"},
      {R"(,"max_stream_window_size":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"(,"psk":null)", "invalid type: null, expected a string"},
      {R"(,"route":"not-a-list")", "invalid type: a string, expected a sequence"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(std::string(c.relay));
    const auto r = read(c.relay);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }

  const auto defaults = read("");
  ASSERT_TRUE(defaults.has_value());
  // effective() turns the optional keys into the numbers in use and can fail, so its result is
  // checked before it is dereferenced.
  const auto p = std::get<SarnixSpec>(defaults->value).effective();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->keepalive_interval, std::chrono::seconds(30));
  EXPECT_EQ(p->write_timeout, std::chrono::seconds(10));
  EXPECT_EQ(p->max_stream_window_size, 2097152u);
  EXPECT_EQ(p->padding_min, 64u);
  EXPECT_EQ(p->padding_max, 512u);
  EXPECT_EQ(p->max_streams_per_connection, 128u);
  EXPECT_EQ(p->max_connection_age, std::chrono::seconds(1800));

  // A negative keepalive is accepted and means no keepalive at all. 18446744073709551615 is 2^64 -
  // 1, the largest u64: the reader takes it and effective() caps it. The given padding_min of 600
  // is passed on beside the default maximum of 512; the two are not adjusted to each other.
  const auto custom = read(R"(,"keepalive_interval_secs":-5,"padding_min":600,)"
                           R"("connection_write_timeout_secs":18446744073709551615,)"
                           R"("max_connection_age_secs":18446744073709551615)");
  ASSERT_TRUE(custom.has_value()) << custom.error();
  const auto q = std::get<SarnixSpec>(custom->value).effective();
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->keepalive_interval.has_value());
  EXPECT_EQ(q->padding_min, 600u);
  EXPECT_EQ(q->padding_max, 512u);
  // Huge durations are capped so that a deadline computed from them stays
  // representable.
  EXPECT_EQ(q->write_timeout, SarnixSpec::kMaxDuration);
  const auto deadline = std::chrono::steady_clock::now() + q->max_connection_age;
  EXPECT_GT(deadline, std::chrono::steady_clock::now());

  // One byte under the smallest window. Reading succeeds because the value is a valid u32; the
  // lower bound is applied only by effective().
  const auto small = read(R"(,"max_stream_window_size":262143)");
  ASSERT_TRUE(small.has_value());
  const auto e = std::get<SarnixSpec>(small->value).effective();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "sarnix: max_stream_window_size must be >= 262144 (256 KiB)");
  EXPECT_EQ(e.error().kind(), ErrorKind::other);
  // The bound itself is allowed: 262144 passes where 262143 was refused.
  const auto ok = read(R"(,"max_stream_window_size":262144)");
  EXPECT_TRUE(std::get<SarnixSpec>(ok->value).effective().has_value());
}

TEST(XhttpSettings, RecordsAndRefusals) {
  // A key with its value and no trailing comma, so that it can close a record. It is used for the
  // main side and again inside the download record.
  const std::string inner = R"("inner":{"type":"tls","sni":"s","inner":{"type":"tcp","addr":"1.2.3.4:1"}})";
  // The keys go between the type and the inner record, so here a fragment has to end with a comma,
  // the reverse of the sarnix lambda.
  const auto read = [&](std::string_view keys) {
    return read_relay(R"({"type":"xhttp",)" + std::string(keys) + inner + "}");
  };
  // Signedness differs between the limits: -5 is fine for h_keep_alive_period, an i64, but refused
  // for h_max_request_times, a u32. The array [16,4] may stop early because the xmux limits are
  // all optional, whereas a header needs both name and value. The wrong type of "download_spec":1
  // does no harm, as that key is unknown.
  const Case cases[] = {
      {R"("path":"/","host":"h","xmux":{"max_concurrency":null},)", ""},
      {R"("path":"/","host":"h","xmux":[16,4],"headers":[["X-A","1"]],)", ""},
      {R"("path":"/","host":"h","xmux":{"h_keep_alive_period":-5},"download_spec":1,)", ""},
      {R"("path":"/",)", "missing field `host`"},
      {R"("host":"h",)", "missing field `path`"},
      {R"("path":"/","host":"h","headers":null,)", "invalid type: null, expected a sequence"},
      {R"("path":"/","host":"h","headers":{"name":"a","value":"b"},)", "invalid type: map, expected a sequence"},
      {R"("path":"/","host":"h","headers":[{"name":"a"}],)", "missing field `value`"},
      {R"("path":"/","host":"h","padding_min":100.5,)", "invalid type: floating point `100.5`, expected u32"},
      {R"("path":"/","host":"h","padding_min":4294967296,)", "invalid value: integer `4294967296`, expected u32"},
      {R"("path":"/","host":"h","xmux":{"h_max_request_times":-5},)", "invalid value: integer `-5`, expected u32"},
      {R"("path":"/","host":"h","psk":null,)", "invalid type: null, expected a string"},
      {R"("path":"/","host":"h","download":{"host":"d"},)", "missing field `addr`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.relay));
    const auto r = read(c.relay);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The two headers show the array form and the record form side by side, the record with its keys
  // in reverse order.
  const auto full = read(R"("path":"/p","host":"h","mode":"","psk":"","xmux":[16,4],)"
                         R"("headers":[["X-A","1"],{"value":"2","name":"X-A"}],)"
                         R"("download":{"addr":"[::1]:8443","host":"d",)" + inner + "},");
  ASSERT_TRUE(full.has_value()) << full.error();
  const auto& x = std::get<XhttpSpec>(full->value);
  EXPECT_EQ(x.mode, "");
  EXPECT_EQ(x.psk, "");
  // Array elements fill the limits in the order the reader lists them, so 16 is max_concurrency, 4
  // is max_connections and the rest stay unset.
  EXPECT_EQ(x.xmux->max_concurrency, 16u);
  EXPECT_EQ(x.xmux->max_connections, 4u);
  EXPECT_FALSE(x.xmux->h_keep_alive_period.has_value());
  // Headers are a list, not a map: the repeated name X-A is kept twice and in the given order.
  ASSERT_EQ(x.headers.size(), 2u);
  EXPECT_EQ(x.headers[1], (HeaderSpec{"X-A", "2"}));
  ASSERT_TRUE(x.download_spec.has_value());
  // The bracketed IPv6 text is recognised as a socket address rather than taken for a domain name.
  EXPECT_TRUE(x.download_spec->addr.is_socket());

  // udp is a valid leaf under tls only. The reality layer holds a TcpLeaf, whose tags are tcp and
  // kelmor.
  const auto reality_udp = read_relay(
      R"({"type":"xhttp","path":"/","host":"h","inner":{"type":"reality","sni":"s","public_key":"k",)"
      R"("short_id":"s","inner":{"type":"udp","addr":"1.2.3.4:1"}}})");
  ASSERT_FALSE(reality_udp.has_value());
  EXPECT_EQ(reality_udp.error().message(), "unknown variant `udp`, expected `tcp` or `kelmor`");
}

TEST(RelayConfigDebug, SecretsNeverPrinted) {
  // The fixed seed gives the same strings on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // One capital S and 20 lowercase letters: long enough not to turn up in the printed text by
  // chance, and free of characters that JSON or the debug text would escape, which could hide a
  // leak from a plain search.
  const auto secret = [&] {
    std::string s = "S";
    for (int i = 0; i < 20; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    const std::string psk = secret(), route1 = secret(), route2 = secret(), pw = secret(),
                      salt = secret(), stls = secret(), sid = secret(), auth = secret();
    // Serves as the innermost leaf of all three chains, so the password and the salt are looked
    // for under each outer layer.
    const std::string kelmor = R"({"type":"kelmor","addr":"1.2.3.4:1","server":"g:2","username":"u",)"
                               R"("password":")" + pw + R"(","salt":")" + salt + R"("})";
    // No chain carries all eight secrets. The short id is only in the second, and the third reuses
    // route1 as a Cookie value.
    const std::string texts[] = {
        R"({"type":"sarnix","psk":")" + psk + R"(","route":[")" + route1 + R"(",")" + route2 +
            R"("],"inner":{"type":"shadow_tls","password":")" + stls + R"(","sni":"s","inner":)" +
            kelmor + "}}",
        R"({"type":"sarnix","psk":")" + psk + R"(","inner":{"type":"reality","sni":"s","public_key":"k",)"
        R"("short_id":")" + sid + R"(","inner":)" + kelmor + "}}",
        R"({"type":"xhttp","path":"/","host":"h","psk":")" + psk +
            R"(","headers":[{"name":"Authorization","value":")" + auth +
            R"("},{"name":"Cookie","value":")" + route1 + R"("}],"inner":{"type":"tls","sni":"s","inner":)" +
            kelmor + "}}",
    };
    for (const auto& text : texts) {
      const auto relay = read_relay(text);
      ASSERT_TRUE(relay.has_value()) << relay.error();
      const std::string shown = debug_string(*relay);
      // Searching for a secret the chain does not carry simply finds nothing, so one list serves
      // all the texts.
      for (const auto& s : {psk, route1, route2, pw, salt, stls, sid, auth}) {
        EXPECT_EQ(shown.find(s), std::string::npos) << shown;
      }
      // The marker has to be there as well; otherwise a text that dropped its fields altogether
      // would pass.
      EXPECT_NE(shown.find("<redacted>"), std::string::npos);
    }
  }
  // Pins the exact layout: text is quoted and its inner quote escaped, while the address is
  // printed bare.
  const auto tls = read_relay(R"({"type":"tls","sni":"a\"b","alpn":["h2"],"inner":)" + std::string(kTcp) + "}");
  EXPECT_EQ(debug_string(*tls),
            R"(Tls { sni: "a\"b", alpn: ["h2"], use_client_cert: false, inner: Tcp { addr: 1.2.3.4:443 } })");
}

}  // namespace
}  // namespace zorvik

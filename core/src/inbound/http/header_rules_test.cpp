// The header rules as tables: targets from authorities and Host headers,
// keep-alive verdicts, hop-by-hop stripping and the Connection header set
// for the next hop.
#include "inbound/http/header_rules.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

namespace zorvik::http {
namespace {

// Gives a missing address a text of its own, so the tables can state success and failure in one
// column.
std::string show(const std::optional<Address>& a) { return a ? a->to_string() : "none"; }

// Covers the port default and the host forms together. "ftp" fails only without a port, as 21
// written out needs no default, and 99999 falls back to the 80 of "http".
TEST(HeaderRules, AuthorityAddr) {
  struct Case {
    std::optional<std::string_view> scheme;
    std::string authority, want;
  };
  const Case cases[] = {
      {std::nullopt, "example.test:8443", "example.test:8443"},
      {std::nullopt, "example.test", "example.test:80"},
      {"http", "example.test", "example.test:80"},
      {"https", "example.test", "example.test:443"},
      {"ftp", "example.test", "none"},
      {"ftp", "example.test:21", "example.test:21"},
      {"http", "example.test:99999", "example.test:80"},  // no usable port
      {std::nullopt, "[::1]:8080", "[::1]:8080"},
      {std::nullopt, "[v1.abc]", "none"},  // bracketed, not IPv6
      {std::nullopt, "127.0.0.1:81", "127.0.0.1:81"},
      {std::nullopt, "MiXeD.Test", "MiXeD.Test:80"},
      {std::nullopt, std::string(256, 'a'), "none"},  // longer than any name
  };
  for (const auto& c : cases) {
    auto auth = boost::urls::parse_authority(c.authority);
    // A row that Boost.URL itself rejects would never reach authority_addr, so it stops the test
    // here before the result is dereferenced.
    ASSERT_TRUE(auth) << c.authority;
    EXPECT_EQ(show(authority_addr(c.scheme, *auth)), c.want)
        << (c.scheme ? *c.scheme : "-") << " " << c.authority;
  }
}

// The second row shows that only the first Host counts. The \x80 row is turned away by the byte
// check before any URL parsing.
TEST(HeaderRules, TargetFromHostHeader) {
  struct Case {
    std::vector<std::string> hosts;
    std::string target, want, absolute;
  };
  const Case cases[] = {
      {{"example.test"}, "/a?b=1", "example.test:80", "http://example.test/a?b=1"},
      {{"example.test:8080", "other.test"}, "/", "example.test:8080", "http://example.test:8080/"},
      {{"bad\x80host"}, "/", "none", ""},
      {{}, "/", "none", ""},
  };
  for (const auto& c : cases) {
    bhttp::fields f;
    for (const auto& h : c.hosts) f.insert(bhttp::field::host, h);
    std::string absolute;
    auto a = get_addr_from_header(c.target, f, absolute);
    EXPECT_EQ(show(a), c.want) << c.target;
    // The rebuilt target has a meaning only when an address came back, so failing rows leave
    // `absolute` unchecked.
    if (a) {
      EXPECT_EQ(absolute, c.absolute);
    }
  }
}

TEST(HeaderRules, KeepAliveVerdicts) {
  struct Case {
    std::vector<std::string_view> values;
    KeepAlive want;
  };
  // One value and two values differ: in "keep-alive, close" the close is just a list piece and is
  // ignored, while a separate "close" value after "keep-alive" overrides it. "close\x01" is
  // unusable and so gives no verdict.
  const Case cases[] = {
      {{"KEEP-ALIVE"}, KeepAlive::keep_alive},
      {{"CLOSE"}, KeepAlive::close},
      {{"close, keep-alive"}, KeepAlive::keep_alive},
      {{"keep-alive, close"}, KeepAlive::keep_alive},
      {{"upgrade, close"}, KeepAlive::none},
      {{"keep-alive", "close"}, KeepAlive::close},
      {{"close", "keep-alive"}, KeepAlive::keep_alive},
      {{"close\x01"}, KeepAlive::none},
      {{}, KeepAlive::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_keep_alive_val(c.values), c.want) << (c.values.empty() ? "" : c.values[0]);
  }

  struct Check {
    unsigned version;
    std::vector<std::pair<std::string, std::string>> headers;
    bool flag, want;
  };
  // The two rows with only Proxy-Connection differ in the flag alone: when it is false the header
  // is ignored and 1.0 falls back to closing. In the fifth row Connection outranks
  // Proxy-Connection.
  const Check checks[] = {
      {10, {}, true, false},
      {11, {}, true, true},
      {10, {{"Proxy-Connection", "keep-alive"}}, true, true},
      {10, {{"Proxy-Connection", "keep-alive"}}, false, false},
      {10, {{"Proxy-Connection", "keep-alive"}, {"Connection", "close"}}, true, false},
      {11, {{"Connection", "close"}}, true, false},
  };
  for (const auto& c : checks) {
    bhttp::fields f;
    for (const auto& [n, v] : c.headers) f.insert(n, v);
    EXPECT_EQ(check_keep_alive(c.version, f, c.flag), c.want) << c.version << " " << c.flag;
  }
}

TEST(HeaderRules, HopByHopHeadersAreStripped) {
  bhttp::fields f;
  // X-Custom is in no fixed list, so it can disappear only by being named here.
  f.insert("Connection", "X-Custom, keep-alive");
  f.insert("X-Custom", "1");
  f.insert("Keep-Alive", "timeout=5");
  f.insert("Proxy-Connection", "keep-alive");
  f.insert("Proxy-Authorization", "Basic eA==");
  f.insert("Upgrade", "websocket");
  f.insert("TE", "trailers");
  f.insert("Transfer-Encoding", "chunked");
  f.insert("Content-Length", "5");
  f.insert("X-Stays", "yes");
  clear_hop_headers(f);
  std::vector<std::string> left;
  for (const auto& h : f) left.push_back(std::string(h.name_string()));
  // The exact list also proves that ordinary headers survive, in the order they were inserted.
  EXPECT_EQ(left, (std::vector<std::string>{"Content-Length", "X-Stays"}));

  // "close" as a whole value names no header to remove.
  bhttp::fields g;
  g.insert("Connection", "close");
  g.insert("close", "kept");
  clear_hop_headers(g);
  EXPECT_EQ(g["close"], "kept");
  // The empty piece is kept in the list; clear_hop_headers is what filters it out before erasing.
  // "CLOSE" adds nothing, so the whole-value match ignores case.
  EXPECT_EQ(get_extra_headers({"a, ,b", "CLOSE"}), (std::vector<std::string>{"a", "", "b"}));
}

TEST(HeaderRules, ConnectionHeaderForTheNextHop) {
  struct Case {
    unsigned version;
    bool keep;
    std::string want;  // the Connection header afterwards; "-" when absent
  };
  const Case cases[] = {
      {10, true, "keep-alive"},
      {10, false, "-"},
      {11, true, "Upgrade"},  // left untouched
      {11, false, "close"},
  };
  for (const auto& c : cases) {
    bhttp::fields f;
    // Starting the 1.1 rows with a Connection header tells "left alone" from "never set", and
    // shows that "close" replaces the old value.
    if (c.version == 11) f.insert("Connection", "Upgrade");
    set_conn_keep_alive(c.version, f, c.keep);
    const auto it = f.find("Connection");
    EXPECT_EQ(it == f.end() ? "-" : std::string(it->value()), c.want) << c.version << c.keep;
  }
  const auto bad = make_bad_request();
  const auto err = make_internal_server_error();
  EXPECT_EQ(bad.result_int(), 400);
  EXPECT_EQ(err.result_int(), 500);
  // Equal begin and end mean that no field is present, so whoever sends these responses has to add
  // any header they need.
  EXPECT_EQ(bad.begin(), bad.end());
  EXPECT_EQ(err.begin(), err.end());
}

TEST(HeaderRules, TitleCaseNames) {
  // "x-b3-traceid" shows that a digit passes unchanged and starts no new word, "a--b" that a
  // doubled hyphen still raises the next letter, and "etag" that no special spelling is applied.
  // Capitals already there are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"}, {"etag", "Etag"},   {"x-b3-traceid", "X-B3-Traceid"},
      {"-x", "-X"},                     {"a--b", "A--B"},   {"Already-Up", "Already-Up"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(title_case(in), out) << in;
}

}  // namespace
}  // namespace zorvik::http

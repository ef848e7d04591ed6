/*
 * Checks with GoogleTest the request building that the XHTTP transport relies on: headers,
 * signature, session ids, URIs and Referer. Each test builds its own configuration through one
 * shared helper and reads header values back through another, so the tests keep no common state
 * and may run in any order. Fixed output is compared as whole text, while random output is checked
 * by shape, by range over many draws, or, for the signature, by sealing the same salt again.
 */
#include "relay/xhttp/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "common/auth/seal.hpp"
#include "common/crypto/base64.hpp"

namespace zorvik::xhttp {
namespace {

// The path has no trailing slash, so URIs built from it also exercise path normalization. The
// headers keep the order given, duplicates included.
XhttpConf conf_with(std::vector<std::pair<std::string, std::string>> headers = {}) {
  XhttpConf c;
  c.host = "example.com";
  c.path = "/up";
  c.psk = "pskpsk12";
  c.headers = std::move(headers);
  return c;
}

// Returns the values in list order. The comparison is exact, so the name must be given in lower
// case. Comparing the result with a one-element vector proves both the value and that no second
// copy of the header exists.
std::vector<std::string> values(const HeaderMap& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : h.list()) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

const std::string kChromeUa =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/128.0.0.0 Safari/537.36";

// Each row gives a configured user agent and what must come out of it. The names match in any
// letter case ("FireFox", "edge"), while text that is no profile name goes out as it stands and
// brings no browser headers with it.
TEST(XhttpRequest, BrowserProfiles) {
  struct Case {
    std::optional<std::string> custom_ua;
    std::optional<std::string> ua;  // nullopt: no user-agent at all
    bool fetch_metadata;
    std::optional<std::string> sec_ch_ua;
    std::optional<std::string> accept_language;
  };
  const std::string chrome_ch =
      R"("Not_A Brand";v="8", "Chromium";v="128", "Google Chrome";v="128")";
  const Case cases[] = {
      {std::nullopt, kChromeUa, true, chrome_ch, "en-US,en;q=0.9"},
      {"Chrome", kChromeUa, true, chrome_ch, "en-US,en;q=0.9"},
      {"edge", kChromeUa + " Edg/128.0.0.0", true,
       R"("Not_A Brand";v="8", "Chromium";v="128", "Microsoft Edge";v="128")", "en-US,en;q=0.9"},
      {"FireFox",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:130.0) Gecko/20100101 Firefox/130.0", true,
       std::nullopt, "en-US,en;q=0.5"},
      {"safari",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.5 Safari/605.1.15",
       true, std::nullopt, "en-US,en;q=0.9"},
      {"curl", "curl/8.7.1", false, std::nullopt, std::nullopt},
      {"golang", std::nullopt, false, std::nullopt, std::nullopt},
      // A trailing blank is no profile name: the value stays, nothing added.
      {"firefox ", "firefox ", false, std::nullopt, std::nullopt},
      {"", "", false, std::nullopt, std::nullopt},
      // A byte above 0x7E falls back to the chrome profile.
      {"caf\xc3\xa9", kChromeUa, true, chrome_ch, "en-US,en;q=0.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.custom_ua.value_or("<none>"));
    std::vector<std::pair<std::string, std::string>> custom;
    // The mixed-case name checks that custom names are lowered, because the lookups below use
    // "user-agent".
    if (c.custom_ua) custom.emplace_back("User-Agent", *c.custom_ua);
    const HeaderMap h = apply_all_headers(conf_with(custom), "https://r", false);
    if (c.ua) {
      // Comparing the full list shows that the profile's text replaced the configured name instead
      // of being added beside it.
      EXPECT_EQ(values(h, "user-agent"), std::vector<std::string>{*c.ua});
    } else {
      EXPECT_FALSE(h.contains("user-agent"));
    }
    // The fetch metadata goes with a browser profile only: the curl, golang and unrecognized rows
    // must have neither of these two headers.
    EXPECT_EQ(h.contains("sec-fetch-mode"), c.fetch_metadata);
    EXPECT_EQ(h.contains("accept"), c.fetch_metadata);
    EXPECT_EQ(h.first("sec-ch-ua") ? std::optional<std::string>(*h.first("sec-ch-ua")) : std::nullopt,
              c.sec_ch_ua);
    EXPECT_EQ(h.first("accept-language") ? std::optional<std::string>(*h.first("accept-language"))
                                         : std::nullopt,
              c.accept_language);
    // Referer and signature on every request.
    EXPECT_EQ(values(h, "referer"), std::vector<std::string>{"https://r"});
    EXPECT_TRUE(h.contains("x-zv-sig"));
  }
}

// Sets custom headers against everything the client adds itself. For accept and content-type the
// custom value stays; sec-fetch-mode, dnt, the Referer and the signature are overwritten; a bad
// name or a control byte drops just that header.
TEST(XhttpRequest, CustomHeadersAgainstTheProfile) {
  const HeaderMap h = apply_all_headers(
      conf_with({{"Accept", "text/plain"},
                 {"sec-fetch-mode", "navigate"},
                 {"x-dup", "1"},
                 {"x-dup", "2"},
                 {"bad name", "v"},
                 {"x-ctl", "a\x01z"},
                 {"x-tab", "a\tz"},
                 {"referer", "mine"},
                 {"x-zv-sig", "forged"},
                 {"content-type", "text/x"},
                 {"dnt", "0"}}),
      "https://example.com/up/?x_padding=XX", true);
  EXPECT_EQ(values(h, "accept"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(values(h, "sec-fetch-mode"), std::vector<std::string>{"cors"});
  EXPECT_EQ(values(h, "sec-fetch-dest"), std::vector<std::string>{"empty"});
  EXPECT_EQ(values(h, "sec-fetch-site"), std::vector<std::string>{"same-origin"});
  EXPECT_EQ(values(h, "priority"), std::vector<std::string>{"u=1, i"});
  EXPECT_EQ(values(h, "cache-control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(values(h, "pragma"), std::vector<std::string>{"no-cache"});
  // Custom headers are appended, not set, so a repeated name keeps both values in order.
  EXPECT_EQ(values(h, "x-dup"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(h.contains("bad name"));
  EXPECT_FALSE(h.contains("x-ctl"));
  EXPECT_EQ(values(h, "x-tab"), std::vector<std::string>{"a\tz"});
  EXPECT_EQ(values(h, "referer"), std::vector<std::string>{"https://example.com/up/?x_padding=XX"});
  // Exactly one value may remain, so the configured "forged" was replaced and not merely followed
  // by the real signature.
  EXPECT_EQ(values(h, "x-zv-sig").size(), 1u);
  EXPECT_NE(*h.first("x-zv-sig"), "forged");
  // A custom content type survives even on a streaming POST; the profile's dnt wins.
  EXPECT_EQ(values(h, "content-type"), std::vector<std::string>{"text/x"});
  EXPECT_EQ(values(h, "dnt"), std::vector<std::string>{"1"});
}

// The content type needs both the streaming flag and a configuration that does not turn it off;
// either one missing leaves the header out.
TEST(XhttpRequest, GrpcContentType) {
  XhttpConf c = conf_with();
  EXPECT_EQ(*apply_all_headers(c, "r", true).first("content-type"), "application/grpc");
  EXPECT_FALSE(apply_all_headers(c, "r", false).contains("content-type"));
  c.no_grpc_header = true;
  EXPECT_FALSE(apply_all_headers(c, "r", true).contains("content-type"));
  // A referer with a control byte is left off; an empty one is sent empty.
  EXPECT_FALSE(apply_all_headers(c, "a\nb", false).contains("referer"));
  EXPECT_EQ(*apply_all_headers(c, "", false).first("referer"), "");
}

TEST(XhttpRequest, SignatureVerifies) {
  const std::string sig = make_signature("pskpsk12");
  // 59 raw bytes make 20 base64 groups, that is 80 characters. The last group holds only two
  // bytes, since 59 = 19 * 3 + 2, hence the single '=' at the end.
  ASSERT_EQ(sig.size(), 80u);
  EXPECT_EQ(sig.back(), '=');
  const auto raw = crypto::base64_decode(sig);
  ASSERT_TRUE(raw && raw->size() == 59);
  std::array<std::uint8_t, auth::salt_len> salt{};
  std::copy_n(raw->begin(), auth::salt_len, salt.begin());
  const auto now = std::chrono::system_clock::now();
  bool matched = false;
  // The proof depends on the clock, and the signature was made shortly before now was read. Trying
  // now and the two seconds before it keeps the test from failing when a second boundary falls in
  // between.
  for (auto t : {now, now - std::chrono::seconds(1), now - std::chrono::seconds(2)}) {
    const auth::Proof p = auth::seal_at(crypto::as_bytes(std::string_view("pskpsk12")), salt, 0, t);
    matched = matched || std::equal(p.begin(), p.end(), raw->begin() + auth::salt_len);
  }
  EXPECT_TRUE(matched);
  EXPECT_NE(make_signature("pskpsk12"), sig);  // fresh salt every time
}

TEST(XhttpRequest, SessionIdShape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = generate_session_id();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version digit, and
    // index 19 opens the fourth and holds the variant, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(XhttpRequest, UrisAndReferer) {
  XhttpConf c = conf_with();
  // With neither a leading nor a trailing slash, "up" must still become "/up/".
  c.path = "up";
  auto one = build_uri(c, std::nullopt);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->text, "https://example.com/up/");
  EXPECT_EQ(one->authority, "example.com");
  EXPECT_EQ(one->path, "/up/");
  auto get = build_uri(c, "sid");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->path, "/up/sid");
  auto post = build_packet_uri(c, "s", 7);
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->text, "https://example.com/up/s/7");
  EXPECT_EQ(post->path, "/up/s/7");

  // The space makes the URI unparsable, and the error must quote the complete text that was tried,
  // not only the host.
  c.host = "exa mple.com";
  auto bad = build_uri(c, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("invalid xhttp uri: ")) << bad.error().to_string();
  EXPECT_NE(bad.error().to_string().find("(raw=\"https://exa mple.com/up/\")"), std::string::npos)
      << bad.error().to_string();

  c.host = "example.com";
  // Equal bounds leave one possible length, so the whole Referer can be compared.
  c.padding_min = c.padding_max = 5;
  EXPECT_EQ(build_referer(c), "https://example.com/up/?x_padding=XXXXX");
  c.padding_min = 1;
  c.padding_max = 3;
  std::set<std::size_t> lengths;
  for (int i = 0; i < 300; ++i) {
    const std::string r = build_referer(c);
    lengths.insert(r.size() - std::string("https://example.com/up/?x_padding=").size());
  }
  // Set equality checks both sides: no length falls outside 1..=3, and both ends are reached. With
  // three equally likely lengths, 300 draws practically cannot miss one.
  EXPECT_EQ(lengths, (std::set<std::size_t>{1, 2, 3}));
}

}  // namespace
}  // namespace zorvik::xhttp

/*
 * Pins down how a relay's XHTTP settings become the configuration its requests are built from.
 * Tables of inputs and wanted results cover the path, the mode codes and the padding range. The
 * last test builds both directions from one spec and compares them, to show which settings the
 * download target replaces and which stay shared.
 */
#include "relay/xhttp/conf.hpp"

#include <gtest/gtest.h>

namespace zorvik::xhttp {
namespace {

XhttpSpec spec_with(std::optional<std::uint32_t> min, std::optional<std::uint32_t> max) {
  XhttpSpec s;
  s.path = "/p";
  s.host = "h";
  s.padding_min = min;
  s.padding_max = max;
  return s;
}

TEST(XhttpConf, NormalizedPath) {
  // The query is cut off before the slashes are added, so "?q" ends as "/" and "/a/b?x=1" as
  // "/a/b/". A doubled leading slash is kept as it is.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},          {"/", "/"},   {"api", "/api/"}, {"/a/b?x=1", "/a/b/"},
      {"?q", "/"},        {"//x", "//x/"}, {"up", "/up/"}, {"/a/", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(XhttpConf::normalized_path(in), want) << in;
}

TEST(XhttpConf, ModeCodes) {
  // Matching is exact: another case or a trailing space gives the automatic mode, not an error.
  const std::pair<std::optional<std::string>, std::uint8_t> cases[] = {
      {"packet-up", kPacketUp}, {"stream-one", kStreamOne}, {"stream-up", kStreamUp},
      {std::nullopt, kAuto},    {"", kAuto},                {"Stream-One", kAuto},
      {"stream-one ", kAuto},   {"auto", kAuto},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mode_code(in), want) << in.value_or("<none>");
}

TEST(XhttpConf, DefaultsAndPaddingOrder) {
  struct Case {
    std::optional<std::uint32_t> min, max;
    std::uint32_t want_min, want_max;
  };
  // A missing end takes its default before the two are ordered: with only max = 50 the pair is 100
  // and 50, which is swapped to 50 and 100. Zero counts as a given value, not as a missing one.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 100, 1000},
      {900, 200, 200, 900},  // reversed: swapped, not refused
      {std::nullopt, 50, 50, 100},
      {0, 0, 0, 0},
      {5, 5, 5, 5},
  };
  for (const auto& c : cases) {
    const XhttpConf conf = build_conf(spec_with(c.min, c.max));
    EXPECT_EQ(conf.padding_min, c.want_min);
    EXPECT_EQ(conf.padding_max, c.want_max);
  }
  const XhttpConf d = build_conf(spec_with(std::nullopt, std::nullopt));
  EXPECT_EQ(d.sc_max_each_post_bytes, 1000000u);
  EXPECT_EQ(d.sc_min_posts_interval_ms, 30u);
  EXPECT_FALSE(d.no_grpc_header);
  EXPECT_EQ(d.mode, kAuto);
}

TEST(XhttpConf, DownloadDirectionTakesTheTargetsRequestSettings) {
  XhttpSpec s = spec_with(10, 20);
  s.mode = "stream-up";
  s.psk = "secret12";
  s.sc_max_each_post_bytes = 5;
  s.headers = {{"x-up", "1"}};
  XhttpDownloadTarget t;
  t.host = "dl.example";
  t.headers = {{"x-down", "2"}};
  t.padding_min = 700;  // the default upper end 1000 applies and ordering too
  const XhttpConf up = build_conf(s);
  const XhttpConf down = build_download_conf(s, t);
  EXPECT_EQ(up.host, "h");
  EXPECT_EQ(down.host, "dl.example");
  // The target's headers replace the layer's rather than joining them: "x-up" does not appear in
  // the download direction.
  EXPECT_EQ(down.headers, t.headers);
  EXPECT_EQ(down.padding_min, 700u);
  EXPECT_EQ(down.padding_max, 1000u);
  // Path, psk, mode and post limits are the layer's in both directions.
  EXPECT_EQ(down.path, up.path);
  EXPECT_EQ(down.psk, "secret12");
  EXPECT_EQ(down.mode, kStreamUp);
  EXPECT_EQ(down.sc_max_each_post_bytes, 5u);
}

}  // namespace
}  // namespace zorvik::xhttp

/*
 * Tests the JSON reading of Config and Outbound through the two public entry functions. Accepted
 * texts are checked field by field, above all for the difference between an absent section, which
 * gets its defaults, and a present one that lacks some keys. Refused texts are held in tables with
 * the exact message expected, and separate checks pin the line and column. The exact wording is
 * part of what is tested, so a change to the reader's messages shows up here.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zorvik::config {
namespace {

// The configuration the interface sends at set-up.
constexpr std::string_view kInterfaceConfig = R"({
  "log": {"level": "debug", "output": "console"},
  "acl": {
    "main_rule_name": "default.conf",
    "manual_rule_name": "acl_manual.conf",
    "platform_rule_name": "acl_platform.conf",
    "geoip_name": "Country.mmdb",
    "module": ["streaming.conf"],
    "white_host": ["https://api.example.com", "https://api2.example.net:8443"]
  },
  "dns": {
    "platform": {"secure": "tls://1.1.1.1", "bare": "223.5.5.5"},
    "setting": null,
    "local_dns": {"mode": 2, "strategy": "fake_dns"}
  },
  "ctl": {"report_log": false, "proxy_mode": 1}
})";

// Holds just the required keys: "acl", "local_dns" and "ctl" are absent, so each takes its section
// default.
constexpr std::string_view kMinimal =
    R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}}})";

TEST(ConfigRead, InterfaceConfiguration) {
  const auto config = json::from_string(kInterfaceConfig);
  // ASSERT ends the test here on a failure, before the record is used below, and prints the
  // reader's message with its position.
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->log.level, "debug");
  EXPECT_EQ(config->log.output, "console");
  EXPECT_EQ(config->acl.geoip_name, "Country.mmdb");
  // Compares an optional with a plain value: an unset module would count as unequal, so no
  // separate has_value check is needed.
  EXPECT_EQ(config->acl.module, (std::vector<std::string>{"streaming.conf"}));
  ASSERT_TRUE(config->acl.white_host.has_value());
  EXPECT_EQ(config->acl.white_host->size(), 2u);
  EXPECT_EQ(config->dns.platform.secure, "tls://1.1.1.1");
  EXPECT_EQ(config->dns.platform.bare, "223.5.5.5");
  // The text gives "setting" as null, which reads the same as leaving the key out.
  EXPECT_FALSE(config->dns.setting.has_value());
  // "mode" is skipped; the object's missing upstreams stay unset (the
  // built-in pair applies only when local_dns is absent altogether).
  EXPECT_EQ(config->dns.local_dns.strategy, "fake_dns");
  EXPECT_FALSE(config->dns.local_dns.direct_dns.has_value());
  EXPECT_FALSE(config->dns.local_dns.proxy_dns.has_value());
  EXPECT_FALSE(config->ctl.report_log);
  EXPECT_EQ(config->ctl.proxy_mode, 1);
}

TEST(ConfigRead, SectionDefaults) {
  const auto minimal = json::from_string(kMinimal);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().to_string();
  // This comparison alone would pass whatever defaults() returned, so the names are also checked
  // literally below.
  EXPECT_EQ(minimal->acl, Acl::defaults());
  EXPECT_EQ(minimal->acl.main_rule_name, "default.conf");
  EXPECT_EQ(minimal->acl.manual_rule_name, "acl_manual.conf");
  EXPECT_EQ(minimal->acl.platform_rule_name, "acl_platform.conf");
  EXPECT_FALSE(minimal->acl.geoip_name.has_value());
  EXPECT_FALSE(minimal->acl.module.has_value());
  EXPECT_FALSE(minimal->acl.white_host.has_value());
  EXPECT_EQ(minimal->dns.local_dns, LocalDns::defaults());
  EXPECT_EQ(minimal->dns.local_dns.strategy, "fake_dns");
  EXPECT_EQ(minimal->dns.local_dns.direct_dns, "180.76.76.76");
  EXPECT_EQ(minimal->dns.local_dns.proxy_dns, "1.1.1.1");
  EXPECT_FALSE(minimal->ctl.report_log);
  EXPECT_EQ(minimal->ctl.proxy_mode, 1);  // no ctl at all

  // The counterpart of the check above: once "ctl" is present, Config's preset of 1 no longer
  // applies and proxy_mode falls back to 0.
  const auto ctl_without_mode = json::from_string(
      R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},)"
      R"("ctl":{"report_log":true}})");
  ASSERT_TRUE(ctl_without_mode.has_value());
  EXPECT_TRUE(ctl_without_mode->ctl.report_log);
  EXPECT_EQ(ctl_without_mode->ctl.proxy_mode, 0);  // ctl present, proxy_mode absent

  // A partial "acl" must not be topped up with the standard manual and platform names. The same
  // text covers a "setting" that is an object instead of null.
  const auto acl_main_only = json::from_string(
      R"({"log":{"level":"d","output":"c"},"acl":{"main_rule_name":"x.conf"},)"
      R"("dns":{"platform":{"secure":"s","bare":"b"},"setting":{"secure":"s2","bare":"b2"}}})");
  ASSERT_TRUE(acl_main_only.has_value());
  EXPECT_EQ(acl_main_only->acl.main_rule_name, "x.conf");
  EXPECT_FALSE(acl_main_only->acl.manual_rule_name.has_value());
  EXPECT_FALSE(acl_main_only->acl.platform_rule_name.has_value());
  ASSERT_TRUE(acl_main_only->dns.setting.has_value());
  EXPECT_EQ(acl_main_only->dns.setting->bare, "b2");

  // -128 is the lowest value an int8 holds; the refusal of a value beyond the range, 200, is
  // tested in RefusedTexts.
  const auto negative_mode = json::from_string(
      R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},)"
      R"("ctl":{"report_log":false,"proxy_mode":-128}})");
  ASSERT_TRUE(negative_mode.has_value());
  EXPECT_EQ(negative_mode->ctl.proxy_mode, -128);
}

// One refused text and its message, used by both the Config and the Outbound table.
struct FailCase {
  std::string_view text;
  std::string_view message;  // the reader's message (position checked separately)
};

TEST(ConfigRead, RefusedTexts) {
  // Each text is meant to break one rule, so the message shows which check refused it. Optional
  // and defaulted keys differ on null: "setting" accepts it, while "acl" and "local_dns" do not.
  // The last row shows that a skipped value must still be well-formed JSON: the comma in {"a":1,}
  // fails although "x" is unknown.
  const FailCase cases[] = {
      {"", "EOF while parsing a value"},
      {" \n\t ", "EOF while parsing a value"},
      {R"("config")", R"(invalid type: string "config", expected struct Config)"},
      {"42", "invalid type: integer `42`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}}} {})",
       "trailing characters"},
      {R"({"dns":{"platform":{"secure":"s","bare":"b"}}})", "missing field `log`"},
      {R"({"log":{"level":"d","output":"c"}})", "missing field `dns`"},
      {R"({"log":{"level":"d"},"dns":{"platform":{"secure":"s","bare":"b"}}})", "missing field `output`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"ctl":{"proxy_mode":1}})",
       "missing field `report_log`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"ctl":{"report_log":false,"proxy_mode":200}})",
       "invalid value: integer `200`, expected i8"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"ctl":{"report_log":false,"proxy_mode":1.5}})",
       "invalid type: floating point `1.5`, expected i8"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"ctl":{"report_log":"false"}})",
       R"(invalid type: string "false", expected a boolean)"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s"}}})", "missing field `bare`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"},"setting":{"bare":"b"}}})",
       "missing field `secure`"},
      {R"({"log":{"level":"d","output":"c"},"acl":null,"dns":{"platform":{"secure":"s","bare":"b"}}})",
       "invalid type: null, expected struct Acl"},
      {R"({"log":{"level":"d","output":"c"},"acl":{},"dns":{"platform":{"secure":"s","bare":"b"}}})",
       "missing field `main_rule_name`"},
      {R"({"log":{"level":"d","output":"c"},"acl":{"main_rule_name":"m","module":"x"},"dns":{"platform":{"secure":"s","bare":"b"}}})",
       R"(invalid type: string "x", expected a sequence)"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"},"local_dns":{"mode":2}}})",
       "missing field `strategy`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"},"local_dns":null}})",
       "invalid type: null, expected struct LocalDns"},
      // A key given twice, at every level.
      {R"({"log":{"level":"d","output":"c"},"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}}})",
       "duplicate field `log`"},
      {R"({"log":{"level":"d","level":"e","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}}})",
       "duplicate field `level`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b","bare":"c"}}})",
       "duplicate field `bare`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"},"setting":null,"setting":null}})",
       "duplicate field `setting`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"ctl":{"report_log":false,"report_log":false}})",
       "duplicate field `report_log`"},
      {R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"x":{"a":1,}})",
       "trailing comma"},
  };
  for (const auto& c : cases) {
    // Adds the text to any failure report, since the rows share the same assertions.
    SCOPED_TRACE(std::string(c.text));
    const auto config = json::from_string(c.text);
    // A text that is wrongly accepted ends the whole test here, so the rows after it are not
    // tried.
    ASSERT_FALSE(config.has_value());
    // Compares message() and not to_string(), which would append the line and column.
    EXPECT_EQ(config.error().error.message(), c.message);
  }
}

// Columns count from 1 within a line. The position depends on the exact spacing of the texts, so
// reformatting them changes the expected numbers.
TEST(ConfigRead, FailuresNameTheirPosition) {
  const auto missing = json::from_string(
      R"({"log":{"level":"d","output":"c"},"dns":{"platform":{"secure":"s","bare":"b"}},"ctl":{"proxy_mode":1}})");
  ASSERT_FALSE(missing.has_value());
  // A missing field is noticed only when its object ends: column 101 is the brace that closes
  // "ctl", one before the last character.
  EXPECT_EQ(missing.error().to_string(), "missing field `report_log` at line 1 column 101");

  const auto multi_line = json::from_string(
      "{\n  \"log\": {\"level\": \"d\", \"output\": \"c\"},\n  \"dns\": {\"platform\": "
      "{\"secure\": \"s\", \"bare\": 5}}\n}");
  ASSERT_FALSE(multi_line.has_value());
  // The newlines in the text start new lines in the count, and column 47 of the third is the
  // offending 5 itself.
  EXPECT_EQ(multi_line.error().to_string(), "invalid type: integer `5`, expected a string at line 3 column 47");

  const auto empty = json::from_string("");
  ASSERT_FALSE(empty.has_value());
  // Column 0 means that no character had been read yet.
  EXPECT_EQ(empty.error().to_string(), "EOF while parsing a value at line 1 column 0");
}

// Puts unknown keys at the top level and inside "log", "acl", "dns", "platform" and "ctl", with
// values of several shapes. "extra" appears twice on purpose: the refusal of repeats applies to
// known keys only.
TEST(ConfigRead, UnknownKeysAreSkippedEverywhere) {
  const auto config = json::from_string(
      R"({"future":[1,{"a":null}],"log":{"level":"d","output":"c","x":{}},)"
      R"("acl":{"main_rule_name":"m","extra":[[]],"extra":1},)"
      R"("dns":{"platform":{"secure":"s","bare":"b","weight":1.5},"Setting":"ignored"},)"
      R"("ctl":{"report_log":true,"note":"n"}})");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->acl.main_rule_name, "m");
  // Keys match by exact case, so "Setting" is an unknown key and its string value raises no type
  // error.
  EXPECT_FALSE(config->dns.setting.has_value());
  EXPECT_EQ(config->ctl.proxy_mode, 0);
}

TEST(ConfigRead, DnsCloneIsDeep) {
  const auto config = json::from_string(kInterfaceConfig);
  ASSERT_TRUE(config.has_value());
  // Changes the copy in two nested records, then checks that the source still has its old values;
  // shared storage would let the changes show through.
  Dns copy = config->dns.clone();
  EXPECT_EQ(copy, config->dns);
  copy.platform.bare = "changed";
  copy.local_dns.strategy = "direct";
  EXPECT_EQ(config->dns.platform.bare, "223.5.5.5");
  EXPECT_EQ(config->dns.local_dns.strategy, "fake_dns");
}

TEST(OutboundRead, FieldsAndRateLimit) {
  struct LimitCase {
    // Raw JSON put after the key, so a row can hold null as well as a number.
    std::string_view ratelimit;  // empty: key absent
    std::optional<std::uint32_t> limit;
  };
  // An absent key, null, 0 and -5 all read without error yet give no limit, because only values
  // above 0 count. 2147483647 is the largest int32 and must pass through unchanged.
  const LimitCase limits[] = {
      {"", std::nullopt}, {"null", std::nullopt}, {"0", std::nullopt},
      {"-5", std::nullopt}, {"512", 512u}, {"2147483647", 2147483647u},
  };
  for (const auto& c : limits) {
    std::string text = R"({"id":12,"tag":"s_12","settings":"enc://QUJD","type":"share")";
    // The object is left open above so that this key can be added: the row "512" ends the text
    // with ,"ratelimit":512}.
    if (!c.ratelimit.empty()) text += ",\"ratelimit\":" + std::string(c.ratelimit);
    text += "}";
    SCOPED_TRACE(text);
    const auto outbound = json::outbound_from_string(text);
    ASSERT_TRUE(outbound.has_value()) << outbound.error().to_string();
    EXPECT_EQ(outbound->id, 12);
    EXPECT_EQ(outbound->tag, "s_12");
    EXPECT_EQ(outbound->settings, "enc://QUJD");
    EXPECT_EQ(outbound->type, "share");
    EXPECT_EQ(outbound->rate_limit_kib(), c.limit);
  }

  // Settings are an opaque text, escapes resolved.
  const auto nested = json::outbound_from_string(
      R"({"type":"special","settings":"{\"stream\":{\"type\":\"vless\"}}","tag":"p_-3","id":-3,"x":[{}]})");
  ASSERT_TRUE(nested.has_value());
  // The inner JSON stays a string: only the backslashes before its quotes are gone, and its
  // content is not read as a record.
  EXPECT_EQ(nested->settings, R"({"stream":{"type":"vless"}})");
  EXPECT_EQ(nested->id, -3);
}

TEST(OutboundRead, RefusedTexts) {
  // Numbers are not converted: "12" in quotes and 12.5 are both refused for id. 2147483648 is one
  // above the int32 maximum, the first ratelimit too large. The empty array is refused for its
  // length, and the 5 in that message matches the five fields Outbound's read_json lists, so
  // adding a field there affects this row.
  const FailCase cases[] = {
      {R"({"id":12,"tag":"s_12","settings":"{}"})", "missing field `type`"},
      {R"({"tag":"s_12","settings":"{}","type":"share"})", "missing field `id`"},
      {R"({"id":"12","tag":"s_12","settings":"{}","type":"share"})",
       R"(invalid type: string "12", expected i64)"},
      {R"({"id":12.5,"tag":"s_12","settings":"{}","type":"share"})",
       "invalid type: floating point `12.5`, expected i64"},
      {R"({"id":12,"tag":"s_12","settings":{},"type":"share"})", "invalid type: map, expected a string"},
      {R"({"id":12,"tag":"s_12","settings":"{}","type":"share","ratelimit":2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":12,"tag":"s_12","settings":"{}","type":"share","ratelimit":"5"})",
       R"(invalid type: string "5", expected i32)"},
      {R"({"id":12,"id":12,"tag":"s_12","settings":"{}","type":"share"})", "duplicate field `id`"},
      {R"({"id":12,"tag":"s_12","settings":"{}","type":"share"}x)", "trailing characters"},
      {R"([])", "invalid length 0, expected struct Outbound with 5 elements"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto outbound = json::outbound_from_string(c.text);
    ASSERT_FALSE(outbound.has_value());
    EXPECT_EQ(outbound.error().error.message(), c.message);
  }
  // The repeat is reported as soon as the second key is read, column 12 being its closing quote,
  // and so before the missing tag, settings and type are noticed.
  const auto dup = json::outbound_from_string(R"({"id":1,"id":2})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(), "duplicate field `id` at line 1 column 12");
}

}  // namespace
}  // namespace zorvik::config

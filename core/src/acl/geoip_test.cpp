#include "acl/access_control.hpp"
#include "acl/geoip.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace zorvik::acl {
namespace {

using P = std::optional<AclPolicy>;

std::string show(P p) { return p ? std::string(display_text(*p)) : std::string("none"); }

SocketAddr sa(const char* text) { return SocketAddr(boost::asio::ip::make_address(text), 443); }

// Runs a command and returns what it printed (stdout), or nothing when it
// could not be started.
std::optional<std::string> capture(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  std::array<char, 512> buf;
  // Bounded by the child's output, which the test database keeps tiny.
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
  ::pclose(f);
  return out;
}

// A scratch folder with a database written by the MaxMind DB writer for Perl.
class GeoIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "geoip-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = dir_ / "geo.mmdb";
    const std::string script = std::string(ZORVIK_SOURCE_DIR) + "/core/src/acl/make_test_geoip.pl";
    const std::string cmd = "timeout 60 perl '" + script + "' '" + db_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_GT(std::filesystem::file_size(db_), 0u);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The rule set of one rule text over the test database (or another file).
  AccessControl load(std::string_view rules, std::optional<std::filesystem::path> db = {}) {
    AccessControlLoader loader(GeoIpMatcherBuilder(db ? *db : db_));
    loader.load_rule_text(rules);
    return std::move(loader).build();
  }

  // mmdblookup's answer for one key path, e.g. `"CN" <utf8_string>` → CN.
  std::optional<std::string> lookup_tool(const char* ip, const char* path) {
    auto out = capture("timeout 20 mmdblookup --file '" + db_.string() + "' --ip " + ip + " " +
                       path + " 2>/dev/null");
    if (!out) return std::nullopt;
    auto lt = out->find('<');
    if (lt == std::string::npos) return std::nullopt;
    std::string value = out->substr(0, lt);
    auto first = value.find_first_not_of(" \t\n\"");
    auto last = value.find_last_not_of(" \t\n\"");
    if (first == std::string::npos) return std::nullopt;
    return value.substr(first, last - first + 1);
  }

  std::filesystem::path dir_;
  std::filesystem::path db_;
};

const char* const kAddresses[] = {"1.0.1.5",       "1.0.2.9",     "8.8.8.8",
                                  "9.9.9.9",       "203.0.113.7", "5.5.5.5",
                                  "7.7.7.7",       "2001:db8:1::1", "2001:db8:2::5",
                                  "2001:db8:3::1", "::ffff:1.0.1.5"};

// The raw lookups read what the reference tool reads from the same file.
TEST_F(GeoIpTest, LookupsAgreeWithMmdblookup) {
  const AccessControl acl = load("[Rule]\nGEOIP,cn,DIRECT\n");
  ASSERT_NE(acl.geoip(), nullptr);
  int found = 0;
  for (const char* a : kAddresses) {
    SCOPED_TRACE(a);
    auto tool_cc = lookup_tool(a, "country iso_code");
    auto tool_asn = lookup_tool(a, "autonomous_system_number");
    std::string want_cc = tool_cc.value_or("none");
    for (char& c : want_cc) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(acl.geoip()->country_code(sa(a)).value_or("none"), want_cc);
    auto asn = acl.geoip()->asn(sa(a));
    EXPECT_EQ(asn ? std::to_string(*asn) : "none", tool_asn.value_or("none"));
    found += tool_cc.has_value() + tool_asn.has_value();
  }
  EXPECT_GE(found, 10);  // the tool really answered, so the comparison means something
}

TEST_F(GeoIpTest, CountryRulesFirstThenAsRules) {
  const AccessControl acl = load(
      "[Rule]\nGEOIP,CN,DIRECT\nIP-ASN,15169,REJECT\nGEOIP,JP,REJECT\nIP-ASN,4134,PROXY\n"
      "GEOIP,19281,DIRECT\nIP-CIDR,8.8.8.0/22,DIRECT\nDOMAIN,cn,REJECT\n");
  ASSERT_NE(acl.geoip(), nullptr);
  struct Case {
    const char* ip;
    P want;
  } cases[] = {
      {"1.0.1.5", AclPolicy::Direct},        // country decides before its AS 4134
      {"8.8.8.8", AclPolicy::Direct},        // a network rule comes before GeoIP
      {"8.8.3.1", std::nullopt},             // outside the database
      {"9.9.9.9", AclPolicy::Direct},        // no country: the AS decides
      {"203.0.113.7", AclPolicy::Reject},    // the code is compared lower-cased
      {"2001:db8:1::1", AclPolicy::Direct},  // IPv6 records
      {"2001:db8:2::5", std::nullopt},       // DE and AS 3320 have no rule
      {"5.5.5.5", std::nullopt},             // country without a code
      {"7.7.7.7", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(acl.match_rules(Address(sa(c.ip)))), show(c.want)) << c.ip;
  }
  // GeoIP answers addresses only.
  EXPECT_EQ(acl.geoip()->apply(Address::domain("1.0.1.5", 443)), std::nullopt);
  EXPECT_EQ(acl.match_rules(Address::domain("cn", 1)), AclPolicy::Reject);
  // Without the network rule, the AS rule for 8.8.8.8 applies.
  EXPECT_EQ(acl.geoip()->match_ip(sa("8.8.8.8")), AclPolicy::Reject);
}

TEST_F(GeoIpTest, IpIsChina) {
  struct Case {
    const char* ip;
    bool china;
  } cases[] = {
      {"1.0.1.5", true},   {"1.0.2.9", true},        {"2001:db8:1::1", true},
      {"8.8.8.8", false},  {"9.9.9.9", false},       {"5.5.5.5", false},
      {"7.7.7.7", false},  {"2001:db8:2::5", false}, {"203.0.113.7", false},
  };
  // Any country rule at all turns the check on, whatever its code.
  const AccessControl with_country = load("[Rule]\nGEOIP,US,PROXY\n");
  ASSERT_NE(with_country.geoip(), nullptr);
  for (const auto& c : cases) {
    EXPECT_EQ(with_country.geoip()->ip_is_china(sa(c.ip)), c.china) << c.ip;
    EXPECT_EQ(with_country.geoip()->ip_is_china(boost::asio::ip::make_address(c.ip)), c.china)
        << c.ip;
  }
  // With AS rules only, no address counts as "cn", though AS rules match.
  const AccessControl asn_only = load("[Rule]\nIP-ASN,4134,REJECT\n");
  ASSERT_NE(asn_only.geoip(), nullptr);
  for (const auto& c : cases) EXPECT_FALSE(asn_only.geoip()->ip_is_china(sa(c.ip))) << c.ip;
  EXPECT_EQ(asn_only.match_rules(Address(sa("1.0.1.5"))), AclPolicy::Reject);
}

// A database that cannot be used leaves the rule set without GeoIP; the
// GEOIP and IP-ASN lines are accepted and never match, and nothing fails.
TEST_F(GeoIpTest, UnusableDatabaseGivesNoMatcher) {
  const auto empty = dir_ / "empty.mmdb";
  std::ofstream(empty).close();
  const auto text = dir_ / "text.mmdb";
  std::ofstream(text) << "this is not a MaxMind database\n";
  // A real database cut short loses its metadata section, which sits at the end.
  const auto cut = dir_ / "cut.mmdb";
  std::filesystem::copy_file(db_, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(db_) / 2);
  std::filesystem::create_directory(dir_ / "adir");

  struct Case {
    const char* what;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {"missing", dir_ / "missing.mmdb"},
      {"empty", empty},
      {"not a database", text},
      {"no metadata", cut},
      {"a directory", dir_ / "adir"},
      {"refused name", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccessControlLoader loader(GeoIpMatcherBuilder(c.path));
    loader.load_rule_text("[Rule]\nGEOIP,CN,REJECT\nIP-ASN,4134,REJECT\nDOMAIN,a.cn,DIRECT\n");
    EXPECT_EQ(loader.geoip()->countries().size(), 1u);
    EXPECT_EQ(loader.geoip()->asns().size(), 1u);
    const AccessControl acl = std::move(loader).build();
    EXPECT_EQ(acl.geoip(), nullptr);
    EXPECT_EQ(acl.match_rules(Address(sa("1.0.1.5"))), std::nullopt);
    EXPECT_EQ(acl.match_rules(Address::domain("a.cn", 443)), AclPolicy::Direct);
  }
  // A refused name never reaches the file system.
  EXPECT_FALSE(GeoIpMatcherBuilder::for_name(dir_, "../geo.mmdb").path().has_value());
  EXPECT_EQ(GeoIpMatcherBuilder::for_name(dir_, "geo.mmdb").path(), db_);
}

}  // namespace
}  // namespace zorvik::acl

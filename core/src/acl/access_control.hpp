// Access-control rule files and the rule set built from them.
//
// A rule file is UTF-8 text, one rule per line. Everything up to the first line
// that reads "[Rule]" is ignored; the section ends at the next line beginning
// with '['. Inside it, blank lines, lines with any non-ASCII byte and lines
// starting with '#' are skipped, and every other line is
//
//   TYPE,VALUE,POLICY[,ignored...]   or   FINAL,POLICY
//
// with TYPE one of DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, IP-CIDR, IP-ASN,
// GEOIP and POLICY one of PROXY, DIRECT, REJECT. Lines that do not fit are
// skipped; loading never fails on content.
//
// Precedence across lines and files: names, suffixes and keywords keep the
// first rule seen; networks, countries and AS numbers take the last.
#pragma once

#include "acl/acl_policy.hpp"
#include "acl/geoip.hpp"
#include "acl/matchers.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"

#include <filesystem>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zorvik::acl {

class AccessControl;

// Collects rules while the rule files of one set-up are read, then turns into
// the immutable AccessControl.
class AccessControlLoader {
 public:
  using KeywordMap = std::map<std::string, AclPolicy>;
  using V4Map = std::map<Ipv4Net, AclPolicy>;
  using V6Map = std::map<Ipv6Net, AclPolicy>;

  // Longest line kept; a longer one cannot be a rule and is skipped, so that
  // a damaged or hostile file cannot make the loader hold it whole in memory.
  static constexpr std::size_t kMaxLineLength = 64 * 1024;

  // Without a GeoIP database: GEOIP and IP-ASN lines are refused.
  AccessControlLoader() = default;
  // With a configured database (which may still fail to open later).
  explicit AccessControlLoader(GeoIpMatcherBuilder geoip) : geoip_(std::move(geoip)) {}

  // Opens the file read-only and loads it through an 8 KiB buffer; the file is
  // closed on return. Fails only when the file cannot be opened. A read error
  // ends that file's rules where it happened.
  Result<void> load_rule_file(const std::filesystem::path& path);

  // Loads one rule file's text from a stream or from memory.
  void load_rule(std::istream& in);
  void load_rule_text(std::string_view text);

  // Adds one line of a rule section, trimmed, that is not blank, not a
  // comment and pure ASCII; or says why it was refused.
  Result<void, std::string> add_rule_line(std::string_view line);

  const PolicyMap& domains() const noexcept { return domains_; }
  const PolicyMap& suffixes() const noexcept { return suffixes_; }
  const KeywordMap& keywords() const noexcept { return keywords_; }
  const V4Map& v4_nets() const noexcept { return v4_; }
  const V6Map& v6_nets() const noexcept { return v6_; }
  const std::optional<GeoIpMatcherBuilder>& geoip() const noexcept { return geoip_; }

  // The rule set: ordered lists for keywords and networks, the two name maps,
  // the GeoIP matcher when the configured database opens, and the white hosts
  // (nothing when the configuration lists none).
  AccessControl build(std::optional<std::unordered_set<Address>> white_hosts = std::nullopt) &&;

 private:
  class LineFeed;

  Result<void, std::string> add_keyword(std::string_view keyword, AclPolicy policy);

  PolicyMap domains_;
  PolicyMap suffixes_;
  KeywordMap keywords_;
  V4Map v4_;
  V6Map v6_;
  std::optional<GeoIpMatcherBuilder> geoip_;
};

// The rule set of a routing context. Immutable; any number of threads may
// query it at once.
class AccessControl {
 public:
  AccessControl() = default;
  AccessControl(AccessControl&&) noexcept = default;
  AccessControl& operator=(AccessControl&&) noexcept = default;

  const KeywordMatcher& keywords() const noexcept { return keywords_; }
  const CidrMatcher& cidr() const noexcept { return cidr_; }
  const DomainMatcher& domain() const noexcept { return domain_; }
  const DomainSuffixMatcher& domain_suffix() const noexcept { return suffix_; }
  // nullptr when no GeoIP database was opened.
  const GeoIpMatcher* geoip() const noexcept { return geoip_.get(); }
  // nullptr when the configuration lists no white hosts.
  const WhiteHostMatcher* white_hosts() const noexcept {
    return white_hosts_ ? &*white_hosts_ : nullptr;
  }

  // The policy of a bare name by the exact-name, suffix and keyword rules, in
  // that order of preference whatever the policies (the local DNS resolver's
  // question).
  std::optional<AclPolicy> acl_check_domain_policy(std::string_view name) const;

  // What the rules say about a target, before any routing mode applies: the
  // first answer of CIDR, DOMAIN, DOMAIN-SUFFIX and, for a name, the keywords;
  // then GeoIP. White hosts are not consulted here.
  std::optional<AclPolicy> match_rules(const Address& target) const;

 private:
  friend class AccessControlLoader;

  KeywordMatcher keywords_;
  CidrMatcher cidr_;
  std::unique_ptr<GeoIpMatcher> geoip_;
  DomainMatcher domain_;
  DomainSuffixMatcher suffix_;
  std::optional<WhiteHostMatcher> white_hosts_;
};

}  // namespace zorvik::acl

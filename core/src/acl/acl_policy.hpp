// The verdict of an access-control rule, and the small text helpers shared by
// the rule loader and the matchers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zorvik::acl {

// One byte on purpose: the routing decision and the DNS resolver carry it as
// a byte, with kNoDecision standing for "no rule decided".
enum class AclPolicy : std::uint8_t {
  Proxy = 0,
  Direct = 1,
  Reject = 2,
};

inline constexpr std::uint8_t kNoDecision = 255;

// "Proxy", "Direct", "Reject".
constexpr std::string_view display_text(AclPolicy p) noexcept {
  switch (p) {
    case AclPolicy::Proxy:
      return "Proxy";
    case AclPolicy::Direct:
      return "Direct";
    case AclPolicy::Reject:
      return "Reject";
  }
  return "Proxy";
}

// The policy names of rule files: exactly "PROXY", "DIRECT" or "REJECT".
constexpr std::optional<AclPolicy> parse_policy(std::string_view text) noexcept {
  if (text == "PROXY") return AclPolicy::Proxy;
  if (text == "DIRECT") return AclPolicy::Direct;
  if (text == "REJECT") return AclPolicy::Reject;
  return std::nullopt;
}

// The one-byte form of a matcher's answer.
constexpr std::uint8_t to_byte(std::optional<AclPolicy> p) noexcept {
  return p ? static_cast<std::uint8_t>(*p) : kNoDecision;
}

// Back from the byte form; anything but 0, 1 or 2 is "no decision".
constexpr std::optional<AclPolicy> from_byte(std::uint8_t b) noexcept {
  if (b <= 2) return static_cast<AclPolicy>(b);
  return std::nullopt;
}

// The TYPE field of a rule line.
enum class RuleKind : std::uint8_t {
  Domain,         // "DOMAIN"
  DomainSuffix,   // "DOMAIN-SUFFIX"
  DomainKeyword,  // "DOMAIN-KEYWORD"
  IpCidr,         // "IP-CIDR"
  IpAsn,          // "IP-ASN"
  GeoIp,          // "GEOIP"
  RuleSet,        // "RULE-SET" (known, never accepted)
};

// Exact, upper case, no surrounding blanks.
constexpr std::optional<RuleKind> parse_rule_kind(std::string_view text) noexcept {
  if (text == "DOMAIN") return RuleKind::Domain;
  if (text == "DOMAIN-SUFFIX") return RuleKind::DomainSuffix;
  if (text == "DOMAIN-KEYWORD") return RuleKind::DomainKeyword;
  if (text == "IP-CIDR") return RuleKind::IpCidr;
  if (text == "IP-ASN") return RuleKind::IpAsn;
  if (text == "GEOIP") return RuleKind::GeoIp;
  if (text == "RULE-SET") return RuleKind::RuleSet;
  return std::nullopt;
}

// White space as rule files and host names are trimmed of: the ASCII space and
// controls \t \n \v \f \r, plus the Unicode white-space characters (NBSP,
// ideographic space, ...) when they are validly encoded at the ends.
std::string_view trim_space(std::string_view s) noexcept;

// Trims white space, then every leading and trailing '.'; the form in which
// exact-name and suffix rules are stored and looked up.
std::string_view trim_domain(std::string_view s) noexcept;

}  // namespace zorvik::acl

// The rule matchers of the access-control list. Each answers, for one target,
// the policy of its own rules or no decision; which matcher is asked first is
// the routing decision's business. All of them are immutable once built and
// safe to query from any number of threads without a lock.
#pragma once

#include "acl/acl_policy.hpp"
#include "common/address/address.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorvik::acl {

// The matcher interface: the policy a matcher's rules give the target, or no
// decision (also for a target form the matcher does not handle).
class Condition {
 public:
  virtual ~Condition() = default;
  virtual std::optional<AclPolicy> apply(const Address& target) const = 0;
};

// Hash and equality that accept std::string_view, so hot-path lookups need no
// temporary std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using PolicyMap = std::unordered_map<std::string, AclPolicy, StringHash, std::equal_to<>>;

// ---------------------------------------------------------------------------
// Networks of IP-CIDR rules. The address is kept as written (host bits are not
// cleared), so 10.0.0.5/24 and 10.0.0.0/24 are distinct rules; the natural
// order is (address as a big-endian number, prefix length).

struct Ipv4Net {
  std::array<std::uint8_t, 4> addr{};
  std::uint8_t prefix = 0;  // 0..32

  // Whether ip lies in the network (the written address with its host bits
  // cleared, up to its broadcast address).
  bool contains(const std::array<std::uint8_t, 4>& ip) const noexcept;
  std::string to_string() const;

  friend auto operator<=>(const Ipv4Net&, const Ipv4Net&) = default;
  friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

struct Ipv6Net {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefix = 0;  // 0..128

  bool contains(const std::array<std::uint8_t, 16>& ip) const noexcept;
  std::string to_string() const;

  friend auto operator<=>(const Ipv6Net&, const Ipv6Net&) = default;
  friend bool operator==(const Ipv6Net&, const Ipv6Net&) = default;
};

// "a.b.c.d/len" (dotted decimal without leading zeros, len 0..32) and
// "v6addr/len" (any inet_pton form, embedded IPv4 included, no zone; len
// 0..128). The whole text must be the network: no blanks, nothing after len.
std::optional<Ipv4Net> parse_ipv4_net(std::string_view text) noexcept;
std::optional<Ipv6Net> parse_ipv6_net(std::string_view text) noexcept;

// ---------------------------------------------------------------------------

// Exact domain names. Byte-exact and case-sensitive; the query is trimmed of
// white space and then of dots at both ends, as the rules were.
class DomainMatcher final : public Condition {
 public:
  DomainMatcher() = default;
  explicit DomainMatcher(PolicyMap names) : names_(std::move(names)) {}

  std::optional<AclPolicy> apply(const Address& target) const override;
  std::optional<AclPolicy> match_name(std::string_view name) const;
  const PolicyMap& names() const noexcept { return names_; }

 private:
  PolicyMap names_;
};

// Domain suffixes: the whole trimmed name, then what follows each '.' from the
// left, so the longest listed suffix wins and a rule b.c matches b.c and
// x.b.c but not xb.c. One hash lookup per label.
class DomainSuffixMatcher final : public Condition {
 public:
  DomainSuffixMatcher() = default;
  explicit DomainSuffixMatcher(PolicyMap suffixes) : suffixes_(std::move(suffixes)) {}

  std::optional<AclPolicy> apply(const Address& target) const override;
  std::optional<AclPolicy> match_name(std::string_view name) const;
  const PolicyMap& suffixes() const noexcept { return suffixes_; }

 private:
  PolicyMap suffixes_;
};

// Keyword rules: the first keyword, in ascending byte order, that occurs
// anywhere in the name (as the target carries it, untrimmed) decides. Names are
// scanned once: keywords are bucketed by their first two bytes, so a query
// costs one bitmap probe per position instead of one search per keyword.
class KeywordMatcher final : public Condition {
 public:
  using Rules = std::vector<std::pair<std::string, AclPolicy>>;

  KeywordMatcher() = default;
  // rules must be in ascending byte order of the keyword.
  explicit KeywordMatcher(Rules rules);

  std::optional<AclPolicy> apply(const Address& target) const override;
  std::optional<AclPolicy> match_name(std::string_view name) const;
  const Rules& rules() const noexcept { return rules_; }

 private:
  Rules rules_;
  std::vector<std::uint32_t> short_rules_;  // indices of keywords of 0 or 1 byte
  std::vector<std::uint64_t> pair_bits_;    // 65536 bits: some keyword starts with this pair
  std::unordered_map<std::uint16_t, std::vector<std::uint32_t>> by_pair_;  // ascending indices
};

// IP-CIDR rules. The answer is the first network, in (written address, prefix)
// order, that contains the address: among overlapping networks the lower
// written address wins, for equal addresses the shorter prefix, whatever the
// order of the rule lines. IPv4 targets use the IPv4 list, IPv6 targets
// (IPv4-mapped ones too) the IPv6 list.
//
// Lookups are indexed: for networks written without host bits the first
// containing network in that order is the shortest containing prefix, so the
// matcher probes one hash table per prefix length, shortest first. Networks
// written with host bits set sort by their written address, not by the
// network they cover, so they are kept aside and compared by order key.
class CidrMatcher final : public Condition {
 public:
  using V4Rules = std::vector<std::pair<Ipv4Net, AclPolicy>>;
  using V6Rules = std::vector<std::pair<Ipv6Net, AclPolicy>>;

  CidrMatcher();
  // Each list must be in ascending order of its networks.
  CidrMatcher(V4Rules v4, V6Rules v6);
  ~CidrMatcher() override;
  CidrMatcher(CidrMatcher&&) noexcept;
  CidrMatcher& operator=(CidrMatcher&&) noexcept;

  std::optional<AclPolicy> apply(const Address& target) const override;
  std::optional<AclPolicy> match_ip(const SocketAddr& ip) const;

  // The plain walk over the ordered list; the reference the index must agree
  // with.
  std::optional<AclPolicy> match_ip_linear(const SocketAddr& ip) const;

  const V4Rules& v4_rules() const noexcept { return v4_; }
  const V6Rules& v6_rules() const noexcept { return v6_; }

 private:
  struct Index;
  V4Rules v4_;
  V6Rules v6_;
  std::unique_ptr<Index> index_;
};

// White hosts: Direct for a target equal to a listed one in every part (name
// bytes and port; address, port, flow information and scope). A white host for
// port 443 says nothing about port 80 of the same host.
class WhiteHostMatcher final : public Condition {
 public:
  WhiteHostMatcher() = default;
  explicit WhiteHostMatcher(std::unordered_set<Address> hosts) : hosts_(std::move(hosts)) {}

  std::optional<AclPolicy> apply(const Address& target) const override;
  const std::unordered_set<Address>& hosts() const noexcept { return hosts_; }

 private:
  std::unordered_set<Address> hosts_;
};

}  // namespace zorvik::acl

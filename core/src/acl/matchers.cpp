/*
 * Parses network texts and matches a target against lists of names, suffixes, keywords, networks
 * and hosts. Each apply() first looks at what kind of target it has; domain matchers pass a name
 * to match_name(), the network matcher passes an address to match_ip(), and an empty result means
 * that the matcher does not decide. Keyword and network rules are turned into lookup structures in
 * the constructors, and queries only read these. Both structures depend on list order: the
 * earliest matching rule wins, and the shortcuts in the searches stop early on that basis.
 */
#include "acl/matchers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace zorvik::acl {

// ---------------------------------------------------------------------------
// Trimming

namespace {

bool is_ascii_space(unsigned char c) noexcept {
  return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

// Length of a Unicode white-space character (beyond ASCII) encoded at the
// start of s, or 0.
std::size_t unicode_space_prefix(std::string_view s) noexcept {
  // Bytes are compared unsigned, since a plain char above 0x7f may be negative and would never
  // equal 0xc2.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  // The lower bound on the third byte matters: without it, the test for 0x8a or less would also
  // accept bytes such as 0x20 that cannot continue a character.
  if (b(0) == 0xe2 && b(1) == 0x80 &&
      (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf) && b(2) >= 0x80) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b(0) == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (b(0) == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Same for a character that ends s.
std::size_t unicode_space_suffix(std::string_view s) noexcept {
  for (std::size_t n : {std::size_t{2}, std::size_t{3}}) {
    // The length has to equal n, so that the character really reaches the end of s. For a tail of
    // c2 a0 followed by "x", the three-byte try yields 2 and is rejected.
    if (s.size() >= n && unicode_space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) noexcept {
  for (;;) {
    if (s.empty()) return s;
    if (is_ascii_space(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    } else if (std::size_t n = unicode_space_prefix(s)) {
      s.remove_prefix(n);
    } else {
      break;
    }
  }
  for (;;) {
    if (s.empty()) return s;
    if (is_ascii_space(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    } else if (std::size_t n = unicode_space_suffix(s)) {
      s.remove_suffix(n);
    } else {
      break;
    }
  }
  return s;
}

std::string_view trim_domain(std::string_view s) noexcept {
  // White space goes first and is not trimmed again after the dots: " .a.com. " becomes "a.com",
  // but ". a.com" keeps its inner blank.
  s = trim_space(s);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Networks

namespace {

using u128 = unsigned __int128;

// The first byte becomes the most significant, so a prefix covers the top bits and integer order
// equals address order, which FamilyIndex needs.
std::uint32_t load_v4(const std::array<std::uint8_t, 4>& b) noexcept {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

u128 load_v6(const std::array<std::uint8_t, 16>& b) noexcept {
  u128 v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return v;
}

template <class U>
constexpr unsigned kBits = sizeof(U) * 8;

// The network mask of a prefix length, as an integer of the family's width.
template <class U>
U netmask(unsigned prefix) noexcept {
  // Shifting by the full width of the type would be undefined, so the zero prefix is handled
  // apart. For IPv4, prefix 24 shifts by 8 and gives 0xffffff00.
  if (prefix == 0) return 0;
  return static_cast<U>(~U{0} << (kBits<U> - prefix));
}

// Decimal 0..max without sign or leading zeros ("0" itself is fine).
std::optional<unsigned> parse_small_decimal(std::string_view s, unsigned max) noexcept {
  // Three digits are enough for every limit used here (32, 128 and 255) and keep v from
  // overflowing.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Splits "addr/len" at its only '/'.
std::optional<std::pair<std::string_view, std::string_view>> split_net(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, slash), text.substr(slash + 1)};
}

}  // namespace

bool Ipv4Net::contains(const std::array<std::uint8_t, 4>& ip) const noexcept {
  const std::uint32_t mask = netmask<std::uint32_t>(prefix);
  return (load_v4(ip) & mask) == (load_v4(addr) & mask);
}

bool Ipv6Net::contains(const std::array<std::uint8_t, 16>& ip) const noexcept {
  const u128 mask = netmask<u128>(prefix);
  return (load_v6(ip) & mask) == (load_v6(addr) & mask);
}

std::string Ipv4Net::to_string() const {
  return std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." + std::to_string(addr[2]) +
         "." + std::to_string(addr[3]) + "/" + std::to_string(prefix);
}

std::string Ipv6Net::to_string() const { return ipv6_to_string(addr) + "/" + std::to_string(prefix); }

std::optional<Ipv4Net> parse_ipv4_net(std::string_view text) noexcept {
  auto parts = split_net(text);
  if (!parts) return std::nullopt;
  auto len = parse_small_decimal(parts->second, 32);
  if (!len) return std::nullopt;
  Ipv4Net net;
  net.prefix = static_cast<std::uint8_t>(*len);
  std::string_view rest = parts->first;
  for (int i = 0; i < 4; ++i) {
    auto dot = rest.find('.');
    // The fourth octet takes all that is left, so "1.2.3.4.5/8" fails on the dot inside "4.5".
    // Host bits are kept as written, because FamilyIndex sorts by the written address.
    std::string_view octet = i < 3 ? rest.substr(0, dot) : rest;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    auto v = parse_small_decimal(octet, 255);
    if (!v) return std::nullopt;
    net.addr[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*v);
    if (i < 3) rest.remove_prefix(dot + 1);
  }
  return net;
}

std::optional<Ipv6Net> parse_ipv6_net(std::string_view text) noexcept {
  auto parts = split_net(text);
  if (!parts) return std::nullopt;
  auto len = parse_small_decimal(parts->second, 128);
  if (!len) return std::nullopt;
  // inet_pton needs a terminated string; the longest textual form is 45 bytes.
  char buf[64];
  if (parts->first.empty() || parts->first.size() >= sizeof(buf)) return std::nullopt;
  // An embedded NUL would end the string early for inet_pton, which could then accept the part
  // before it.
  if (parts->first.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, parts->first.data(), parts->first.size());
  buf[parts->first.size()] = '\0';
  Ipv6Net net;
  if (::inet_pton(AF_INET6, buf, net.addr.data()) != 1) return std::nullopt;
  net.prefix = static_cast<std::uint8_t>(*len);
  return net;
}

// ---------------------------------------------------------------------------
// Domain names

namespace {

std::optional<AclPolicy> find_policy(const PolicyMap& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<AclPolicy> DomainMatcher::apply(const Address& target) const {
  const auto* d = target.as_domain();
  if (d == nullptr) return std::nullopt;
  return match_name(d->name);
}

std::optional<AclPolicy> DomainMatcher::match_name(std::string_view name) const {
  if (names_.empty()) return std::nullopt;
  return find_policy(names_, trim_domain(name));
}

std::optional<AclPolicy> DomainSuffixMatcher::apply(const Address& target) const {
  const auto* d = target.as_domain();
  if (d == nullptr) return std::nullopt;
  return match_name(d->name);
}

std::optional<AclPolicy> DomainSuffixMatcher::match_name(std::string_view name) const {
  if (suffixes_.empty()) return std::nullopt;
  std::string_view rest = trim_domain(name);
  if (rest.empty()) return std::nullopt;
  // Bounded by the name's length: every round drops at least one byte.
  for (;;) {
    // The longest suffix is tried first, and only at label borders: "a.b.com" tries "a.b.com",
    // "b.com" and "com", so a rule for "b.com" does not match "xb.com". As trailing dots are
    // already gone, rest never becomes empty here.
    if (auto p = find_policy(suffixes_, rest)) return p;
    auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
}

// ---------------------------------------------------------------------------
// Keywords

namespace {

std::uint16_t byte_pair(const char* p) noexcept {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) |
                                    static_cast<unsigned char>(p[1]));
}

}  // namespace

// The filter has one bit for each of the 65536 possible byte pairs, in 1024 words. Indexes are
// appended in rising order, and match_name() relies on that when it stops at the first hit in a
// list.
KeywordMatcher::KeywordMatcher(Rules rules) : rules_(std::move(rules)), pair_bits_(65536 / 64) {
  for (std::uint32_t i = 0; i < rules_.size(); ++i) {
    const std::string& k = rules_[i].first;
    // A keyword of no or one byte has no leading pair to be filed under.
    if (k.size() < 2) {
      short_rules_.push_back(i);
      continue;
    }
    std::uint16_t pair = byte_pair(k.data());
    // For "co" the pair is 0x636f, or 25455, which is bit 47 of word 397.
    pair_bits_[pair / 64] |= std::uint64_t{1} << (pair % 64);
    by_pair_[pair].push_back(i);
  }
}

std::optional<AclPolicy> KeywordMatcher::apply(const Address& target) const {
  const auto* d = target.as_domain();
  if (d == nullptr) return std::nullopt;
  return match_name(d->name);
}

std::optional<AclPolicy> KeywordMatcher::match_name(std::string_view name) const {
  if (rules_.empty()) return std::nullopt;
  // The lowest index of any keyword found so far; rules_.size() means none.
  std::size_t best = rules_.size();
  // An empty keyword matches every name. The first hit ends the loop, since later entries have
  // higher indexes.
  for (std::uint32_t i : short_rules_) {
    if (i >= best) break;
    const std::string& k = rules_[i].first;
    if (k.empty() || name.find(k.front()) != std::string_view::npos) {
      best = i;
      break;
    }
  }
  // Writing pos + 1 < size() avoids the wrap that size() - 1 would suffer on an empty name. The
  // scan goes on after a hit, because a later position may hold an earlier rule: with "org" before
  // "abc", the name "abc.org" first finds "abc" and then "org", which wins.
  for (std::size_t pos = 0; pos + 1 < name.size(); ++pos) {
    std::uint16_t pair = byte_pair(name.data() + pos);
    // Most of the work is meant to end at this bit test; the map is consulted only for pairs that
    // begin some keyword.
    if ((pair_bits_[pair / 64] & (std::uint64_t{1} << (pair % 64))) == 0) continue;
    auto it = by_pair_.find(pair);
    if (it == by_pair_.end()) continue;
    for (std::uint32_t i : it->second) {
      if (i >= best) break;
      const std::string& k = rules_[i].first;
      if (name.size() - pos >= k.size() && name.compare(pos, k.size(), k) == 0) {
        best = i;
        break;
      }
    }
  }
  if (best == rules_.size()) return std::nullopt;
  return rules_[best].second;
}

// ---------------------------------------------------------------------------
// CIDR

namespace {

// Network addresses tend to end in zero bits while the slot number is taken from the low bits of
// the hash, so the high bits have to be mixed down.
std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

template <class U>
std::uint64_t hash_key(U key, unsigned prefix) noexcept {
  if constexpr (sizeof(U) == 16) {
    return mix64(static_cast<std::uint64_t>(key) ^
                 mix64(static_cast<std::uint64_t>(key >> 64) + prefix));
  } else {
    // A 32-bit address and its prefix fit side by side in 40 bits, so no two IPv4 networks share
    // an input to the mixer.
    return mix64((static_cast<std::uint64_t>(key) << 8) | prefix);
  }
}

// The rules of one address family, indexed for lookup.
template <class U>
class FamilyIndex {
 public:
  // nets: (written address, prefix, policy) in ascending (address, prefix)
  // order.
  void build(const std::vector<std::tuple<U, unsigned, AclPolicy>>& nets) {
    // Lengths run from 0 to the full width inclusive, hence the extra entry. Build an index only
    // once: slots_ is replaced below, but odd_ and lengths_ are only appended to.
    std::vector<bool> seen(kBits<U> + 1, false);
    std::size_t canonical = 0;
    for (const auto& [addr, prefix, policy] : nets) {
      if ((addr & ~netmask<U>(prefix)) == 0) ++canonical;
    }
    // The capacity stays a power of two, so that capacity minus one works as a mask. Twenty
    // indexed networks need at least 40 slots and get 64.
    std::size_t cap = 16;
    while (cap < canonical * 2) cap *= 2;
    slots_.assign(cap, Slot{});
    slot_mask_ = cap - 1;
    for (const auto& [addr, prefix, policy] : nets) {
      const U mask = netmask<U>(prefix);
      if ((addr & ~mask) != 0) {
        odd_.push_back(Odd{addr, prefix, addr & mask, (addr & mask) | ~mask, policy});
        continue;
      }
      seen[prefix] = true;
      insert(addr, prefix, policy);
    }
    for (unsigned p = 0; p <= kBits<U>; ++p) {
      if (seen[p]) lengths_.push_back(static_cast<std::uint8_t>(p));
    }
  }

  std::optional<AclPolicy> find(U ip) const {
    std::optional<AclPolicy> best;
    U best_addr = 0;
    unsigned best_prefix = 0;
    for (std::uint8_t p : lengths_) {
      const U key = ip & netmask<U>(p);
      if (auto hit = lookup(key, p)) {
        best = hit;
        best_addr = key;
        best_prefix = p;
        break;
      }
    }
    // A network written with host bits set wins when it contains the address
    // and sorts before the indexed answer.
    for (const Odd& o : odd_) {
      if (best && (o.written > best_addr || (o.written == best_addr && o.prefix > best_prefix))) {
        break;
      }
      if (o.first <= ip && ip <= o.last) return o.policy;
    }
    return best;
  }

 private:
  struct Slot {
    U key = 0;
    std::uint8_t prefix = 0;
    AclPolicy policy = AclPolicy::Proxy;
    bool used = false;
  };
  struct Odd {
    U written;
    unsigned prefix;
    U first;
    U last;
    AclPolicy policy;
  };

  void insert(U key, unsigned prefix, AclPolicy policy) {
    std::size_t i = hash_key(key, prefix) & slot_mask_;
    while (slots_[i].used) {
      if (slots_[i].key == key && slots_[i].prefix == prefix) {
        // A repeated network takes the later policy and uses no further slot.
        slots_[i].policy = policy;
        return;
      }
      // Probing wraps round at the end of the table; lookup() must step in the same way to find
      // what was stored here.
      i = (i + 1) & slot_mask_;
    }
    slots_[i] = Slot{key, static_cast<std::uint8_t>(prefix), policy, true};
  }

  // The table is at most half full, so a probe run always ends at a free slot.
  std::optional<AclPolicy> lookup(U key, unsigned prefix) const {
    std::size_t i = hash_key(key, prefix) & slot_mask_;
    while (slots_[i].used) {
      if (slots_[i].key == key && slots_[i].prefix == prefix) return slots_[i].policy;
      i = (i + 1) & slot_mask_;
    }
    return std::nullopt;
  }

  std::vector<Slot> slots_;
  std::size_t slot_mask_ = 0;
  std::vector<std::uint8_t> lengths_;  // prefix lengths of indexed networks, ascending
  std::vector<Odd> odd_;               // networks with host bits set, in list order
};

}  // namespace

struct CidrMatcher::Index {
  FamilyIndex<std::uint32_t> v4;
  FamilyIndex<u128> v6;
};

CidrMatcher::CidrMatcher() : CidrMatcher(V4Rules{}, V6Rules{}) {}

CidrMatcher::CidrMatcher(V4Rules v4, V6Rules v6)
    : v4_(std::move(v4)), v6_(std::move(v6)), index_(std::make_unique<Index>()) {
  std::vector<std::tuple<std::uint32_t, unsigned, AclPolicy>> n4;
  n4.reserve(v4_.size());
  // The rules are handed over in list order, which must already be ascending by address and
  // prefix, as build() does not sort.
  for (const auto& [net, policy] : v4_) n4.emplace_back(load_v4(net.addr), net.prefix, policy);
  index_->v4.build(n4);
  std::vector<std::tuple<u128, unsigned, AclPolicy>> n6;
  n6.reserve(v6_.size());
  for (const auto& [net, policy] : v6_) n6.emplace_back(load_v6(net.addr), net.prefix, policy);
  index_->v6.build(n6);
}

// These members are defined here because destroying or moving the index needs the full Index type.
// A moved-from matcher no longer has an index.
CidrMatcher::~CidrMatcher() = default;
CidrMatcher::CidrMatcher(CidrMatcher&&) noexcept = default;
CidrMatcher& CidrMatcher::operator=(CidrMatcher&&) noexcept = default;

std::optional<AclPolicy> CidrMatcher::apply(const Address& target) const {
  const auto* s = target.as_socket();
  if (s == nullptr) return std::nullopt;
  return match_ip(*s);
}

std::optional<AclPolicy> CidrMatcher::match_ip(const SocketAddr& ip) const {
  if (ip.is_ipv4()) {
    if (v4_.empty()) return std::nullopt;
    return index_->v4.find(load_v4(ip.v4_bytes()));
  }
  if (v6_.empty()) return std::nullopt;
  return index_->v6.find(load_v6(ip.v6_bytes()));
}

std::optional<AclPolicy> CidrMatcher::match_ip_linear(const SocketAddr& ip) const {
  if (ip.is_ipv4()) {
    const auto bytes = ip.v4_bytes();
    // Takes the first containing network in list order without using the index, which makes it a
    // plain yardstick for find().
    for (const auto& [net, policy] : v4_) {
      if (net.contains(bytes)) return policy;
    }
    return std::nullopt;
  }
  for (const auto& [net, policy] : v6_) {
    if (net.contains(ip.v6_bytes())) return policy;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// White hosts

std::optional<AclPolicy> WhiteHostMatcher::apply(const Address& target) const {
  // Direct is the only policy a listed host can get; any other target is left undecided.
  if (hosts_.empty() || !hosts_.contains(target)) return std::nullopt;
  return AclPolicy::Direct;
}

}  // namespace zorvik::acl

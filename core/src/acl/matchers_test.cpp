/*
 * Exercises the matchers, the network parsers, the trimming helpers and the policy conversions.
 * The two randomised tests collect rules in a std::map, whose ascending iteration gives the sorted
 * list the matcher constructors require, and compare each answer with a plain first-match walk.
 * The remaining tests use fixed cases. Both generators have fixed seeds, so a failure repeats, but
 * adding or moving one draw changes the cases after it.
 */
#include "acl/matchers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace zorvik::acl {
namespace {

// Gives no decision a text of its own, so a failed comparison prints words on both sides.
std::string show(std::optional<AclPolicy> p) {
  return p ? std::string(display_text(*p)) : std::string("none");
}

// Relies on the policies having the values 0 to 2; a policy added after them would not be drawn
// until the range is widened.
AclPolicy random_policy(std::mt19937& rng) {
  return static_cast<AclPolicy>(std::uniform_int_distribution<int>(0, 2)(rng));
}

// The index must give the first-match answer of the ordered list for every
// address. Addresses and networks are drawn from a small corner of the space
// so that networks nest and overlap a lot, some written with host bits set.
TEST(CidrMatcher, IndexAgreesWithOrderedScan) {
  std::mt19937 rng(20240501);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::map<Ipv4Net, AclPolicy> v4;
    std::map<Ipv6Net, AclPolicy> v6;
    const int count = 1 + round * 10;
    // Mostly long prefixes, so that the short ones do not cover everything.
    auto prefix = [&](unsigned bits) {
      // One draw in eight takes any length from 0 to bits; the others take the last 13 lengths,
      // 20..32 for IPv4 and 116..128 for IPv6.
      return static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % (bits + 1)
                                                      : bits - 12 + rng() % 13);
    };
    for (int i = 0; i < count; ++i) {
      Ipv4Net n4;
      n4.addr = {10, 0, static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng() % 64)};
      n4.prefix = prefix(32);
      if (rng() % 3 != 0) {  // mostly canonical networks
        for (int b = n4.prefix; b < 32; ++b) n4.addr[b / 8] &= ~(0x80u >> (b % 8));
      }
      // A network drawn twice keeps its last policy, so the lists can be shorter than count and
      // hold no duplicates.
      v4[n4] = random_policy(rng);

      Ipv6Net n6;
      n6.addr[0] = 0x20;
      n6.addr[1] = 0x01;
      n6.addr[14] = static_cast<std::uint8_t>(rng() % 4);
      n6.addr[15] = static_cast<std::uint8_t>(rng() % 64);
      n6.prefix = prefix(128);
      if (rng() % 3 != 0) {
        for (int b = n6.prefix; b < 128; ++b) n6.addr[b / 8] &= ~(0x80u >> (b % 8));
      }
      v6[n6] = random_policy(rng);
    }
    const CidrMatcher m(CidrMatcher::V4Rules(v4.begin(), v4.end()),
                        CidrMatcher::V6Rules(v6.begin(), v6.end()));
    for (int q = 0; q < 400; ++q) {
      const auto a4 = SocketAddr::v4({static_cast<std::uint8_t>(rng() % 8 == 0 ? 11 : 10), 0,
                                      static_cast<std::uint8_t>(rng() % 5),
                                      static_cast<std::uint8_t>(rng() % 70)},
                                     80);
      ASSERT_EQ(show(m.match_ip(a4)), show(m.match_ip_linear(a4))) << a4;
      SocketAddr::V6Bytes b6{};
      b6[0] = 0x20;
      b6[1] = static_cast<std::uint8_t>(rng() % 8 == 0 ? 2 : 1);
      b6[14] = static_cast<std::uint8_t>(rng() % 5);
      b6[15] = static_cast<std::uint8_t>(rng() % 70);
      const auto a6 = SocketAddr::v6(b6, 80);
      ASSERT_EQ(show(m.match_ip(a6)), show(m.match_ip_linear(a6))) << a6;
    }
  }
}

TEST(CidrMatcher, EmptyListsAndDomainTargets) {
  const CidrMatcher empty;
  EXPECT_EQ(empty.match_ip(SocketAddr::v4({1, 2, 3, 4}, 1)), std::nullopt);
  EXPECT_EQ(empty.match_ip(SocketAddr::v6({}, 1)), std::nullopt);
  // Prefix 0 contains every address of its family, and the two policies differ, so the answer
  // shows which list was used.
  const CidrMatcher all({{Ipv4Net{{0, 0, 0, 0}, 0}, AclPolicy::Reject}},
                        {{Ipv6Net{{}, 0}, AclPolicy::Direct}});
  // The name looks like an IPv4 address that the list would match, yet a domain target gets no
  // decision.
  EXPECT_EQ(all.apply(Address::domain("1.2.3.4", 80)), std::nullopt);
  EXPECT_EQ(all.apply(Address(SocketAddr::v4({1, 2, 3, 4}, 1))), AclPolicy::Reject);
  EXPECT_EQ(all.apply(Address(SocketAddr::v6({}, 1))), AclPolicy::Direct);
}

TEST(NetworkParse, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    const char* v4;  // normalised text, or nullptr when refused as IPv4
    const char* v6;  // same for IPv6
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", nullptr},
      {"10.0.0.5/24", "10.0.0.5/24", nullptr},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0", nullptr},
      {"255.255.255.255/32", "255.255.255.255/32", nullptr},
      {"2001:db8::/32", nullptr, "2001:db8::/32"},
      {"::ffff:1.2.3.4/128", nullptr, "::ffff:1.2.3.4/128"},
      {"::/0", nullptr, "::/0"},
      {"10.0.0.1", nullptr, nullptr},
      {"10.0.0.0/33", nullptr, nullptr},
      {"10.0.0/8", nullptr, nullptr},
      {"10.0.0.0.0/8", nullptr, nullptr},
      {"256.0.0.0/8", nullptr, nullptr},
      {"010.0.0.0/8", nullptr, nullptr},
      {"10.0.0.0/08", nullptr, nullptr},
      {"10.0.0.0/+8", nullptr, nullptr},
      {" 10.0.0.0/8", nullptr, nullptr},
      {"10.0.0.0/8 ", nullptr, nullptr},
      {"10.0.0.0/", nullptr, nullptr},
      {"/8", nullptr, nullptr},
      {"::1/129", nullptr, nullptr},
      {"fe80::1%1/64", nullptr, nullptr},
      {"2001:db8::/32/1", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v4 = parse_ipv4_net(c.text);
    auto v6 = parse_ipv6_net(c.text);
    // Refusal becomes a word so that one comparison covers both outcomes. The left side is a
    // std::string, so the texts are compared, not the pointers.
    EXPECT_EQ(v4 ? v4->to_string() : "refused", c.v4 ? c.v4 : "refused");
    EXPECT_EQ(v6 ? v6->to_string() : "refused", c.v6 ? c.v6 : "refused");
  }
}

// The bucketed search must answer as the plain walk does: the first keyword
// in list order that the name contains.
TEST(KeywordMatcher, AgreesWithPlainWalk) {
  std::mt19937 rng(77);
  // Four letters and short words make keywords overlap and occur in names often.
  const std::string alphabet = "ab.c";
  // The length runs from 0 to max_len inclusive, so empty names are queried as well.
  auto word = [&](int max_len) {
    std::string w;
    const int len = static_cast<int>(rng() % static_cast<unsigned>(max_len + 1));
    for (int i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  for (int round = 0; round < 50; ++round) {
    std::map<std::string, AclPolicy> sorted;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      std::string k = word(4);
      // An empty keyword sorts first and occurs in every name, so it decides every query of its
      // round; if it were frequent, the other keywords would hardly be tested.
      if (k.empty() && rng() % 4 != 0) k = "c";  // the empty keyword only now and then
      sorted[k] = random_policy(rng);
    }
    const KeywordMatcher m(KeywordMatcher::Rules(sorted.begin(), sorted.end()));
    for (int q = 0; q < 200; ++q) {
      const std::string name = word(10);
      std::optional<AclPolicy> want;
      for (const auto& [k, p] : m.rules()) {
        // find("") returns 0 even for an empty name, so the empty keyword must match there too.
        if (name.find(k) != std::string::npos) {
          want = p;
          break;
        }
      }
      ASSERT_EQ(show(m.match_name(name)), show(want)) << "name '" << name << "' round " << round;
    }
  }
  EXPECT_EQ(KeywordMatcher().match_name("anything"), std::nullopt);
  EXPECT_EQ(KeywordMatcher({{"a", AclPolicy::Direct}}).apply(Address(SocketAddr())),
            std::nullopt);
}

TEST(Trim, SpaceAndDomainForms) {
  struct Case {
    std::string in;
    std::string space;
    std::string domain;
  };
  // Some literals are split after a hex escape because a following 'a' would be read as one more
  // hex digit. The lone \xc2 is an incomplete UTF-8 sequence and must stay.
  const Case cases[] = {
      {"  a.b \t", "a.b", "a.b"},
      {"..a.b..", "..a.b..", "a.b"},
      {" .a.b. ", ".a.b.", "a.b"},
      {". a.b", ". a.b", " a.b"},  // white space first, then dots: the inner blank stays
      {"\xc2\xa0" "a\xe3\x80\x80", "a", "a"},
      {"\xe2\x80\x8a" "x\xe2\x80\xa9", "x", "x"},
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // zero width: not a space
      {"\xc2", "\xc2", "\xc2"},
      {"\v\f\r\n", "", ""},
      {"...", "...", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_space(c.in), c.space) << c.in;
    EXPECT_EQ(trim_domain(c.in), c.domain) << c.in;
  }
}

TEST(AclPolicy, BytesAndTexts) {
  EXPECT_EQ(to_byte(AclPolicy::Proxy), 0);
  EXPECT_EQ(to_byte(AclPolicy::Direct), 1);
  EXPECT_EQ(to_byte(AclPolicy::Reject), 2);
  EXPECT_EQ(to_byte(std::nullopt), kNoDecision);
  EXPECT_EQ(from_byte(2), AclPolicy::Reject);
  // Bytes above the last policy must give no decision instead of an invalid enum value.
  EXPECT_EQ(from_byte(3), std::nullopt);
  EXPECT_EQ(from_byte(255), std::nullopt);
  EXPECT_EQ(display_text(AclPolicy::Direct), "Direct");
  // Parsing is case-sensitive: the upper-case spelling is accepted, the mixed-case one refused.
  EXPECT_EQ(parse_policy("REJECT"), AclPolicy::Reject);
  EXPECT_EQ(parse_policy("Reject"), std::nullopt);
}

}  // namespace
}  // namespace zorvik::acl

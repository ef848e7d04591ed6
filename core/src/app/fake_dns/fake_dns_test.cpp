#include "app/fake_dns/fake_dns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {
namespace {

namespace ip = boost::asio::ip;
using std::chrono::seconds;

// A FakeDns on a clock the test moves by hand.
class FakeDnsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDns> make(FakeDns::Settings settings = {}) {
    // The clock reads now_ through this, so a FakeDns made here must not be used after the fixture
    // is gone. Any clock a test put in the settings is replaced.
    settings.clock = [this] { return now_; };
    auto fake = FakeDns::create(std::move(settings));
    EXPECT_TRUE(fake.has_value());
    return *fake;
  }

  void advance(std::chrono::steady_clock::duration d) { now_ += d; }

  static dns::Message query(std::string_view name, dns::RecordType type = dns::RecordType::a) {
    dns::Message m;
    m.header.id = 0x1234;
    m.header.rd = true;
    m.questions.emplace_back(*dns::Name::from_text(name), type, dns::RecordClass::in);
    return m;
  }

  // The one address the fake answer carries.
  static ip::address answer(FakeDns& fake, std::string_view name,
                            dns::RecordType type = dns::RecordType::a) {
    auto r = lookup_fake_dns(fake, query(name, type));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r || r->answers.size() != 1) return {};
    const auto* a = std::get_if<dns::A>(&r->answers[0].data);
    EXPECT_NE(a, nullptr);
    return a ? ip::address(a->address) : ip::address();
  }

  static ip::address v4(const char* text) { return ip::make_address(text); }

  // Time stands still between calls to advance, so entries made in one loop share a stamp and
  // their list order alone decides which is oldest.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

TEST_F(FakeDnsTest, FirstAnswerHasTheFirstHostAddressAndTheFixedShape) {
  auto fake = make();
  dns::Message request = query("example.com.");
  request.header.cd = true;
  request.header.opcode = dns::Opcode::query;
  auto r = lookup_fake_dns(*fake, request);
  ASSERT_TRUE(r.has_value());
  const dns::Header& h = r->header;
  EXPECT_EQ(h.id, 0x1234);
  EXPECT_TRUE(h.qr);
  EXPECT_FALSE(h.aa);
  EXPECT_FALSE(h.tc);
  EXPECT_TRUE(h.rd);
  EXPECT_TRUE(h.ra);
  EXPECT_FALSE(h.ad);
  EXPECT_TRUE(h.cd);
  EXPECT_EQ(h.rcode, dns::Rcode::no_error);
  ASSERT_EQ(r->questions.size(), 1u);
  EXPECT_EQ(r->questions[0], request.questions[0]);
  ASSERT_EQ(r->answers.size(), 1u);
  const dns::Record& rec = r->answers[0];
  EXPECT_TRUE(rec.name.equals_exact(request.questions[0].name));
  EXPECT_EQ(rec.type, dns::RecordType::a);
  EXPECT_EQ(rec.rclass, dns::RecordClass::in);
  EXPECT_EQ(rec.ttl, 20u);
  EXPECT_EQ(std::get<dns::A>(rec.data).address, v4("198.18.0.1").to_v4());
  EXPECT_TRUE(r->authorities.empty());
  EXPECT_TRUE(r->additionals.empty());
  EXPECT_FALSE(r->edns.has_value());
  // The answer goes on the wire as it stands.
  EXPECT_TRUE(dns::encode(*r).has_value());

  // Same name without the dot: same entry. A capital letter: another name.
  EXPECT_EQ(answer(*fake, "example.com"), v4("198.18.0.1"));
  EXPECT_EQ(answer(*fake, "Example.com"), v4("198.18.0.2"));
  EXPECT_EQ(fake->qurey_domain(v4("198.18.0.1")), "example.com");
  EXPECT_EQ(fake->qurey_domain(v4("198.18.0.2")), "Example.com");
  EXPECT_EQ(fake->qurey_domain(v4("198.18.0.3")), std::nullopt);
  EXPECT_EQ(fake->qurey_domain(ip::make_address("fc00::1")), std::nullopt);
}

TEST_F(FakeDnsTest, EveryQuestionTypeGetsTheNamesARecord) {
  auto fake = make();
  const ip::address a = answer(*fake, "multi.example");
  for (auto type : {dns::RecordType::aaaa, dns::RecordType::mx, dns::RecordType::txt,
                    dns::RecordType::ptr, static_cast<dns::RecordType>(4242)}) {
    auto r = lookup_fake_dns(*fake, query("multi.example", type));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->answers.size(), 1u);
    EXPECT_EQ(r->answers[0].type, dns::RecordType::a);
    EXPECT_EQ(r->questions[0].type, type);
    EXPECT_EQ(ip::address(std::get<dns::A>(r->answers[0].data).address), a);
  }
  // The key comes from the name alone, so six lookups with different types share one entry.
  EXPECT_EQ(fake->size(), 1u);
}

TEST_F(FakeDnsTest, RequestWithoutQuestionFailsAndChangesNothing) {
  auto fake = make();
  answer(*fake, "one.example");
  dns::Message empty;
  auto r = lookup_fake_dns(*fake, empty);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "local dns,request msg not contain query");
  EXPECT_EQ(fake->size(), 1u);
  // Getting the second host shows that the failed request did not advance the cursor either.
  EXPECT_EQ(answer(*fake, "two.example"), v4("198.18.0.2"));
}

TEST_F(FakeDnsTest, CursorWrapsAfterTheLastHostAddress) {
  auto fake = make();
  ip::address last;
  for (int i = 0; i < 65534; ++i) last = *fake->fake_ip("n" + std::to_string(i));
  EXPECT_EQ(last, v4("198.18.255.254"));
  EXPECT_EQ(*fake->fake_ip("after.wrap"), v4("198.18.0.1"));
  EXPECT_EQ(fake->qurey_domain(v4("198.18.0.1")), "after.wrap");
  EXPECT_EQ(fake->size(), 10240u);
}

TEST_F(FakeDnsTest, EntriesExpireAfterAnHourIdle) {
  auto fake = make();
  const ip::address a = *fake->fake_ip("idle.example");
  advance(seconds(3600));  // exactly an hour idle: still live
  EXPECT_EQ(fake->qurey_domain(a), "idle.example");
  advance(seconds(3600) + std::chrono::nanoseconds(1));
  EXPECT_EQ(fake->qurey_domain(a), std::nullopt);
  EXPECT_EQ(fake->size(), 0u);
  // The name is new again and the cursor has moved on, so it gets 198.18.0.2.
  EXPECT_NE(*fake->fake_ip("idle.example"), a);
}

TEST_F(FakeDnsTest, NameQueriedHourlyKeepsItsAddressThroughWraps) {
  auto fake = make();
  const ip::address kept = *fake->fake_ip("kept.example");
  int other = 0;
  // 14 rounds of 5000 new names wrap the 65534-address cursor.
  for (int round = 0; round < 14; ++round) {
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(fake->fake_ip("o" + std::to_string(other++)));
    advance(seconds(1800));
    EXPECT_EQ(*fake->fake_ip("kept.example"), kept) << "round " << round;
  }
  EXPECT_EQ(fake->qurey_domain(kept), "kept.example");
}

// Hand-out after a wrap must never give a live name's address to another name.
TEST_F(FakeDnsTest, WrapSkipsAddressesStillHeldByLiveNames) {
  FakeDns::Settings s;
  s.v4_net = "10.0.0.0/29";  // hosts 10.0.0.1 .. 10.0.0.6
  auto fake = make(s);
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) ASSERT_TRUE(fake->fake_ip(n));
  advance(seconds(3000));
  EXPECT_EQ(*fake->fake_ip("a"), v4("10.0.0.1"));
  advance(seconds(1000));  // b..f idle 4000 s, a 1000 s
  EXPECT_EQ(*fake->fake_ip("g"), v4("10.0.0.2"));
  EXPECT_EQ(fake->qurey_domain(v4("10.0.0.1")), "a");
  EXPECT_EQ(*fake->fake_ip("a"), v4("10.0.0.1"));
}

TEST_F(FakeDnsTest, FullSmallNetworkReusesTheLeastRecentAddressForBothDirections) {
  FakeDns::Settings s;
  s.v4_net = "10.0.0.0/29";
  auto fake = make(s);
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const auto& n : names) ASSERT_TRUE(fake->fake_ip(n));
  // g and h took the addresses of a and b; a and b are gone in both directions.
  EXPECT_EQ(fake->qurey_domain(v4("10.0.0.1")), "g");
  EXPECT_EQ(fake->qurey_domain(v4("10.0.0.2")), "h");
  EXPECT_EQ(fake->size(), 6u);
  // Every live name still maps back to itself.
  for (const auto& n : names) {
    auto a = fake->fake_ip(n);
    ASSERT_TRUE(a);
    EXPECT_EQ(fake->qurey_domain(*a), n) << n;
  }
}

TEST_F(FakeDnsTest, ForwardHitsKeepTheReverseEntryAlive) {
  auto fake = make();
  const ip::address a = *fake->fake_ip("often.asked");
  // The four rounds add up to 12000 s, far beyond the hour, yet each hit restarts the idle time,
  // so the final gap of 3000 s is still within it.
  for (int i = 0; i < 4; ++i) {
    advance(seconds(3000));
    EXPECT_EQ(*fake->fake_ip("often.asked"), a);
  }
  advance(seconds(3000));
  EXPECT_EQ(fake->qurey_domain(a), "often.asked");
}

TEST_F(FakeDnsTest, FullTableEvictsTheLeastRecentlyUsedName) {
  auto fake = make();
  std::vector<ip::address> addrs;
  for (int i = 0; i < 10240; ++i) addrs.push_back(*fake->fake_ip("n" + std::to_string(i)));
  ASSERT_EQ(fake->size(), 10240u);
  EXPECT_EQ(fake->qurey_domain(addrs[0]), "n0");  // n0 is now the most recent
  ASSERT_TRUE(fake->fake_ip("newcomer"));
  EXPECT_EQ(fake->size(), 10240u);
  EXPECT_EQ(fake->qurey_domain(addrs[1]), std::nullopt);
  EXPECT_EQ(fake->qurey_domain(addrs[0]), "n0");
  EXPECT_EQ(*fake->fake_ip("n2"), addrs[2]);
}

TEST(FakeDnsKey, TextFormOfTheQuestionName) {
  // Backslashes are doubled for C++: the row with 032 is a label with a space in it, and its
  // escaped text must come out as it went in. In the two mnchen rows the expected bytes C3 BC are
  // U+00FC in UTF-8, and upper-case input gives the same key.
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"example.com.", "example.com"},
      {"Example.COM", "Example.COM"},
      {".", ""},
      {"xn--mnchen-3ya.de.", "m\xC3\xBCnchen.de"},
      {"XN--MNCHEN-3YA.de", "m\xC3\xBCnchen.de"},
      {"xn--ab_c.example", "xn--ab_c.example"},  // not valid punycode: kept
      {"a\\032b.example", "a\\032b.example"},
      {"dot\\.inside.example", "dot\\.inside.example"},
  };
  for (const auto& c : cases) {
    auto name = dns::Name::from_text(c.name);
    ASSERT_TRUE(name.has_value()) << c.name;
    EXPECT_EQ(fake_dns_key(*name), c.key) << c.name;
  }
}

TEST(FakeDnsNetworks, HostRangesAndMembership) {
  struct Case {
    const char* cidr;
    const char* first;
    const char* last;
  } cases[] = {
      {"198.18.1.1/16", "198.18.0.1", "198.18.255.254"},
      {"10.0.0.4/30", "10.0.0.5", "10.0.0.6"},
      {"10.0.0.4/31", "10.0.0.4", "10.0.0.5"},
      {"10.0.0.9/32", "10.0.0.9", "10.0.0.9"},
  };
  for (const auto& c : cases) {
    auto net = Ipv4Net::parse(c.cidr);
    ASSERT_TRUE(net) << c.cidr;
    EXPECT_EQ(net->first_host(), ip::make_address_v4(c.first).to_uint()) << c.cidr;
    EXPECT_EQ(net->last_host(), ip::make_address_v4(c.last).to_uint()) << c.cidr;
  }

  auto fake = FakeDns::create();
  ASSERT_TRUE(fake);
  // Membership includes both ends of the IPv4 network. For fc00::/8 only the first byte counts, so
  // fcff:ffff:: is in and fd00::1, in the next loop, is out.
  for (const char* in : {"198.18.0.0", "198.18.255.255", "fc00::1", "fcff:ffff::"}) {
    EXPECT_TRUE((*fake)->is_fake(ip::make_address(in))) << in;
  }
  for (const char* out : {"198.17.255.255", "198.19.0.0", "fd00::1", "::1"}) {
    EXPECT_FALSE((*fake)->is_fake(ip::make_address(out))) << out;
  }

  // In order: no prefix, a prefix above 32, an address that does not parse, and no digits after
  // the slash.
  for (const char* bad : {"198.18.1.1", "198.18.1.1/33", "x/8", "198.18.1.1/"}) {
    FakeDns::Settings s;
    s.v4_net = bad;
    auto r = FakeDns::create(s);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "fake dns ip cidr config failed");
  }
}

TEST(FakeDnsThreads, ConcurrentCallersAgreeOnEveryMapping) {
  auto fake = *FakeDns::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fake, t] {
      for (int i = 0; i < 3000; ++i) {
        // 7 shares no factor with 200, so each thread visits all 200 names, 15 times over its 3000
        // steps, and t shifts the starting name. 200 names are well under the capacity, so none is
        // evicted.
        auto a = fake->fake_ip("host" + std::to_string((i * 7 + t) % 200));
        if (a) fake->qurey_domain(*a);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fake->size(), 200u);
  for (int i = 0; i < 200; ++i) {
    const std::string name = "host" + std::to_string(i);
    auto a = fake->fake_ip(name);
    ASSERT_TRUE(a);
    EXPECT_EQ(fake->qurey_domain(*a), name);
  }
}

}  // namespace
}  // namespace zorvik

/*
 * Tests how queries and responses are built and how addresses are drawn from an answer. Queries
 * are compared byte for byte with wire data spelled out by hand, responses field by field. Address
 * extraction runs a table of cases through all five lookup functions, with the per-family
 * expectations derived from one mixed list.
 */
#include "app/dns/message/builders.hpp"
#include "app/dns/message/test_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::dns {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using test::Wire;

Name name(std::string_view text) { return Name::from_text(text).value(); }

TEST(DnsBuilders, QueryHasTheStandardLayout) {
  Wire plain;
  // Flags 0x0100 are the RD bit alone, and type 28 in class 1 is AAAA in IN. The capital E must
  // survive, since encoding keeps the case of a name.
  plain.header(0xbeef, 0x0100, 1, 0, 0, 0).name({"Example", "org"}).u16(28).u16(1);
  EXPECT_EQ(encode(make_query(0xbeef, name("Example.org"), RecordType::aaaa)).value(), plain.b);

  Wire with_edns;
  with_edns.header(0x0001, 0x0100, 1, 0, 0, 1).name({"a"}).u16(1).u16(1);
  // The OPT record has a root name (the single 0 byte), type 41, the UDP size in its class field
  // and the DNSSEC OK bit 0x8000 in its TTL. The 1232 comes from the default of Edns, so changing
  // that default breaks this test.
  with_edns.u8(0).rr(41, 1232, 0x00008000, 0);
  Edns edns;
  edns.dnssec_ok = true;
  EXPECT_EQ(encode(make_query(1, name("a"), RecordType::a, edns)).value(), with_edns.b);
}

TEST(DnsBuilders, ResponseCopiesFromTheQuery) {
  auto query = parse(test::stub_query().b).value();
  // The query is altered so that copied and cleared parts can be told apart: a second question
  // that must not come back, CD set although the response must have it clear, and RD turned off to
  // show that it is copied and not simply set.
  query.questions.push_back({name("second.example"), RecordType::a, RecordClass::in});
  query.header.cd = true;
  query.header.rd = false;
  const Record fake = Record::a(query.questions[0].name, 20, make_address_v4("198.18.0.1"));
  const Message r = make_response(query, {fake}, Rcode::no_error);
  EXPECT_EQ(r.header.id, 0x1a2b);
  EXPECT_TRUE(r.header.qr);
  EXPECT_TRUE(r.header.ra);
  EXPECT_FALSE(r.header.rd);  // copied
  EXPECT_FALSE(r.header.aa || r.header.tc || r.header.ad || r.header.cd);
  EXPECT_EQ(r.header.opcode, Opcode::query);
  ASSERT_EQ(r.questions.size(), 1u);
  EXPECT_EQ(r.questions[0], query.questions[0]);
  EXPECT_EQ(r.answers, std::vector<Record>{fake});
  EXPECT_FALSE(r.edns.has_value());

  // With no question to copy, make_response must leave the section empty. The round trip works
  // without EDNS because this rcode fits the four bits of the header.
  const Message refused = make_response(Message{}, {}, Rcode::not_imp);
  EXPECT_TRUE(refused.questions.empty());
  EXPECT_EQ(refused.header.rcode, Rcode::not_imp);
  auto back = parse(encode(refused).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header.rcode, Rcode::not_imp);
}

TEST(DnsBuilders, AddressesFollowTheCnameChain) {
  using Found = std::vector<TtlAddress<address>>;
  const auto v4 = [](const char* a) { return address(make_address_v4(a)); };
  const auto v6 = [](const char* a) { return address(make_address_v6(a)); };
  const auto query = [](const char* q) {
    return make_query(1, name(q), RecordType::a);
  };
  struct Case {
    std::string label;
    Message response;
    Found expected;
  };
  std::vector<Case> cases;
  cases.push_back({"captured answer", parse(test::server_answer().b).value(),
                   {{v4("93.184.216.34"), 60}, {v4("93.184.216.35"), 60}}});
  // The links stand out of order, so one pass over the records is not enough. The chain goes from
  // www to b (TTL 30) and on to c (TTL 300), so its minimum is 30: the A record's 100 drops to 30,
  // while the AAAA record keeps its own 10.
  cases.push_back({"two links, smallest TTL wins, other owners ignored",
                   make_response(query("www.example"),
                                 {Record::a(name("other.example"), 9, make_address_v4("192.0.2.9")),
                                  Record::cname(name("b.example"), 300, name("c.example")),
                                  Record::a(name("c.example"), 100, make_address_v4("192.0.2.1")),
                                  Record::cname(name("www.example"), 30, name("b.example")),
                                  Record::aaaa(name("c.example"), 10, make_address_v6("2001:db8::1"))},
                                 Rcode::no_error),
                   {{v4("192.0.2.1"), 30}, {v6("2001:db8::1"), 10}}});
  cases.push_back({"names match without case",
                   make_response(query("WWW.Example.COM"),
                                 {Record::a(name("www.example.com"), 5, make_address_v4("192.0.2.5"))},
                                 Rcode::no_error),
                   {{v4("192.0.2.5"), 5}}});
  // Both CNAME records are used up and the walk is back at a.example. That name has an address,
  // but it still owns a CNAME, so the address must not be returned.
  cases.push_back({"CNAME loop gives nothing",
                   make_response(query("a.example"),
                                 {Record::cname(name("a.example"), 5, name("b.example")),
                                  Record::cname(name("b.example"), 5, name("a.example")),
                                  Record::a(name("a.example"), 5, make_address_v4("192.0.2.6"))},
                                 Rcode::no_error),
                   {}});
  cases.push_back({"chain ending without an address",
                   make_response(query("a.example"),
                                 {Record::cname(name("a.example"), 5, name("gone.example"))},
                                 Rcode::no_error),
                   {}});
  {
    // The owner name matches the question here, so only the section keeps these records out.
    Message m = make_response(query("a.example"), {}, Rcode::no_error);
    m.additionals.push_back(Record::a(name("a.example"), 5, make_address_v4("192.0.2.7")));
    m.authorities.push_back(Record::a(name("a.example"), 5, make_address_v4("192.0.2.8")));
    cases.push_back({"addresses outside the answer section", m, {}});
  }
  {
    // Without a question there is no name to start from, even though an address is present.
    Message m;
    m.answers.push_back(Record::a(name("a.example"), 5, make_address_v4("192.0.2.7")));
    cases.push_back({"no question", m, {}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(answer_addresses(c.response), c.expected);
    std::vector<TtlAddress<boost::asio::ip::address_v4>> only4;
    std::vector<TtlAddress<boost::asio::ip::address_v6>> only6;
    // Splits the mixed list by family and keeps order and TTLs, which is what answer_v4 and
    // answer_v6 must return.
    for (const auto& f : c.expected) {
      if (f.address.is_v4()) only4.push_back({f.address.to_v4(), f.ttl});
      else only6.push_back({f.address.to_v6(), f.ttl});
    }
    EXPECT_EQ(answer_v4(c.response), only4);
    EXPECT_EQ(answer_v6(c.response), only6);
    // The first_ functions must be empty exactly when their family has no address; the value is
    // compared only when one is expected.
    EXPECT_EQ(first_v4(c.response).has_value(), !only4.empty());
    if (!only4.empty()) {
      EXPECT_EQ(*first_v4(c.response), only4.front());
    }
    EXPECT_EQ(first_v6(c.response).has_value(), !only6.empty());
    if (!only6.empty()) {
      EXPECT_EQ(*first_v6(c.response), only6.front());
    }
  }
}

}  // namespace
}  // namespace zorvik::dns

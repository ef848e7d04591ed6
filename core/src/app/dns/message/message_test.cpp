/*
 * Exercises the DNS message reader and writer against each other and against hand-built wire
 * bytes. Valid messages go through parse and encode in both directions, and the results are
 * compared both as structures and byte for byte, since comparing structures alone would miss
 * changes of letter case. Tables of malformed bytes and of unwritable messages pair each case with
 * a fragment of the error text, so a refusal for the wrong reason also fails. The last tests run
 * encode_into on small buffers and check what truncation keeps, with sizes worked out from the
 * wire layout. The tests share no mutable state and can run in any order.
 */
#include "app/dns/message/message.hpp"
#include "app/dns/message/test_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zorvik::dns {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using test::server_answer;
using test::stub_query;
using test::Wire;

// Takes the parsed name without checking for an error, so it is meant for literals that are known
// to be valid names.
Name name(std::string_view text) { return Name::from_text(text).value(); }

// prefix, number, suffix: built by appending (GCC 12 warns falsely on
// "literal" + std::string chains).
std::string numbered(std::string_view prefix, std::size_t i, std::string_view suffix) {
  // Calls can be nested to number two labels: i = 8 in the compression table case gives
  // "host8.zone1.example", because the inner call receives 8 % 7 = 1.
  std::string out(prefix);
  out += std::to_string(i);
  out += suffix;
  return out;
}

// A failed encode is recorded as a non-fatal failure and yields an empty vector, so the calling
// test goes on and its own byte comparison normally fails too.
std::vector<std::uint8_t> encode_ok(const Message& m) {
  auto e = encode(m);
  EXPECT_TRUE(e.has_value()) << (e.has_error() ? e.error().to_string() : "");
  return e.has_value() ? *e : std::vector<std::uint8_t>{};
}

TEST(DnsMessage, ReadsAStubQuery) {
  const auto bytes = stub_query().b;
  auto m = parse(bytes);
  // ASSERT rather than EXPECT, because it leaves the test at once: the lines below dereference the
  // result, which holds no message after an error.
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->header.id, 0x1a2b);
  EXPECT_FALSE(m->header.qr);
  EXPECT_TRUE(m->header.rd);
  EXPECT_TRUE(m->header.ad);
  EXPECT_FALSE(m->header.cd);
  EXPECT_EQ(m->header.opcode, Opcode::query);
  ASSERT_EQ(m->questions.size(), 1u);
  EXPECT_EQ(m->questions[0].name.to_text(), "www.example.com.");
  EXPECT_EQ(m->questions[0].type, RecordType::a);
  EXPECT_EQ(m->questions[0].rclass, RecordClass::in);
  // The query does carry an OPT record, but the reader moves it into edns, so the additional
  // section has to look empty here.
  EXPECT_TRUE(m->additionals.empty());
  ASSERT_TRUE(m->edns.has_value());
  EXPECT_EQ(m->edns->udp_size, 4096);
  EXPECT_TRUE(m->edns->dnssec_ok);
  EXPECT_EQ(m->edns->version, 0);
  ASSERT_EQ(m->edns->options.size(), 1u);
  EXPECT_EQ(m->edns->options[0].code, 10);
  EXPECT_EQ(m->edns->options[0].data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Writing the parsed form back must give the input again, which also covers header bits and
  // field order that the checks above don't name one by one.
  EXPECT_EQ(encode_ok(*m), bytes);
}

TEST(DnsMessage, ReadsACompressedAnswerAndWritesTheSameBytes) {
  const auto bytes = server_answer().b;
  auto m = parse(bytes);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_TRUE(m->header.qr && m->header.rd && m->header.ra);
  EXPECT_EQ(m->header.rcode, Rcode::no_error);
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(m->answers[0].name.to_text(), "www.example.com.");
  EXPECT_EQ(m->answers[0].type, RecordType::cname);
  EXPECT_EQ(m->answers[0].ttl, 3600u);
  // std::get throws if the variant holds another alternative, so this line also proves that the
  // CNAME data was parsed as a name and not kept as opaque bytes.
  EXPECT_EQ(std::get<DomainName>(m->answers[0].data).name.to_text(), "edge.example.com.");
  EXPECT_EQ(m->answers[1].name.to_text(), "edge.example.com.");
  EXPECT_EQ(std::get<A>(m->answers[1].data).address, make_address_v4("93.184.216.34"));
  EXPECT_EQ(std::get<A>(m->answers[2].data).address, make_address_v4("93.184.216.35"));
  ASSERT_TRUE(m->edns.has_value());
  EXPECT_EQ(m->edns->udp_size, 1232);
  EXPECT_FALSE(m->edns->dnssec_ok);
  // Our writer makes the same compression choices as the server did.
  EXPECT_EQ(encode_ok(*m), bytes);
}

// Messages built in code: each is written, read back to an equal message, and
// written again to the same bytes.
std::vector<std::pair<std::string, Message>> round_trip_cases() {
  std::vector<std::pair<std::string, Message>> out;

  {
    Message m;
    // Positional initialisation in the order of Header's fields: id, qr, opcode, aa, tc, rd, ra,
    // ad, cd, rcode. Reordering the struct would silently change what this case sets, as the six
    // flags after the opcode are all bool.
    m.header = Header{0xffff, true, Opcode::notify, true, true, true, true, true, true,
                      Rcode::refused};
    m.questions.push_back({name("example.org"), RecordType::any, RecordClass::in});
    out.emplace_back("all header flags", m);
  }
  {
    Message m;
    // Opcode and the header part of the rcode are 4 bits wide, so 15 sets every bit of both. 15 is
    // also the largest rcode that can be written without an EDNS record, which this message
    // doesn't have.
    m.header.opcode = static_cast<Opcode>(15);
    m.header.rcode = static_cast<Rcode>(15);
    out.emplace_back("empty sections, highest opcode and rcode", m);
  }
  {
    Message m;
    m.header.id = 7;
    m.header.qr = true;
    // Spelled differently from the owner name below on purpose. A writer that matched suffixes
    // without regard to case would point "example.com" at these bytes, and the name would come
    // back as "Example.COM".
    m.questions.push_back({name("Example.COM"), RecordType::mx, RecordClass::in});
    const Name owner = name("example.com");
    m.answers.push_back(Record::a(owner, 1, make_address_v4("192.0.2.1")));
    m.answers.push_back(Record::aaaa(owner, 2, make_address_v6("2001:db8::1")));
    m.answers.push_back(Record::cname(name("alias.example.com"), 3, owner));
    m.answers.push_back({owner, RecordType::ns, RecordClass::in, 4, DomainName{name("ns1.Example.com")}});
    m.answers.push_back({name("1.2.0.192.in-addr.arpa"), RecordType::ptr, RecordClass::in, 5,
                         DomainName{owner}});
    m.answers.push_back({owner, RecordType::mx, RecordClass::in, 6, Mx{10, name("mail.example.com")}});
    // Covers the limits of a character string: empty, the full 255 bytes that one length byte can
    // express, and raw bytes. The last string needs its explicit length 2, since its leading NUL
    // would otherwise end it at once.
    m.answers.push_back({owner, RecordType::txt, RecordClass::in, 7,
                         Txt{{"v=spf1 -all", "", std::string(255, 'x'), std::string("\0\xff", 2)}}});
    // No strings at all, which differs from one empty string: this record must come back as an
    // empty list, while an empty string would come back as a list of one.
    m.answers.push_back({owner, RecordType::txt, RecordClass::in, 7, Txt{}});
    m.authorities.push_back({owner, RecordType::soa, RecordClass::in, 8,
                             Soa{name("ns1.example.com"), name("hostmaster.example.com"), 2024010101,
                                 7200, 3600, 1209600, 300}});
    m.additionals.push_back({name("_sip._tcp.example.com"), RecordType::srv, RecordClass::in, 9,
                             Srv{1, 2, 5060, name("sip.example.com")}});
    m.additionals.push_back({name("ns1.example.com"), RecordType::a, RecordClass::in, 10,
                             A{make_address_v4("192.0.2.53")}});
    out.emplace_back("every typed record", m);
  }
  {
    Message m;
    m.header.qr = true;
    m.questions.push_back({name("svc.example"), RecordType::https, RecordClass::in});
    // HTTPS has a name in RecordType but no typed layout, so its data has to be Opaque, just like
    // that of an unnamed type.
    m.answers.push_back({name("svc.example"), RecordType::https, RecordClass::in, 300,
                         Opaque{{0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'}}});
    // Unknown type holding bytes that look like a compression pointer to
    // offset 12: they must travel untouched.
    m.answers.push_back({name("svc.example"), static_cast<RecordType>(65280), RecordClass::in, 1,
                         Opaque{{0xc0, 0x0c}}});
    m.answers.push_back({name("svc.example"), static_cast<RecordType>(99), RecordClass::in, 1, Opaque{}});
    // A in class CH has another layout: kept opaque.
    m.answers.push_back({name("version.bind"), RecordType::a, RecordClass::ch, 0,
                         Opaque{{0x03, 'f', 'o', 'o', 0x00, 0x12, 0x34}}});
    // Update deletions: class ANY or NONE with empty data.
    m.authorities.push_back({name("svc.example"), RecordType::a, RecordClass::any, 0, Opaque{}});
    m.authorities.push_back({name("svc.example"), RecordType::mx, RecordClass::none, 0, Opaque{}});
    out.emplace_back("opaque data", m);
  }
  {
    Message m;
    m.header.qr = true;
    // 23 is 0x17: the low four bits, 7, go into the header and the remaining 1 goes into the OPT
    // record. The reader has to join both halves, or the rcode would come back as 7.
    m.header.rcode = Rcode::bad_cookie;  // needs the extended bits
    m.questions.push_back({name("example.net"), RecordType::a, RecordClass::in});
    // The flags value 0x1234 leaves the top bit clear, because that bit is dnssec_ok and is held
    // in its own field. The last option has a code but no data, so its length is zero.
    m.edns = Edns{512, 1, true, 0x1234, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}, {8, {0, 1, 24, 0, 192, 0, 2}}, {12, {}}}};
    out.emplace_back("EDNS with options and extended rcode", m);
  }
  {
    Message m;
    m.header.qr = true;
    // More distinct names than the compression table holds.
    for (int i = 0; i < 100; ++i) {
      // Each of the 100 owner names is distinct, yet they share seven zone suffixes, so names that
      // find no room in the table still have to be written correctly, with or without a pointer.
      m.answers.push_back(Record::a(name(numbered("host", i, numbered(".zone", i % 7, ".example"))),
                                    60, make_address_v4("198.51.100.1")));
    }
    out.emplace_back("compression table full", m);
  }
  {
    Message m;
    m.header.qr = true;
    // Names written beyond offset 0x3FFF cannot be pointer targets: a large
    // record first, so that the compression table still has room past it.
    m.answers.push_back({name("big.example"), static_cast<RecordType>(65280), RecordClass::in, 1,
                         Opaque{std::vector<std::uint8_t>(17000, 0xc0)}});
    // Each CNAME target repeats the owner of the TXT record just before it. Both lie past the
    // 17000 filler bytes, beyond the 16383 that a 14-bit pointer can reach, so a pointer to that
    // earlier copy would lose its high bits and name the wrong place. The "example" label of
    // "big.example", at offset 16, is still within reach.
    for (int i = 0; i < 20; ++i) {
      m.answers.push_back({name(numbered("t", i, ".example")), RecordType::txt,
                           RecordClass::in, 1, Txt{{std::string(250, 'q')}}});
      m.answers.push_back(Record::cname(name(numbered("c", i, ".example")), 1,
                                        name(numbered("t", i, ".example"))));
    }
    out.emplace_back("names beyond pointer range", m);
  }
  return out;
}

TEST(DnsMessage, RoundTrips) {
  for (const auto& [label, m] : round_trip_cases()) {
    SCOPED_TRACE(label);
    // Three steps, each relying on the one before: write, read back and compare the structures,
    // then write the copy and compare the bytes.
    const auto bytes = encode_ok(m);
    auto back = parse(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, m);
    // operator== ignores case in names; the bytes do not.
    EXPECT_EQ(encode_ok(*back), bytes);
  }
}

TEST(DnsMessage, CompressesNamesButNotIntoSrvOrAcrossCase) {
  Message m;
  m.questions.push_back({name("www.example.com"), RecordType::a, RecordClass::in});
  m.answers.push_back(Record::a(name("www.example.com"), 1, make_address_v4("192.0.2.1")));
  m.answers.push_back(Record::a(name("WWW.example.com"), 1, make_address_v4("192.0.2.2")));
  m.answers.push_back({name("www.example.com"), RecordType::srv, RecordClass::in, 1,
                       Srv{0, 0, 443, name("www.example.com")}});
  const auto bytes = encode_ok(m);

  // The expected bytes are put together by hand, so this test pins the exact compression choices,
  // which a round trip would not notice. The first name starts at offset 12, right after the
  // header. Its "www" label takes 4 bytes, so "example.com" starts at 16.
  Wire expect;
  expect.header(0, 0, 1, 3, 0, 0);
  expect.name({"www", "example", "com"}).u16(1).u16(1);
  expect.ptr(12).rr(1, 1, 1, 4).bytes({192, 0, 2, 1});
  // Different case: only the "example.com" suffix matches byte for byte.
  expect.labels({"WWW"}).ptr(16).rr(1, 1, 1, 4).bytes({192, 0, 2, 2});
  // The SRV owner is compressed but its target is spelled out, although the same name stands at
  // offset 12. The data length is therefore 6 bytes of numbers plus 17 for the name (4 + 8 + 4 +
  // 1).
  expect.ptr(12).rr(33, 1, 1, 6 + 17).u16(0).u16(0).u16(443).name({"www", "example", "com"});
  EXPECT_EQ(bytes, expect.b);
}

struct Hostile {
  std::string label;
  std::vector<std::uint8_t> bytes;
  // A fragment that the error message must contain. The view doesn't own its text, which is fine
  // for the string literals used here.
  std::string_view error;
};

std::vector<Hostile> hostile_cases() {
  std::vector<Hostile> out;
  auto add = [&](std::string label, const Wire& w, std::string_view error) {
    out.push_back({std::move(label), w.b, error});
  };
  const std::string l63(63, 'a');

  add("shorter than a header", Wire().header(1, 0, 0, 0, 0, 0), "12-byte header");
  // Cuts the 12-byte header just added down to 11 bytes, one short of the minimum.
  out.back().bytes.resize(11);
  add("question count beyond the length", Wire().header(1, 0, 0xffff, 0, 0, 0), "section counts");
  add("record counts beyond the length",
      Wire().header(1, 0, 1, 0xffff, 0xffff, 0xffff).name({"a"}).u16(1).u16(1), "section counts");
  // The smallest record takes 11 bytes: 1 for a root name and 10 for type, class, TTL and data
  // length. With 10 bytes left, the count alone is enough to refuse the message.
  add("answer announced, none present",
      Wire().header(1, 0, 0, 1, 0, 0).bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "section counts");
  add("pointer to itself", Wire().header(1, 0, 1, 0, 0, 0).ptr(12).u16(1).u16(1), "point backwards");
  // The pointer sits at offset 14 and its target 12 is lower, yet following it would read the
  // label "a" and reach the same pointer again. Comparing the target with the pointer's own
  // position is not enough; it has to lie before the start of the current run of labels.
  add("pointer into its own run", Wire().header(1, 0, 1, 0, 0, 0).labels({"a"}).ptr(12).u16(1).u16(1),
      "point backwards");
  add("forward pointer",
      Wire().header(1, 0, 1, 0, 0, 0).ptr(18).u16(1).u16(1).name({"a"}), "point backwards");
  add("loop through the next record's name",
      Wire().header(1, 0, 1, 1, 0, 0).labels({"a"}).ptr(17).u16(1).u16(1)  // name at 12 -> 17
          .ptr(12).rr(1, 1, 0, 4).bytes({1, 2, 3, 4}),  // 17 -> 12 would loop back
      "point backwards");
  add("name over 255 bytes",
      Wire().header(1, 0, 1, 0, 0, 0).name({l63, l63, l63, l63}).u16(1).u16(1), "255 bytes");
  // Neither part is too long by itself. The question's name takes 3 * 64 + 1 = 193 bytes, and the
  // answer adds a 64-byte label in front through a pointer, making 257. The limit thus applies to
  // the expanded name, not to the bytes present at one place.
  add("name over 255 bytes through pointers",
      Wire().header(1, 0, 1, 1, 0, 0).name({l63, l63, l63}).u16(1).u16(1)
          .labels({l63}).ptr(12).rr(1, 1, 0, 4).bytes({1, 2, 3, 4}),
      "255 bytes");
  // 64 is 0x40, whose top two bits are 01. Plain labels have 00 there and pointers 11, so a length
  // byte can't go above 63.
  add("label type 01 (length 64)", Wire().header(1, 0, 1, 0, 0, 0).u8(64).raw(std::string(64, 'a'))
      .u8(0).u16(1).u16(1), "reserved label type");
  add("label type 10", Wire().header(1, 0, 1, 0, 0, 0).u8(0x80).u8(0).u16(1).u16(1),
      "reserved label type");
  add("label past the end",
      Wire().header(1, 0, 1, 0, 0, 0).u8(20).raw("abc").u16(1).u16(1).u16(0), "past the end");
  add("name without its final zero",
      Wire().header(1, 0, 1, 0, 0, 0).labels({"abc", "d"}), "past the end");
  // Six bytes follow the header, enough for the smallest question of 5, so the count check passes
  // and the error has to come from reading the class, which has one byte of its two.
  add("question cut short", Wire().header(1, 0, 1, 0, 0, 0).name({"a"}).u16(1).u8(0), "question");
  add("record data past the end",
      Wire().header(1, 0, 0, 1, 0, 0).name({}).rr(1, 1, 0, 4).bytes({1, 2, 3}), "past the end");

  // Builds one record whose length field equals the number of data bytes given, so the record
  // itself is complete and the refusal has to come from the layout of its type.
  auto bad_rdata = [&](std::string label, unsigned type, std::initializer_list<unsigned> rdata,
                       std::string_view error) {
    Wire w;
    w.header(1, 0x8000, 0, 1, 0, 0).name({"x"}).rr(type, 1, 0, static_cast<unsigned>(rdata.size()));
    w.bytes(rdata);
    add(std::move(label), w, error);
  };
  bad_rdata("A of 3 bytes", 1, {1, 2, 3}, "layout needs 4");
  bad_rdata("A of 5 bytes", 1, {1, 2, 3, 4, 5}, "layout needs 4");
  bad_rdata("AAAA of 4 bytes", 28, {1, 2, 3, 4}, "layout needs 16");
  bad_rdata("CNAME with trailing bytes", 5, {1, 'a', 0, 9}, "extra bytes");
  bad_rdata("CNAME name past its data", 5, {3, 'a'}, "past the end");
  bad_rdata("CNAME with half a pointer", 5, {0xc0}, "pointer runs past");
  bad_rdata("MX too short", 15, {0}, "MX");
  bad_rdata("SOA without its numbers", 6, {0, 0, 0, 0, 0, 1}, "SOA");
  bad_rdata("SRV too short", 33, {0, 1, 0, 2}, "SRV");
  bad_rdata("TXT string past its record", 16, {5, 'a', 'b'}, "TXT");

  // In an OPT record the class field carries the UDP size, here 512. The data length 6 is correct
  // for the record, but the option inside announces 8 bytes of data and only 2 remain after its
  // 4-byte header.
  add("OPT option past its record",
      Wire().header(1, 0, 0, 0, 0, 1).u8(0).rr(41, 512, 0, 6).u16(10).u16(8).u16(0), "EDNS option");
  add("OPT option header cut",
      Wire().header(1, 0, 0, 0, 0, 1).u8(0).rr(41, 512, 0, 2).u16(10), "EDNS option");
  add("OPT in the answer section", Wire().header(1, 0, 0, 1, 0, 0).u8(0).rr(41, 512, 0, 0),
      "outside the additional");
  add("two OPT records",
      Wire().header(1, 0, 0, 0, 0, 2).u8(0).rr(41, 512, 0, 0).u8(0).rr(41, 512, 0, 0),
      "more than one OPT");
  add("OPT with a name", Wire().header(1, 0, 0, 0, 0, 1).name({"a"}).rr(41, 512, 0, 0),
      "name other than the root");
  return out;
}

TEST(DnsMessage, RefusesHostileInput) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.label);
    auto m = parse(c.bytes);
    ASSERT_TRUE(m.has_error());
    EXPECT_EQ(m.error().kind(), ErrorKind::invalid_data);
    // The common prefix is checked as well, so errors raised while reading names or options must
    // carry it too.
    EXPECT_NE(m.error().message().find("dns message: "), std::string::npos);
    EXPECT_NE(m.error().message().find(c.error), std::string::npos) << m.error().message();
  }
}

TEST(DnsMessage, FollowsLongBackwardPointerChains) {
  // A legitimate chain: each name is one label plus a pointer to the one
  // before; the last question's name is the whole chain.
  Wire w;
  const unsigned n = 40;
  w.header(1, 0, n, 0, 0, 0);
  w.name({"z"}).u16(1).u16(1);
  std::size_t prev = 12;
  for (unsigned i = 1; i < n; ++i) {
    // The offset has to be taken before the name is written, since the next question points to the
    // start of this one. The names start at 12, 19, 27 and so on, and the last one expands to 39
    // labels "y" and the final "z".
    const std::size_t at = w.size();
    w.labels({"y"}).ptr(static_cast<unsigned>(prev)).u16(1).u16(1);
    prev = at;
  }
  auto m = parse(w.b);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->questions.back().name.label_count(), n);
}

TEST(DnsMessage, RefusesMessagesItCannotWrite) {
  struct Case {
    std::string label;
    Message m;
    std::string_view error;
  };
  std::vector<Case> cases;
  {
    Message m;
    m.answers.push_back({name("a"), RecordType::a, RecordClass::in, 1, Aaaa{}});
    cases.push_back({"A carrying AAAA data", m, "layout is A"});
  }
  {
    Message m;
    // CNAME data must be the parsed name; raw bytes are refused even for a type that could in
    // principle be copied through.
    m.answers.push_back({name("a"), RecordType::cname, RecordClass::in, 1, Opaque{{1, 2}}});
    cases.push_back({"CNAME carrying opaque data", m, "layout is domain name"});
  }
  {
    Message m;
    m.answers.push_back({name("a"), static_cast<RecordType>(300), RecordClass::in, 1, A{}});
    cases.push_back({"unknown type carrying A data", m, "layout is opaque"});
  }
  {
    Message m;
    m.answers.push_back({name("a"), RecordType::txt, RecordClass::in, 1, Txt{{std::string(256, 'a')}}});
    cases.push_back({"TXT string of 256 bytes", m, "TXT string longer"});
  }
  {
    Message m;
    m.additionals.push_back({Name(), RecordType::opt, RecordClass::in, 0, Opaque{}});
    cases.push_back({"OPT among the records", m, "Message::edns"});
  }
  {
    Message m;
    // 16 is 0x10, whose low four bits are zero. Written without an OPT record it would reach the
    // client as no_error, so the writer has to refuse it.
    m.header.rcode = Rcode::bad_vers;
    cases.push_back({"extended rcode without EDNS", m, "needs an EDNS"});
  }
  {
    Message m;
    // One byte more than the 16-bit data length field can express, so this record fails by itself,
    // whatever the size of the message.
    m.answers.push_back({name("a"), static_cast<RecordType>(300), RecordClass::in, 1,
                         Opaque{std::vector<std::uint8_t>(65536)}});
    cases.push_back({"opaque data over 65535 bytes", m, "65535"});
  }
  {
    Message m;
    // Each record is well within its own limit, but the fourth brings the data to 80000 bytes, so
    // here the total size is what fails.
    for (int i = 0; i < 5; ++i) {
      m.answers.push_back({name("a"), static_cast<RecordType>(300), RecordClass::in, 1,
                           Opaque{std::vector<std::uint8_t>(20000)}});
    }
    cases.push_back({"message over 65535 bytes", m, "does not fit"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto e = encode(c.m);
    ASSERT_TRUE(e.has_error());
    EXPECT_EQ(e.error().kind(), ErrorKind::invalid_input);
    EXPECT_NE(e.error().message().find(c.error), std::string::npos) << e.error().message();
  }
}

Message big_answer(std::size_t answers, std::size_t additionals, bool edns) {
  Message m;
  m.header.id = 42;
  m.header.qr = true;
  m.header.rd = true;
  m.questions.push_back({name("many.example.com"), RecordType::a, RecordClass::in});
  for (std::size_t i = 0; i < answers; ++i) {
    // Numbering the addresses from 1 makes every answer different, so the prefix check in the
    // truncation test can tell a skipped or reordered record from a kept one.
    m.answers.push_back(Record::a(name("many.example.com"), 60,
                                  boost::asio::ip::address_v4(static_cast<std::uint32_t>(i + 1))));
  }
  for (std::size_t i = 0; i < additionals; ++i) {
    m.additionals.push_back({name(numbered("extra", i, ".example.com")), RecordType::txt,
                             RecordClass::in, 1, Txt{{std::string(40, 'e')}}});
  }
  if (edns) m.edns = Edns{4096, 0, true, 0, {{10, {9, 9, 9, 9, 9, 9, 9, 9}}}};
  return m;
}

TEST(DnsMessage, TruncatesForUdp) {
  struct Case {
    std::string label;
    Message m;
    std::size_t buffer;
    bool tc;
    std::size_t answers;      // expected in the output, or SIZE_MAX for "fewer than given"
    std::size_t additionals;  // same
  };
  // SIZE_MAX can't be a real record count, so it serves as a marker for "some were dropped"
  // without fixing how many.
  const std::size_t fewer = SIZE_MAX;
  const Case cases[] = {
      {"fits whole", big_answer(3, 1, true), 512, false, 3, 1},
      {"answers overflow, OPT kept", big_answer(60, 2, true), 512, true, fewer, 0},
      {"answers overflow, no EDNS", big_answer(60, 0, false), 512, true, fewer, 0},
      {"only additionals overflow", big_answer(2, 20, true), 512, false, 2, fewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> buf(c.buffer);
    // Runs before the truncating call because both write into the same buffer, and the parse below
    // needs the truncated output to be what is left there.
    auto failing = encode_into(c.m, buf, Overflow::fail);
    auto n = encode_into(c.m, buf, Overflow::truncate);
    ASSERT_TRUE(n.has_value()) << n.error();
    ASSERT_LE(*n, c.buffer);
    // Overflow::fail may succeed only where nothing had to be dropped. The case that loses
    // additionals alone has TC clear, so TC by itself would not tell.
    EXPECT_EQ(failing.has_value(), !c.tc && c.answers != fewer && c.additionals != fewer);
    auto back = parse(std::span<const std::uint8_t>(buf.data(), *n));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->header.tc, c.tc);
    EXPECT_EQ(back->header.id, 42);
    EXPECT_EQ(back->questions, c.m.questions);
    EXPECT_EQ(back->edns, c.m.edns);
    if (c.answers == fewer) {
      EXPECT_LT(back->answers.size(), c.m.answers.size());
      EXPECT_GT(back->answers.size(), 0u);
    } else {
      EXPECT_EQ(back->answers.size(), c.answers);
    }
    if (c.additionals == fewer) {
      EXPECT_LT(back->additionals.size(), c.m.additionals.size());
    } else {
      EXPECT_EQ(back->additionals.size(), c.additionals);
    }
    // What is kept is a prefix of what was given, record for record.
    EXPECT_TRUE(std::equal(back->answers.begin(), back->answers.end(), c.m.answers.begin()));
    EXPECT_TRUE(std::equal(back->additionals.begin(), back->additionals.end(),
                           c.m.additionals.begin()));
    // The room freed by dropped records is not left unused: one more answer
    // would not have fitted.
    if (c.tc) {
      // Rebuilds the kept message with the first dropped answer added. With EDNS, 34 bytes of
      // header and question plus 23 of OPT leave 455 of 512, which holds 28 answers of 16 bytes; a
      // 29th would need 521. The index is valid because the cases with TC set drop at least one
      // answer.
      Message more = *back;
      more.header.tc = false;
      more.answers.push_back(c.m.answers[back->answers.size()]);
      std::vector<std::uint8_t> again(c.buffer);
      EXPECT_TRUE(encode_into(more, again, Overflow::fail).has_error());
    }
  }
}

TEST(DnsMessage, TruncationKeepsHeaderQuestionsAndOpt) {
  const Message m = big_answer(5, 0, true);
  // The question is the name "many.example.com" in 18 bytes (5 + 8 + 4 + 1) and 4 bytes of type
  // and class, 34 with the header. The OPT record takes 11 bytes plus one option of 4 + 8, so the
  // smallest usable buffer is 57 bytes.
  const std::size_t header_and_question = 12 + 18 + 4;
  const std::size_t opt = 11 + 12;
  // An empty buffer, then one byte too few for the header, for the question and for the OPT
  // record: 0, 11, 33 and 56. Truncation may not drop any of these parts, so each size is an
  // error.
  for (std::size_t size : {std::size_t{0}, std::size_t{11}, header_and_question - 1,
                           header_and_question + opt - 1}) {
    std::vector<std::uint8_t> buf(size);
    auto n = encode_into(m, buf, Overflow::truncate);
    ASSERT_TRUE(n.has_error()) << size;
    EXPECT_EQ(n.error().kind(), ErrorKind::invalid_input);
  }
  // At exactly 57 bytes the fixed parts fill the buffer and none of the five answers fits, which
  // still counts as success, with TC set.
  std::vector<std::uint8_t> buf(header_and_question + opt);
  auto n = encode_into(m, buf, Overflow::truncate);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, buf.size());
  auto back = parse(buf);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->header.tc);
  EXPECT_TRUE(back->answers.empty());
  EXPECT_EQ(back->edns, m.edns);
}

}  // namespace
}  // namespace zorvik::dns

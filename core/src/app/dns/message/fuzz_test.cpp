// Bounded random testing of the reader: whatever the bytes, parsing ends with a
// message or an invalid_data error (the sanitizers catch any bad access), and a
// message that parses writes out and reads back to an equal message.
#include "app/dns/message/message.hpp"
#include "app/dns/message/test_wire.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zorvik::dns {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

Name name(std::string_view text) { return Name::from_text(text).value(); }

// Checks the property for one input; returns whether it parsed.
bool check(std::span<const std::uint8_t> bytes) {
  auto m = parse(bytes);
  if (m.has_error()) {
    EXPECT_EQ(m.error().kind(), ErrorKind::invalid_data);
    return false;
  }
  auto first = encode(*m);
  if (!first.has_value()) {
    ADD_FAILURE() << "parsed message does not encode: " << first.error();
    return true;
  }
  auto again = parse(*first);
  if (!again.has_value()) {
    ADD_FAILURE() << "own encoding does not parse: " << again.error();
    return true;
  }
  EXPECT_EQ(*again, *m);
  auto second = encode(*again);
  EXPECT_TRUE(second.has_value() && *second == *first);

  // Writing into a small UDP buffer either truncates into something readable
  // or refuses because the header part alone does not fit.
  std::vector<std::uint8_t> small(96);
  auto n = encode_into(*m, small, Overflow::truncate);
  if (n.has_value()) {
    auto cut = parse(std::span<const std::uint8_t>(small.data(), *n));
    EXPECT_TRUE(cut.has_value()) << cut.error();
    if (cut.has_value()) {
      EXPECT_EQ(cut->questions, m->questions);
      EXPECT_EQ(cut->edns, m->edns);
    }
  } else {
    EXPECT_EQ(n.error().kind(), ErrorKind::invalid_input);
  }
  return true;
}

std::vector<std::vector<std::uint8_t>> corpus() {
  std::vector<std::vector<std::uint8_t>> out = {test::stub_query().b, test::server_answer().b};
  Message m;
  m.header.id = 99;
  m.header.qr = true;
  m.header.rcode = Rcode::bad_vers;
  m.questions.push_back({name("example.com"), RecordType::mx, RecordClass::in});
  const Name owner = name("example.com");
  m.answers.push_back({owner, RecordType::mx, RecordClass::in, 6, Mx{10, name("mx.example.com")}});
  m.answers.push_back({owner, RecordType::txt, RecordClass::in, 7, Txt{{"hello", "", "world"}}});
  m.answers.push_back(Record::aaaa(name("mx.example.com"), 2, make_address_v6("2001:db8::25")));
  m.authorities.push_back({owner, RecordType::soa, RecordClass::in, 8,
                           Soa{name("ns.example.com"), name("h.example.com"), 1, 2, 3, 4, 5}});
  m.additionals.push_back({name("_x._tcp.example.com"), RecordType::srv, RecordClass::in, 9,
                           Srv{1, 2, 3, name("t.example.com")}});
  m.additionals.push_back({name("ns.example.com"), RecordType::ns, RecordClass::in, 9,
                           DomainName{name("ns2.example.com")}});
  m.additionals.push_back({owner, static_cast<RecordType>(65), RecordClass::in, 9,
                           Opaque{{0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'}}});
  m.edns = Edns{1232, 0, false, 0, {{10, {1, 2, 3, 4, 5, 6, 7, 8}}}};
  out.push_back(encode(m).value());
  return out;
}

TEST(DnsMessageFuzz, EveryTruncationOfValidMessages) {
  for (const auto& msg : corpus()) {
    ASSERT_TRUE(check(msg));
    for (std::size_t len = 0; len < msg.size(); ++len) {
      check(std::span<const std::uint8_t>(msg.data(), len));
    }
  }
}

TEST(DnsMessageFuzz, RandomMutationsOfValidMessages) {
  std::mt19937 rng(20240611);
  const auto seeds = corpus();
  std::size_t parsed = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::vector<std::uint8_t> msg = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !msg.empty(); ++e) {
        const std::size_t at = rng() % msg.size();
        switch (rng() % 5) {
          case 0: msg[at] = static_cast<std::uint8_t>(rng()); break;
          case 1: msg[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
          // Values that steer into pointers, reserved label types and length edges.
          case 2: msg[at] = std::array<std::uint8_t, 8>{0x00, 0x3f, 0x40, 0x80, 0xc0, 0xff, 0x01, 0x0c}[rng() % 8]; break;
          case 3: msg.erase(msg.begin() + static_cast<std::ptrdiff_t>(at)); break;
          case 4: msg.insert(msg.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
        }
      }
      if (check(msg)) ++parsed;
    }
  }
  // Mutations that keep a message readable must occur, or the round-trip half
  // of the property was never exercised.
  EXPECT_GT(parsed, 100u);
}

TEST(DnsMessageFuzz, RandomBytes) {
  std::mt19937 rng(77);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> msg(rng() % 200);
    for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
    // Small section counts get past the count check and into the sections.
    if (msg.size() >= 12 && (round & 1)) {
      for (std::size_t i = 4; i < 12; i += 2) {
        msg[i] = 0;
        msg[i + 1] = static_cast<std::uint8_t>(rng() % 3);
      }
    }
    check(msg);
  }
}

TEST(DnsMessageFuzz, RandomNameTexts) {
  std::mt19937 rng(5);
  const std::string alphabet = "ab.\\0129Z \x7f\xc3";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 40, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    auto n = Name::from_text(text);
    if (!n.has_value()) continue;
    auto back = Name::from_text(n->to_text());
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(back->equals_exact(*n)) << text;
    EXPECT_LE(n->wire_length(), Name::max_wire_length);
  }
}

}  // namespace
}  // namespace zorvik::dns

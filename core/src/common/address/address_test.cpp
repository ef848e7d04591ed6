/*
 * Checks how network addresses are parsed, printed, encoded, compared and converted to and from
 * Asio endpoints. Most tests walk a table of inputs with expected results; the fuzz and round-trip
 * tests instead feed generated values through one direction and back through the other. Text goes
 * through Address::from_str and to_string, while bytes go through write_address and a ByteCursor
 * handed to Address::read_cursor, whose final position is checked as closely as the value. The
 * random generators use fixed seeds and are local to their tests, so no state passes from one test
 * to another.
 */
#include "common/address/address.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <netinet/in.h>

namespace zorvik {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = AddressError::Kind;
namespace ip = boost::asio::ip;

// Builds an IPv6 socket address from literal text. Asio's parser throws on malformed text, so a
// typo in a table surfaces as an exception rather than a wrong value. to_bytes() yields just the
// 16 address bytes, which is why a scope has to come in through its own parameter and not as "%3"
// in the text.
SocketAddr v6(std::string_view text, std::uint16_t port, std::uint32_t flow = 0,
              std::uint32_t scope = 0) {
  return SocketAddr::v6(ip::make_address_v6(text).to_bytes(), port, flow, scope);
}

SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
              std::uint16_t port) {
  return SocketAddr::v4({a, b, c, d}, port);
}

// ---------------------------------------------------------------------------
// Text form

struct TextCase {
  std::string input;
  std::optional<Address> expected;  // nothing: AddressParseErr
  std::string printed;              // text form of the result
};

TEST(AddressText, ParsesAndPrintsBack) {
  const std::string name255(255, 'n');
  // The table fixes the order of attempts: a complete socket-address literal wins, and other text
  // is split at colons into host and port, with anything after a second colon ignored. So "a:1:2"
  // gives host "a" and port 1, whereas "[::1]" is no full literal, splits into "[" and an empty
  // port, and fails. A port may carry one leading plus and any number of leading zeros, but must
  // fit in 16 bits: 65535 passes and 65536 does not.
  const std::vector<TextCase> cases = {
      {"example.com:443", Address::domain("example.com", 443), "example.com:443"},
      {"1.2.3.4:80", Address(v4(1, 2, 3, 4, 80)), "1.2.3.4:80"},
      {"[::1]:53", Address(v6("::1", 53)), "[::1]:53"},
      {"[fe80::1%3]:80", Address(v6("fe80::1", 80, 0, 3)), "[fe80::1%3]:80"},
      {"[::ffff:1.2.3.4]:1", Address(v6("::ffff:1.2.3.4", 1)), "[::ffff:1.2.3.4]:1"},
      {"[2001:DB8:0:0:1:0:0:1]:9", Address(v6("2001:db8::1:0:0:1", 9)),
       "[2001:db8::1:0:0:1]:9"},
      {"255.255.255.255:65535", Address(v4(255, 255, 255, 255, 65535)),
       "255.255.255.255:65535"},
      {"1.2.3.4:0080", Address(v4(1, 2, 3, 4, 80)), "1.2.3.4:80"},
      {"example.com:+80", Address::domain("example.com", 80), "example.com:80"},
      {"a:1:2", Address::domain("a", 1), "a:1"},
      {"a:1:", Address::domain("a", 1), "a:1"},
      {":80", Address::domain("", 80), ":80"},
      {"h:0", Address::domain("h", 0), "h:0"},
      {"h:65535", Address::domain("h", 65535), "h:65535"},
      {"h:000000000000000080", Address::domain("h", 80), "h:80"},
      // Names are taken as they are: no case folding, no trailing-dot removal.
      {"Example.COM.:1", Address::domain("Example.COM.", 1), "Example.COM.:1"},
      // Not socket-address literals, so they are host names.
      {"01.2.3.4:80", Address::domain("01.2.3.4", 80), "01.2.3.4:80"},
      {"1.2.3:80", Address::domain("1.2.3", 80), "1.2.3:80"},
      {"256.1.1.1:80", Address::domain("256.1.1.1", 80), "256.1.1.1:80"},
      {"[x:1", Address::domain("[x", 1), "[x:1"},
      {name255 + ":7", Address::domain(name255, 7), name255 + ":7"},
      // Failures.
      {"example.com", std::nullopt, ""},
      {"example.com:", std::nullopt, ""},
      {"example.com:70000", std::nullopt, ""},
      {"example.com:65536", std::nullopt, ""},
      {"example.com:8a", std::nullopt, ""},
      {"example.com: 80", std::nullopt, ""},
      {"example.com:+", std::nullopt, ""},
      {"example.com:-", std::nullopt, ""},
      {"example.com:-1", std::nullopt, ""},
      {"example.com:++1", std::nullopt, ""},
      {"example.com:99999999999999999999999", std::nullopt, ""},
      {"::1", std::nullopt, ""},
      {"[::1]", std::nullopt, ""},
      {"[::1]:", std::nullopt, ""},
      {"[::1]:53x", std::nullopt, ""},
      {"[fe80::1%eth0]:80", std::nullopt, ""},  // scope ids are numbers in text
      {"[fe80::1%]:80", std::nullopt, ""},
      {"", std::nullopt, ""},
      {":", std::nullopt, ""},
      // A NUL inside the brackets ends no address early.
      {std::string("[::1\0zz]:53", 11), std::nullopt, ""},
      // No wire form exists for a name of 256 bytes.
      {std::string(256, 'n') + ":7", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Long inputs are cut to 40 characters so that the 255- and 256-byte names do not flood a
    // failure message.
    SCOPED_TRACE(c.input.size() > 40 ? c.input.substr(0, 40) + "..." : c.input);
    auto r = Address::from_str(c.input);
    if (!c.expected) {
      // The streamed r.value() is evaluated only when the assertion fails, which is exactly when a
      // value exists.
      ASSERT_FALSE(r.has_value()) << r.value();
      EXPECT_EQ(r.error().kind(), Kind::AddressParseErr);
      // The error carries the whole input, not just the part that failed to parse, including an
      // embedded NUL.
      EXPECT_EQ(r.error().text(), c.input);
      EXPECT_EQ(r.error().to_string(), "address parse from " + c.input);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, *c.expected);
    EXPECT_EQ(r->to_string(), c.printed);
    EXPECT_EQ(r->debug_string(), c.printed);
  }
}

TEST(AddressText, Rfc5952Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},       // first run on a tie
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                   // longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},    // one zero group stays
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"0:0:1:2:3:4:5:6", "::1:2:3:4:5:6"},
      {"abcd:ef01:2345:6789:abcd:ef01:2345:6789", "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      // Only the mapped prefix keeps a dotted tail.
      {"::1.2.3.4", "::102:304"},
      {"::fffe:102:304", "::fffe:102:304"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    // Checks the bare address formatter by itself first, so a failure here is told apart from one
    // in the bracket and port handling below.
    EXPECT_EQ(ipv6_to_string(ip::make_address_v6(in).to_bytes()), want);
    // The socket text wraps it in brackets and parses back to the same value.
    SocketAddr s = v6(in, 443);
    EXPECT_EQ(s.to_string(), "[" + want + "]:443");
    auto back = Address::from_str(s.to_string());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Address(s));
  }
  EXPECT_EQ(v6("fe80::1", 80, 0, 3).to_string(), "[fe80::1%3]:80");
  // 4294967295 is the largest 32-bit value, so the scope must be printed as an unsigned number.
  EXPECT_EQ(v6("fe80::1", 80, 0, 4294967295u).to_string(), "[fe80::1%4294967295]:80");
  // Flow information is not part of the text.
  EXPECT_EQ(v6("::1", 53, 99, 0).to_string(), "[::1]:53");
  EXPECT_EQ(v4(0, 0, 0, 0, 0).to_string(), "0.0.0.0:0");
}

// ---------------------------------------------------------------------------
// Wire form

struct ReadCase {
  const char* name;
  Bytes input;
  std::optional<Address> expected;
  // Set only for cases that expect a failure; it is dereferenced without a check when expected is
  // empty, so a new row must fill in one of the two.
  std::optional<Kind> error;
  // Part of the contract on failure as well. Fewer than two bytes leave the cursor at 0, and an
  // unknown type consumes just the type byte. A short IPv4 or IPv6 body stops at 1, because
  // address and port are taken together or not at all. A name cut short stops at 2, after its
  // length, and a missing port stops after the name. Invalid UTF-8 is reported after the port has
  // been consumed: {3, 1, 0xFF, 0, 80} ends at 5.
  std::size_t position;  // cursor position afterwards
};

TEST(AddressWire, ReadsTheCases) {
  // Type byte 4, sixteen address bytes and a big-endian port, 0x0035 = 53, for 19 bytes in total.
  // The copy below drops the last byte, leaving half a port.
  Bytes v6_loop = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35};
  Bytes v6_short(v6_loop.begin(), v6_loop.end() - 1);
  // Type byte 3, a length byte at its maximum, 255 name bytes and the port 0x01BB = 443. That
  // makes 1 + 1 + 255 + 2 = 259 bytes, the longest encoding a name can have.
  Bytes name255 = {3, 255};
  name255.insert(name255.end(), 255, 'x');
  name255.insert(name255.end(), {0x01, 0xBB});

  const std::vector<ReadCase> cases = {
      {"ipv4", {1, 127, 0, 0, 1, 0, 80}, Address(v4(127, 0, 0, 1, 80)), {}, 7},
      {"ipv4 with payload", {1, 1, 2, 3, 4, 0xFF, 0xFF, 0xAA, 0xBB},
       Address(v4(1, 2, 3, 4, 65535)), {}, 7},
      {"ipv6", v6_loop, Address(v6("::1", 53)), {}, 19},
      {"name", {3, 1, 'a', 0, 80}, Address::domain("a", 80), {}, 5},
      {"utf-8 name", {3, 2, 0xC3, 0xA9, 1, 0}, Address::domain("\xC3\xA9", 256), {}, 6},
      {"empty name", {3, 0, 0, 80}, Address::domain("", 80), {}, 4},
      {"255-byte name", name255, Address::domain(std::string(255, 'x'), 443), {}, 259},
      {"empty input", {}, {}, Kind::AddressReadFromBuf, 0},
      {"single byte", {1}, {}, Kind::AddressReadFromBuf, 0},
      {"unknown type 5", {5, 0, 0}, {}, Kind::AddressTypeNotSupported, 1},
      {"unknown type 0", {0, 0}, {}, Kind::AddressTypeNotSupported, 1},
      {"unknown type 2", {2, 0, 0, 0, 0, 0, 0}, {}, Kind::AddressTypeNotSupported, 1},
      {"ipv4 one-byte port", {1, 127, 0, 0, 1, 0}, {}, Kind::AddressReadFromBuf, 1},
      {"ipv6 one-byte port", v6_short, {}, Kind::AddressReadFromBuf, 1},
      {"name one-byte port", {3, 1, 'a', 0}, {}, Kind::AddressReadFromBuf, 3},
      {"name no port", {3, 1, 'a'}, {}, Kind::AddressReadFromBuf, 3},
      {"name cut short", {3, 5, 'a', 'b'}, {}, Kind::AddressDomainInvalidEncoding, 2},
      {"name not utf-8", {3, 1, 0xFF, 0, 80}, {}, Kind::AddressDomainInvalidEncoding, 5},
      {"name overlong utf-8", {3, 2, 0xC0, 0xAF, 0, 80}, {}, Kind::AddressDomainInvalidEncoding,
       6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteCursor cur(c.input);
    auto r = Address::read_cursor(cur);
    // Checked before the result is looked at, since the position matters for successes and
    // failures alike.
    EXPECT_EQ(cur.position(), c.position);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.expected);
      // The cursor started at 0, so its final position is also the encoded length of the address.
      EXPECT_EQ(r->serialized_len(), c.position);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind(), *c.error);
    }
  }
}

TEST(AddressWire, PayloadFollowsTheAddress) {
  // The address takes 1 + 1 + 3 + 2 = 7 bytes, with port 0x1F90 = 8080. The reader must stop
  // there, because the caller takes whatever follows as payload.
  Bytes packet = {3, 3, 'f', 'o', 'o', 0x1F, 0x90, 'd', 'a', 't', 'a'};
  ByteCursor cur(packet);
  auto r = Address::read_cursor(cur);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Address::domain("foo", 8080));
  auto rest = cur.rest();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "data");
}

TEST(AddressWire, WritesTheCases) {
  struct Case {
    Address addr;
    Bytes wire;
  };
  const std::vector<Case> cases = {
      {Address(v4(1, 2, 3, 4, 0x1234)), {1, 1, 2, 3, 4, 0x12, 0x34}},
      // Flow information and scope id have no place in the wire form.
      {Address(v6("2001:db8::1", 443, 7, 9)),
       {4, 0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
      {Address::domain("ab", 80), {3, 2, 'a', 'b', 0, 80}},
      {Address::domain("", 0), {3, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.to_string());
    EXPECT_EQ(c.addr.serialized_len(), c.wire.size());

    // Appends after what the buffer already holds.
    Bytes buf = {0xEE};
    // The buffer starts with one marker byte, so a writer that cleared or overwrote existing
    // content would fail the comparison below.
    ASSERT_TRUE(write_address(c.addr, buf).has_value());
    Bytes want = {0xEE};
    want.insert(want.end(), c.wire.begin(), c.wire.end());
    EXPECT_EQ(buf, want);

    // The fixed-buffer writer produces the same bytes and touches no more.
    Bytes fixed(c.wire.size() + 1, 0xCC);
    // The buffer has one spare byte filled with 0xCC. The returned count must leave it out, and
    // the byte itself must still be 0xCC afterwards.
    auto n = write_address_into(c.addr, fixed);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, c.wire.size());
    EXPECT_TRUE(std::equal(c.wire.begin(), c.wire.end(), fixed.begin()));
    EXPECT_EQ(fixed.back(), 0xCC);

    // A buffer one byte short is refused without being written.
    Bytes small(c.wire.size() - 1, 0xCC);
    // The size check has to come before the first write. A writer that failed midway would leave
    // some of the 0xCC filler replaced.
    auto refused = write_address_into(c.addr, small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::Io);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](auto b) { return b == 0xCC; }));
  }
}

TEST(AddressWire, RefusesNamesLongerThan255Bytes) {
  // Built directly: such a name can come from an HTTP request line.
  Address long_name = Address::domain(std::string(256, 'a'), 80);
  // The length is computed by plain arithmetic, 1 + 1 + 256 + 2 = 260, even though the length byte
  // cannot express 256. A valid-looking serialized_len() therefore does not mean that the address
  // can be written.
  EXPECT_EQ(long_name.serialized_len(), 260u);

  Bytes buf = {9, 9};
  auto r = write_address(long_name, buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_EQ(r.error().io_error().kind(), ErrorKind::invalid_input);
  // The appending writer must reject the name before adding the type byte; otherwise the caller's
  // buffer would be left with a partial address.
  EXPECT_EQ(buf, (Bytes{9, 9}));

  // 300 bytes is more than the 260 needed, so the refusal can come only from the name length and
  // not from lack of room.
  Bytes fixed(300, 0);
  auto n = write_address_into(long_name, fixed);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(std::all_of(fixed.begin(), fixed.end(), [](auto b) { return b == 0; }));
}

TEST(AddressWire, RoundTripsConsumingExactlyTheWrittenLength) {
  // A fixed seed makes the same addresses come up on each run, so a failure can be reproduced.
  std::mt19937_64 rng(0x5eed);
  std::vector<Address> addrs = {Address(v4(0, 0, 0, 0, 0)),
                                Address(v4(255, 255, 255, 255, 65535)), Address(v6("::", 0)),
                                Address(v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535))};
  for (int i = 0; i < 200; ++i) {
    std::uint64_t r = rng();
    SocketAddr::V4Bytes b4;
    std::memcpy(b4.data(), &r, 4);
    // The port comes from bits 40 to 55 of the random value. On a little-endian machine the
    // address uses bits 0 to 31, so the two do not share bits.
    addrs.emplace_back(SocketAddr::v4(b4, static_cast<std::uint16_t>(r >> 40)));
    SocketAddr::V6Bytes b6;
    for (auto& b : b6) b = static_cast<std::uint8_t>(rng());
    // Flow information and scope id stay at zero here. The wire form drops them, so other values
    // would make the comparison after reading back fail.
    addrs.emplace_back(SocketAddr::v6(b6, static_cast<std::uint16_t>(rng())));
  }
  // Every name length the wire form allows, ASCII and multi-byte UTF-8.
  for (std::size_t len = 0; len <= kMaxDomainLen; ++len) {
    // Lengths divisible by three are filled with two-byte characters, and an odd byte left over
    // becomes a letter: length 9 gives four pairs and one letter. Other lengths are letters only.
    // Either way the name is valid UTF-8 of exactly len bytes, which the reader requires.
    std::string name;
    while (name.size() + 2 <= len && len % 3 == 0) name += "\xC3\xA9";
    while (name.size() < len) name.push_back(static_cast<char>('a' + rng() % 26));
    addrs.push_back(Address::domain(name, static_cast<std::uint16_t>(rng())));
  }

  for (const auto& a : addrs) {
    SCOPED_TRACE(a.to_string());
    Bytes buf;
    ASSERT_TRUE(write_address(a, buf).has_value());
    // Fatal, because the position check at the end relies on the written size and serialized_len()
    // being the same number.
    ASSERT_EQ(buf.size(), a.serialized_len());
    buf.push_back(0x42);  // a payload byte that must not be taken
    ByteCursor cur(buf);
    auto back = Address::read_cursor(cur);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, a);
    EXPECT_EQ(cur.position(), a.serialized_len());
  }
}

// Reads a heap copy of exactly the given bytes, so that AddressSanitizer sees
// any read past the end.
void read_exact(std::span<const std::uint8_t> bytes, std::size_t start = 0) {
  // Empty input still gets a one-byte allocation, while the span built from it keeps length zero.
  auto copy = std::make_unique<std::uint8_t[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  ByteCursor cur(std::span<const std::uint8_t>(copy.get(), bytes.size()));
  cur.set_position(start);
  auto r = Address::read_cursor(cur);
  ASSERT_LE(cur.position(), bytes.size());
  ASSERT_GE(cur.position(), std::min(start, bytes.size()));
  if (r.has_value()) {
    // Must precede the comparison below, which reads again.size() bytes from bytes without an end
    // check. Together with the upper bound on the position, it shows that many bytes are there.
    ASSERT_EQ(cur.position() - start, r->serialized_len());
    Bytes again;
    ASSERT_TRUE(write_address(*r, again).has_value());
    ASSERT_TRUE(std::equal(again.begin(), again.end(), bytes.begin() + start));
  }
}

TEST(AddressFuzz, ReadNeverOverrunsAndTruncationsNeverSucceed) {
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    // Sizes run from 0 to 39, so the empty input and inputs too short for any address come up
    // often.
    Bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Bias the type byte toward the known kinds and keep name lengths small
    // enough that the body is often complete.
    if (!b.empty() && rng() % 4 != 0) b[0] = std::array<std::uint8_t, 3>{1, 3, 4}[rng() % 3];
    // Applies to about half of the name cases. An untouched length byte is usually far above the
    // 39 bytes available, and would mostly exercise the cut-short path.
    if (b.size() > 1 && b[0] == 3 && rng() % 2) b[1] = static_cast<std::uint8_t>(rng() % 40);
    // The modulo is applied before the division, so the start lies within the first quarter: for
    // 39 bytes, rng() % 40 / 4 gives 0 to 9. A start above 0 makes some other byte act as the type
    // byte.
    read_exact(b, b.empty() ? 0 : rng() % (b.size() + 1) / 4);
  }

  std::vector<Address> valid = {Address(v4(10, 0, 0, 1, 1)), Address(v6("fe80::1", 2, 3, 4)),
                                Address::domain("", 3), Address::domain("example.com", 443),
                                Address::domain(std::string(255, 'z'), 65535)};
  for (const auto& a : valid) {
    Bytes wire;
    ASSERT_TRUE(write_address(a, wire).has_value());
    // Covers each proper prefix, from no bytes to one byte short. None can pass as a shorter
    // address, since the type byte, and for names the length byte, already fix the full size.
    for (std::size_t k = 0; k < wire.size(); ++k) {
      SCOPED_TRACE(a.to_string() + " cut to " + std::to_string(k));
      auto copy = std::make_unique<std::uint8_t[]>(k + 1);
      std::memcpy(copy.get(), wire.data(), k);
      ByteCursor cur(std::span<const std::uint8_t>(copy.get(), k));
      EXPECT_FALSE(Address::read_cursor(cur).has_value());
      // A failed read may have consumed part of the prefix, but must not leave the cursor beyond
      // it.
      EXPECT_LE(cur.position(), k);
    }
  }
}

TEST(AddressFuzz, ParseNeverCrashesAndItsTextParsesBack) {
  std::mt19937 rng(99);
  // Weighted toward digits, hex letters and the punctuation of address literals, so that random
  // strings get past the first checks often enough to be useful.
  static constexpr char kAlphabet[] = "0123456789abcdefABCDEF:.[]%+- x";
  int bad_names = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 48, '\0');
    for (auto& c : s) {
      // About one character in eight is an arbitrary byte, which is what produces host names that
      // are not UTF-8. The other branch subtracts one from sizeof so that the terminating NUL of
      // the alphabet is not picked.
      c = rng() % 8 == 0 ? static_cast<char>(rng())
                         : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    SCOPED_TRACE(s);
    auto r = Address::from_str(s);
    if (!r.has_value()) {
      // Bad UTF-8 in the host is the one failure with its own kind; it is counted here, and other
      // failures must be parse errors carrying the input.
      if (r.error().kind() == Kind::AddressDomainInvalidEncoding) {
        ++bad_names;
        continue;
      }
      ASSERT_EQ(r.error().kind(), Kind::AddressParseErr);
      ASSERT_EQ(r.error().text(), s);
      continue;
    }
    // The text form is always accepted again and is stable.
    std::string text = r->to_string();
    auto again = Address::from_str(text);
    ASSERT_TRUE(again.has_value()) << text;
    // The first text may differ from the input, since ports and IPv6 groups are normalised, but
    // printing must reach a fixed point after one pass.
    ASSERT_EQ(again->to_string(), text);
    ASSERT_EQ(again->port(), r->port());
    // Whatever the text reader accepts, the wire reader reads back (the wire form carries
    // no IPv6 scope, so the two are compared by what it carries).
    Bytes wire;
    ASSERT_TRUE(write_address(*r, wire));
    ByteCursor cur(wire);
    auto read = Address::read_cursor(cur);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    Bytes rewritten;
    ASSERT_TRUE(write_address(*read, rewritten));
    // Compares encodings instead of addresses: "[fe80::1%3]:80" reads back without its scope 3 and
    // so is a different Address, yet both encode to the same bytes.
    ASSERT_EQ(rewritten, wire);
  }
  // Guards the test itself. If the generator stopped producing invalid UTF-8 hosts, that branch
  // would go unexercised without anyone noticing.
  EXPECT_GT(bad_names, 0);
}

TEST(AddressText, HostNameMustBeUtf8AsOnTheWire) {
  struct Case {
    std::string text;
    bool accepted;
  };
  // Some literals are split in two because a hex escape takes in as many hex digits as follow it:
  // "\xbc" directly before "cher" would swallow the c.
  const Case cases[] = {
      {"b\xc3\xbc" "cher.example:80", true},  // two-byte sequence
      {"\xe4\xbe\x8b.\xe6\xb5\x8b\xe8\xaf\x95:443", true},
      {"\xff\xfe:80", false},
      {"a\xc0\xaf" "b:80", false},     // overlong "/"
      {"\xed\xa0\x80.example:80", false},  // a surrogate
      {"cut\xc3:80", false},            // sequence cut by the colon
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Address::from_str(c.text);
    // Cuts at the first colon, as the text reader does, so both readers judge the same host bytes.
    // For "cut\xc3:80" that leaves a lead byte with no continuation byte.
    const std::string host = c.text.substr(0, c.text.find(':'));
    Bytes wire{3, static_cast<std::uint8_t>(host.size())};
    wire.insert(wire.end(), host.begin(), host.end());
    // The port is 80 whatever the text says, because only acceptance of the name is compared here.
    wire.insert(wire.end(), {0, 80});
    ByteCursor cur(wire);
    auto read = Address::read_cursor(cur);
    EXPECT_EQ(read.has_value(), c.accepted);
    // Fatal, unlike the check on the wire reader above, because the error is accessed next and
    // exists only if parsing failed.
    ASSERT_EQ(r.has_value(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error().kind(), Kind::AddressDomainInvalidEncoding);
      EXPECT_EQ(r.error().to_string(), "address domain name must be UTF-8 encoding");
    }
  }
}

// ---------------------------------------------------------------------------
// Errors

TEST(AddressErrorTest, TextsAndDebugForms) {
  struct Case {
    AddressError error;
    std::string text;
    std::string debug;
  };
  // The user-facing text inserts the input raw, while the debug form names the kind and quotes and
  // escapes its payload, so a newline shows up as \n. An I/O error adds no wording of its own to
  // the text: it prints that of the error it wraps.
  const std::vector<Case> cases = {
      {AddressError::domain_invalid_encoding(), "address domain name must be UTF-8 encoding",
       "AddressDomainInvalidEncoding"},
      {AddressError::type_not_supported(5), "address type not support ,type:5",
       "AddressTypeNotSupported(5)"},
      {AddressError::type_not_supported(255), "address type not support ,type:255",
       "AddressTypeNotSupported(255)"},
      {AddressError::parse_err("example.com"), "address parse from example.com",
       "AddressParseErr(\"example.com\")"},
      {AddressError::parse_err("a\"b\\c\n"), "address parse from a\"b\\c\n",
       "AddressParseErr(\"a\\\"b\\\\c\\n\")"},
      {AddressError::read_from_buf(), "address parse from buffer occur error",
       "AddressReadFromBuf"},
      {AddressError::look_up(), "address domain lookup failed", "LookUp"},
      {AddressError::io(Error(ErrorKind::timed_out, "dial timed out")), "dial timed out",
       "Io(\"dial timed out\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }

  // The kinds keep their order.
  EXPECT_LT(Kind::AddressDomainInvalidEncoding, Kind::AddressTypeNotSupported);
  EXPECT_LT(Kind::AddressTypeNotSupported, Kind::AddressParseErr);
  EXPECT_LT(Kind::AddressParseErr, Kind::AddressReadFromBuf);
  EXPECT_LT(Kind::AddressReadFromBuf, Kind::LookUp);
  EXPECT_LT(Kind::LookUp, Kind::Io);
}

TEST(AddressErrorTest, ConvertsToAnEngineError) {
  Error io(ErrorKind::connection_reset, "reset");
  // An I/O error is unwrapped, not wrapped again, so the original kind and message reach the
  // caller unchanged.
  EXPECT_EQ(AddressError::io(io).to_error(), io);

  Error parse = AddressError::parse_err("x").to_error();
  // Text that does not parse maps to invalid_input, while an unknown wire type below maps to
  // invalid_data; callers can tell the two apart by kind alone.
  EXPECT_EQ(parse.kind(), ErrorKind::invalid_input);
  EXPECT_EQ(parse.to_string(), "address parse from x");

  Error wire = AddressError::type_not_supported(9).to_error();
  EXPECT_EQ(wire.kind(), ErrorKind::invalid_data);
  EXPECT_EQ(wire.to_string(), "address type not support ,type:9");
}

// ---------------------------------------------------------------------------
// Equality, hashing, order

TEST(AddressOrder, StrictlyIncreasingSequence) {
  // Each entry is strictly greater than the one before it.
  const std::vector<Address> seq = {
      Address(v4(0, 0, 0, 0, 0)),
      Address(v4(0, 0, 0, 0, 1)),
      Address(v4(1, 2, 3, 4, 65535)),
      Address(v4(1, 2, 3, 5, 0)),
      Address(v4(255, 255, 255, 255, 65535)),
      Address(v6("::", 0)),  // every IPv4 address before every IPv6 address
      Address(v6("::1", 0)),
      Address(v6("::1", 0, 0, 1)),
      Address(v6("::1", 0, 1, 0)),  // flow information before scope id
      Address(v6("::1", 1)),        // port before flow information
      Address(v6("::2", 0)),
      Address(v6("ffff::", 0)),
      Address::domain("", 0),  // every socket address before every name
      Address::domain("", 65535),
      Address::domain("A", 0),  // upper case sorts before lower case: no folding
      Address::domain("a", 0),
      Address::domain("a", 1),
      Address::domain("a.", 0),  // a proper prefix first, before its port matters
      Address::domain("ab", 0),
      Address::domain("b", 0),
      Address::domain("z\x7F", 0),
      Address::domain("\xC3\xA9", 0),  // bytes compare unsigned
  };
  for (std::size_t i = 0; i < seq.size(); ++i) {
    for (std::size_t j = 0; j < seq.size(); ++j) {
      SCOPED_TRACE(seq[i].to_string() + " vs " + seq[j].to_string());
      // Comparing all pairs with the order of their indexes checks both directions as well as
      // equality, and catches an ordering that holds between neighbours but not across the
      // sequence. A new entry must be inserted at its sorted place.
      EXPECT_EQ(seq[i] <=> seq[j], i <=> j);
      EXPECT_EQ(seq[i] == seq[j], i == j);
    }
  }

  std::vector<Address> shuffled = seq;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::set<Address> ordered(shuffled.begin(), shuffled.end());
  // With both end iterators given, the lengths are compared too, so an address dropped by the set
  // as a duplicate also fails here.
  EXPECT_TRUE(std::equal(ordered.begin(), ordered.end(), seq.begin(), seq.end()));

  std::unordered_set<Address> hashed(shuffled.begin(), shuffled.end());
  EXPECT_EQ(hashed.size(), seq.size());
  for (const auto& a : seq) {
    Address copy = a;
    // Equal values must hash alike, or the lookup by copy below could search the wrong bucket.
    EXPECT_EQ(std::hash<Address>{}(copy), std::hash<Address>{}(a));
    EXPECT_EQ(hashed.count(copy), 1u);
  }
}

TEST(AddressOrder, EqualValuesFromDifferentSourcesAreOneKey) {
  std::unordered_set<Address> keys;
  keys.insert(*Address::from_str("[2001:db8::1]:443"));
  keys.insert(Address(ip::tcp::endpoint(ip::make_address("2001:db8::1"), 443)));
  keys.insert(Address(ip::make_address("2001:0db8:0:0::1"), 443));
  keys.insert(*Address::from_str("example.com:443"));
  keys.insert(Address::domain("example.com", 443));
  // Three spellings of one IPv6 endpoint collapse into one key and two routes to the same name
  // into another, so five inserts leave two entries.
  EXPECT_EQ(keys.size(), 2u);

  // Names that differ only in case or a trailing dot are different keys.
  keys.insert(Address::domain("Example.com", 443));
  keys.insert(Address::domain("example.com.", 443));
  EXPECT_EQ(keys.size(), 4u);
  // A name that reads like an IP literal is still a name.
  keys.insert(Address::domain("2001:db8::1", 443));
  // Whether an address is a name or a socket address is part of its identity, even when both would
  // print similar characters.
  EXPECT_EQ(keys.size(), 5u);
}

// ---------------------------------------------------------------------------
// Asio conversions

TEST(AddressAsio, EndpointsKeepFlowInfoAndScopeId) {
  // Zeroed first, so the address bytes not set below are 0 and the result is fe80::1.
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(8443);
  // Stored without a byte-order conversion, unlike the port, and expected back from flowinfo() as
  // the same number.
  sa.sin6_flowinfo = 0x12345;
  sa.sin6_scope_id = 7;
  sa.sin6_addr.s6_addr[0] = 0xFE;
  sa.sin6_addr.s6_addr[1] = 0x80;
  sa.sin6_addr.s6_addr[15] = 1;

  ip::tcp::endpoint tcp_ep;
  // Writes the raw structure into the endpoint because Asio's address type has no flow information
  // to set. The endpoint's storage is large enough for either address family.
  std::memcpy(tcp_ep.data(), &sa, sizeof sa);
  SocketAddr s(tcp_ep);
  EXPECT_TRUE(s.is_ipv6());
  EXPECT_EQ(s.port(), 8443);
  EXPECT_EQ(s.flowinfo(), 0x12345u);
  EXPECT_EQ(s.scope_id(), 7u);
  EXPECT_EQ(s.to_string(), "[fe80::1%7]:8443");

  // Back to endpoints of both protocols, byte for byte.
  ip::tcp::endpoint t = s.tcp_endpoint();
  ip::udp::endpoint u = s.udp_endpoint();
  // Fatal, so that the byte comparison below runs only on an endpoint of IPv6 size.
  ASSERT_EQ(t.size(), sizeof sa);
  EXPECT_EQ(std::memcmp(t.data(), &sa, sizeof sa), 0);
  EXPECT_EQ(std::memcmp(u.data(), &sa, sizeof sa), 0);
  EXPECT_EQ(SocketAddr(u), s);

  // The scope id travels with an Asio address, too.
  EXPECT_EQ(s.ip().to_v6().scope_id(), 7u);
  // An Asio address holds a scope id but no flow information, so this route gives flow 0 where the
  // endpoint route kept 0x12345.
  EXPECT_EQ(SocketAddr(s.ip(), 8443), v6("fe80::1", 8443, 0, 7));
}

TEST(AddressAsio, Ipv4Conversions) {
  ip::udp::endpoint ep(ip::make_address_v4("192.0.2.7"), 53);
  Address a(ep);
  // Fatal, because as_socket() is dereferenced in the checks that follow.
  ASSERT_TRUE(a.is_socket());
  EXPECT_EQ(a, Address(v4(192, 0, 2, 7, 53)));
  EXPECT_EQ(a.as_socket()->udp_endpoint(), ep);
  EXPECT_EQ(a.as_socket()->tcp_endpoint(), ip::tcp::endpoint(ep.address(), 53));
  EXPECT_EQ(a.as_socket()->ip(), ep.address());
  // IPv4 has neither field; the accessors answer 0, so callers need not check the family first.
  EXPECT_EQ(a.as_socket()->flowinfo(), 0u);
  EXPECT_EQ(a.as_socket()->scope_id(), 0u);
  // The accessor for the alternative that is not held gives a null pointer, so callers must test
  // it before use.
  EXPECT_EQ(a.as_domain(), nullptr);
  EXPECT_EQ(a.port(), 53);
  EXPECT_EQ(Address(ip::make_address("10.1.2.3"), 80).to_string(), "10.1.2.3:80");
}

}  // namespace
}  // namespace zorvik

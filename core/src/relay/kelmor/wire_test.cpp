/*
 * Pins the tunnel's packet format from both sides: how packets are built and tagged, and how
 * datagrams, attribute lists and reject texts are read back. The helpers assemble raw bytes, which
 * go through parse, parse_openack or parse_openrej, and the results are compared with hand-worked
 * values. Most cases sit in tables whose row name is added to the failure trace. Since most input
 * is built with control_packet, which signs through the code under test, the first test checks the
 * tag separately against a plain MD5.
 */
#include "relay/kelmor/wire.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/digest.hpp"
#include "zorvik/build_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvik::kelmor::wire {
namespace {

using crypto::Bytes;

const SessionId kSid{0xA1, 0xA2, 0xB1, 0xB2, 0xB3, 0xB4};

// Builds the untagged 8-byte head: type, a zero second byte, then the six session bytes. DATA,
// FRAGMENT and short CLOSE packets start from this form.
Bytes head(std::uint8_t type, const SessionId& s = kSid) {
  Bytes b{type, 0};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
// Goes through control_packet so that the tag is valid for this head; a row that expects BadTag
// has to damage the tag or bring its own bytes.
Bytes tagged(std::uint8_t type, Bytes body, const SessionId& s = kSid) {
  return control_packet(type, 0, s, body);
}
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

// Rebuilds the hash input by hand, ten bytes in all: the 8 head bytes, then the constant's high
// byte and its low byte. Swapping the last two would change every tag.
TEST(KelmorWire, TagIsMd5OfHeadAndConstantHighByteFirst) {
  const Bytes h = head(kEcho);
  Bytes in = h;
  in.push_back(static_cast<std::uint8_t>(settings::kelmor_tag >> 8));
  in.push_back(static_cast<std::uint8_t>(settings::kelmor_tag & 0xff));
  EXPECT_EQ(sign(std::span<const std::uint8_t, 8>(h.data(), 8)), crypto::md5(in));
  const Bytes p = control_packet(kClose, 2, kSid, {});
  ASSERT_EQ(p.size(), 24u);
  EXPECT_EQ(p[0], kClose);
  EXPECT_EQ(p[1], 2);
}

TEST(KelmorWire, ParseTable) {
  const Bytes bad_tag = [] {
    Bytes b = tagged(kClose, {});
    // Byte 10 is the third byte of the tag, which fills bytes 8 to 23, so the head stays intact
    // and the tag alone is wrong.
    b[10] ^= 1;
    return b;
  }();
  Bytes echo_body(8);
  echo_body[0] = 0x10;
  echo_body[7] = 0x01;
  // Lays out a fragment: id at bytes 8 to 11, the control word low byte first at 12 to 15, payload
  // from 16. The word's lowest bit is the half and the length starts at bit 15, so 10u << 15
  // announces ten payload bytes.
  const auto frag = [](std::uint32_t word, std::size_t body) {
    Bytes b = head(kFragment);
    b.insert(b.end(), {0, 0, 1, 2});
    b.insert(b.end(), {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                       static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
    b.resize(b.size() + body, 0x55);
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::optional<ParseErrorKind> err;
    std::string_view err_text;
    // The order of Inbound's alternatives matters here: 0 Reject, 1 Ack, 2 EchoReply, 3 Close, 4
    // Data, 5 Fragment, 6 Unknown. Reordering the variant breaks these numbers. Rows with an error
    // leave it at 0 and it is not read.
    int variant;  // index into Inbound when no error
  };
  // The rows probe the length limits. CLOSE may be a bare 8-byte head or carry a full tag, so 9
  // and 23 bytes are truncated, while bytes after the tag are ignored. An echo reply needs 32
  // bytes, 24 of control plus 8 of timestamp. A fragment needs 16 before its word is read; its
  // length must then be above zero and fit, so 11 announced with 10 present fails, while 10
  // announced with 12 present passes. Types the gateway is not expected to send come back as
  // Unknown, not as errors.
  const std::vector<Case> cases = {
      {"empty", {}, ParseErrorKind::Truncated, {}, 0},
      {"seven bytes", Bytes(7, 20), ParseErrorKind::Truncated, {}, 0},
      {"close head only", head(kClose), {}, {}, 3},
      {"close 9 bytes", cat(head(kClose), Bytes(1)), ParseErrorKind::Truncated, {}, 0},
      {"close 23 bytes", cat(head(kClose), Bytes(15)), ParseErrorKind::Truncated, {}, 0},
      {"close tagged", tagged(kClose, {}), {}, {}, 3},
      {"close bad tag", bad_tag, ParseErrorKind::BadTag, {}, 0},
      {"close tagged with trailing bytes", tagged(kClose, Bytes(5)), {}, {}, 3},
      {"echo reply 24 bytes", tagged(kEchoReply, {}), ParseErrorKind::Malformed, "echo body", 0},
      {"echo reply 31 bytes", tagged(kEchoReply, Bytes(7)), ParseErrorKind::Malformed, "echo body",
       0},
      {"echo reply", tagged(kEchoReply, echo_body), {}, {}, 2},
      {"echo reply longer", tagged(kEchoReply, cat(echo_body, Bytes(9))), {}, {}, 2},
      {"echo reply untagged", cat(head(kEchoReply), Bytes(24)), ParseErrorKind::BadTag, {}, 0},
      {"openrej short", cat(head(kOpenRej), Bytes(10)), ParseErrorKind::Truncated, {}, 0},
      {"openrej", tagged(kOpenRej, text("invalid password")), {}, {}, 0},
      {"openack short", head(kOpenAck), ParseErrorKind::Truncated, {}, 0},
      {"openack bad method", tagged(kOpenAck, {8, 3, 3}), ParseErrorKind::Malformed,
       "OPENACK data method", 0},
      {"openack", tagged(kOpenAck, {4, 6, 10, 0, 0, 2}), {}, {}, 1},
      {"data plain empty", head(kDataPlain), {}, {}, 4},
      {"data plain 25", cat(head(kDataPlainIn), Bytes(5)), {}, {}, 4},
      {"data sealed 24", cat(head(kDataSealed), Bytes(16)), {}, {}, 4},
      {"data sealed 32", cat(head(kDataSealedIn), Bytes(16)), {}, {}, 4},
      {"fragment 12 bytes", Bytes{34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ParseErrorKind::Truncated,
       {}, 0},
      {"fragment 15 bytes", Bytes(15, 34), ParseErrorKind::Truncated, {}, 0},
      {"fragment length 0", frag(1, 10), ParseErrorKind::Malformed, "fragment length", 0},
      {"fragment length past end", frag(11u << 15, 10), ParseErrorKind::Malformed,
       "fragment length", 0},
      {"fragment", frag((10u << 15) | 1 | (1u << 30), 12), {}, {}, 5},
      {"open received", tagged(kOpen, {}), {}, {}, 6},
      {"echo received", tagged(kEcho, Bytes(20)), {}, {}, 6},
      {"type 0", head(0), {}, {}, 6},
      {"type 255", head(255), {}, {}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, *c.err);
      // Truncated and BadTag rows expect an empty text; the Malformed rows name the part that
      // failed.
      EXPECT_EQ(r.error().text, c.err_text);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(static_cast<int>(r->index()), c.variant);
    }
  }
}

TEST(KelmorWire, ParsedFieldsAreViewsWithTheRightValues) {
  Bytes echo = tagged(kEchoReply, {0x10, 0, 0, 0, 0, 0, 0, 0x01});
  const auto e = std::get<EchoReply>(*parse(echo));
  // The timestamp is read low byte first: 0x10 in the first byte is the lowest, and 0x01 in the
  // eighth becomes the top one.
  EXPECT_EQ(e.timestamp, 0x0100000000000010ull);
  EXPECT_EQ(e.session, kSid);

  Bytes d = cat(head(kDataSealedIn), {1, 2, 3});
  const auto data = std::get<Data>(*parse(d));
  EXPECT_TRUE(data.sealed);
  // Comparing addresses proves that the payload is a view into the datagram and not a copy, so the
  // buffer must outlive the parsed packet.
  EXPECT_EQ(data.payload.data(), d.data() + 8);
  EXPECT_EQ(data.payload.size(), 3u);

  // id big-endian at 8; word little-endian at 12: half 1, length 3, high bits set.
  Bytes f = head(kFragment);
  f.insert(f.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  // The word is 0xFC018003, stored as 03 80 01 FC. Bit 1 and bits 26 to 31 are set as noise and
  // must not leak into the half or the length, which still read 1 and 3.
  const std::uint32_t word = 1u | (3u << 15) | 0xFC000000u | 0x2u;
  f.insert(f.end(), {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                     static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
  f.insert(f.end(), {7, 8, 9, 10, 11});
  const auto fr = std::get<Fragment>(*parse(f));
  EXPECT_EQ(fr.id, 0xDEADBEEFu);
  EXPECT_EQ(fr.half, 1);
  // Five bytes follow the word but the length says three, so the last two are left out.
  ASSERT_EQ(fr.payload.size(), 3u);
  EXPECT_EQ(fr.payload.data(), f.data() + 16);
  // A temporary datagram is fine here because Close holds its own copy of the session bytes.
  const auto c = std::get<Close>(*parse(head(kClose, SessionId{1, 2, 3, 4, 5, 6})));
  EXPECT_EQ(c.session, (SessionId{1, 2, 3, 4, 5, 6}));
}

TEST(KelmorWire, OpenAckAttributes) {
  struct Case {
    const char* name;
    Bytes body;
    OpenAck want;
  };
  // The session comes from the packet head as an argument, not from an attribute, so even an empty
  // body yields it.
  OpenAck base;
  base.session = kSid;
  const auto with = [&](auto f) {
    OpenAck a = base;
    f(a);
    return a;
  };
  // An attribute is a type, a length that counts its own two header bytes, and a value: 4, 6 is a
  // tunnel address with four value bytes. In the "all" row the list has length 12, giving two
  // addresses and two leftover bytes that are dropped. A wrong length clears an address field set
  // earlier, while a badly sized MTU or method leaves the default. A length below 2 or past the
  // end stops the reading but keeps what came before.
  const std::vector<Case> cases = {
      {"empty", {}, base},
      {"all", {3, 4, 0x05, 0xDC, 4, 6, 10, 0, 0, 7, 5, 12, 1, 1, 1, 1, 2, 2, 2, 2, 9, 9, 6, 6, 10,
               0, 0, 1, 8, 3, 2},
       with([](OpenAck& a) {
         a.mtu = 1500;
         a.tunnel_ip = Ipv4{10, 0, 0, 7};
         a.addresses = {{1, 1, 1, 1}, {2, 2, 2, 2}};
         a.gateway = Ipv4{10, 0, 0, 1};
         a.method = 2;
       })},
      {"later address wins", {4, 6, 1, 1, 1, 1, 4, 6, 2, 2, 2, 2},
       with([](OpenAck& a) { a.tunnel_ip = Ipv4{2, 2, 2, 2}; })},
      {"later short address removes it", {4, 6, 1, 1, 1, 1, 4, 5, 2, 2, 2}, base},
      {"gateway wrong length clears", {6, 6, 1, 1, 1, 1, 6, 3, 0}, base},
      {"list too short empties", {5, 6, 1, 1, 1, 1, 5, 5, 1, 1, 1}, base},
      {"mtu wrong length skipped", {3, 5, 1, 2, 3}, base},
      {"method wrong length skipped", {8, 4, 9, 9}, base},
      {"length 0 stops, earlier kept", {4, 6, 1, 1, 1, 1, 3, 0, 4, 6, 2, 2, 2, 2},
       with([](OpenAck& a) { a.tunnel_ip = Ipv4{1, 1, 1, 1}; })},
      {"length 1 stops", {3, 1, 3, 4, 1, 1}, base},
      {"length past the end stops", {4, 6, 1, 1, 1, 1, 3, 9, 0}, 
       with([](OpenAck& a) { a.tunnel_ip = Ipv4{1, 1, 1, 1}; })},
      {"one trailing byte ignored", {8, 3, 1, 4}, with([](OpenAck& a) { a.method = 1; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parse_openack(kSid, c.body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
  }
  // Unlike a badly sized method, a well-formed one with the value 3 fails the whole OPENACK, even
  // though a valid tunnel address precedes it.
  const auto bad = parse_openack(kSid, Bytes{4, 6, 1, 1, 1, 1, 8, 3, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text, "OPENACK data method");
}

TEST(KelmorWire, RejectReasons) {
  struct Case {
    const char* name;
    Bytes body;
    std::string reason;
    std::optional<std::uint16_t> code;
    bool credential;
    std::string display;
  };
  // The body is either an attribute list, where number 16 holds the text, or the bare text itself.
  // Keywords overlap, so their order counts: "BIND NAME" gives 2109 by its bind, and "pass name"
  // gives 2102 by its name. A reason can count as a credential error without having a code, as
  // "Unauthorized here" does.
  const std::vector<Case> cases = {
      {"plain text", text("invalid password"), "invalid password", 2105, true,
       "invalid password (2105: invalid password)"},
      {"attribute 16", cat({1, 3, 'x', 16, 10}, text("ACC_FULL")), "ACC_FULL", 2115, false,
       "ACC_FULL (2115: resource pool full or empty)"},
      {"bind before name", text("BIND NAME"), "BIND NAME", 2109, false,
       "BIND NAME (2109: IP binding failed: the account's bound IP is in use by another session "
       "and the pool has no free IP)"},
      {"pass and name", text("pass name"), "pass name", 2102, true,
       "pass name (2102: invalid username)"},
      {"single control byte", {1}, "", std::nullopt, false, "no reason given"},
      {"empty", {}, "", std::nullopt, false, "no reason given"},
      {"trailing NULs and blanks", cat(text("  expired "), {0, 0}), "expired", 2104, true,
       "expired (2104: account expired)"},
      {"chinese credential", cat({16, 11}, text("已过期")), "已过期", std::nullopt, true, "已过期"},
      {"invalid utf-8", {16, 5, 'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b", std::nullopt, false,
       "a\xEF\xBF\xBD" "b"},
      {"unauthorized", text("Unauthorized here"), "Unauthorized here", std::nullopt, true,
       "Unauthorized here"},
      {"control characters escaped", {16, 10, 'a', 0x1b, '[', '2', 'J', '\n', 'b', 'x'}, "",
       std::nullopt, false, "a\\x1b[2J\\x0abx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenReject r{parse_openrej(c.body)};
    // An empty expected reason means it is not compared; such rows are judged by their display
    // text. The control character row relies on this.
    if (!c.reason.empty()) {
      EXPECT_EQ(r.reason, c.reason);
    }
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.is_credential_error(), c.credential);
    EXPECT_EQ(r.display(), c.display);
  }
  // 2114 lies between known codes and still has no text of its own.
  EXPECT_EQ(reason_text(2114), "unknown reject code");
  EXPECT_EQ(reason_text(2200), "unknown reject code");
  // The bytes C2 85 are one character, U+0085, so the escape shows the code point and not the two
  // bytes.
  EXPECT_EQ(escape_controls("x\xC2\x85y"), "x\\u{0085}y");
}

TEST(KelmorWire, OpenPacket) {
  const std::string long_user(300, 'u');
  struct Case {
    std::string user, password, salt;
  };
  // The 300-character name exceeds the 253 bytes that are sent, and its password is longer than
  // the 16 bytes a block holds.
  for (const Case& c : std::vector<Case>{{"alice", "pw", "s"},
                                         {long_user, "0123456789abcdefXYZW", ""},
                                         {"", "", ""}}) {
    SCOPED_TRACE(c.user.size());
    const Open o{c.user, c.password, c.salt, 1400, 2};
    const Bytes p = o.encode();
    const std::size_t n = std::min<std::size_t>(c.user.size(), 253);
    // 51 is 24 bytes of head and tag, 4 of MTU, 2 of user header, 18 of credential block and 3 of
    // method.
    ASSERT_EQ(p.size(), 51 + n);
    EXPECT_EQ(p[0], kOpen);
    EXPECT_EQ(p[1], 2);
    // The session is still zero in OPEN, as the gateway picks it later.
    EXPECT_EQ(Bytes(p.begin() + 2, p.begin() + 8), Bytes(6, 0));
    const Tag tag = sign(std::span<const std::uint8_t, 8>(p.data(), 8));
    EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 24), Bytes(tag.begin(), tag.end()));
    const Bytes mtu{3, 4, 0x05, 0x78};
    EXPECT_EQ(Bytes(p.begin() + 24, p.begin() + 28), mtu);
    EXPECT_EQ(p[28], 1);
    // With the longest name sent this is 253 + 2 = 255, the most a length byte can hold.
    EXPECT_EQ(p[29], n + 2);
    EXPECT_EQ(std::string(p.begin() + 30, p.begin() + 30 + n), c.user.substr(0, n));
    EXPECT_EQ(p[30 + n], 2);
    EXPECT_EQ(p[31 + n], 18);
    // The block deciphers to the padded password under MD5(C, whole user, salt).
    Bytes key_in{static_cast<std::uint8_t>(settings::kelmor_tag >> 8),
                 static_cast<std::uint8_t>(settings::kelmor_tag & 0xff)};
    key_in.insert(key_in.end(), c.user.begin(), c.user.end());
    key_in.insert(key_in.end(), c.salt.begin(), c.salt.end());
    auto aes = crypto::AesEcb::create(crypto::md5(key_in));
    ASSERT_TRUE(aes.has_value());
    std::array<std::uint8_t, 16> block{};
    std::copy(p.begin() + 32 + n, p.begin() + 48 + n, block.begin());
    aes->decrypt_block(block, block);
    std::array<std::uint8_t, 16> want{};
    // Only the first 16 password bytes count, so "XYZW" is cut off; "pw" is followed by 14 zero
    // bytes.
    std::copy_n(c.password.begin(), std::min<std::size_t>(16, c.password.size()), want.begin());
    EXPECT_EQ(block, want);
    EXPECT_EQ(Bytes(p.begin() + 48 + n, p.end()), (Bytes{8, 3, 2}));
  }
}

}  // namespace
}  // namespace zorvik::kelmor::wire

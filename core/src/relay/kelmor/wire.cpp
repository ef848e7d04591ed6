/*
 * Builds and parses kelmor packets, without keeping any state between calls. A packet starts with
 * an 8-byte head of type, one auxiliary byte and a 6-byte session; control packets add a 16-byte
 * MD5 tag, while data and fragments go without. Outgoing logins run from Open::encode through
 * credential_block to control_packet, which signs the head. Incoming datagrams enter at parse,
 * which checks length and tag by type before it hands bodies to the element parsers. Reject texts
 * are then turned into codes that decide whether a failure is about credentials.
 */
#include "relay/kelmor/wire.hpp"

#include "common/crypto/aes.hpp"
#include "common/crypto/digest.hpp"
#include "zorvik/build_settings.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorvik::kelmor::wire {
namespace {

// The configured value as two bytes, high byte first. It goes into both the packet tag and the
// login key, so changing it breaks both towards a gateway that uses the old one.
constexpr std::array<std::uint8_t, 2> kTagConstant{
    static_cast<std::uint8_t>(settings::kelmor_tag >> 8),
    static_cast<std::uint8_t>(settings::kelmor_tag & 0xff)};

std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) noexcept {
  // Widening before the shift matters: a byte of 0x80 or more shifted left by 24 as an int would
  // run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t le32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
std::uint64_t le64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Does no length check; parse has already made sure that the whole head is there.
SessionId session_of(std::span<const std::uint8_t> d) noexcept {
  SessionId s{};
  std::memcpy(s.data(), d.data() + 2, s.size());
  return s;
}

// Recomputes the tag from the head alone. The datagram must hold at least kControlLen bytes, which
// the `tagged` check in parse ensures first.
bool tag_ok(std::span<const std::uint8_t> d) noexcept {
  const Tag t = sign(d.first<kHeadLen>());
  return std::memcmp(t.data(), d.data() + kHeadLen, t.size()) == 0;
}

Ipv4 ip_at(const std::uint8_t* p) noexcept { return {p[0], p[1], p[2], p[3]}; }

// UTF-8 decode replacing every invalid sequence with U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto bad = [&out] { out += "\xEF\xBF\xBD"; };
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so these
    // lead bytes are bad on their own.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, min = 0x10000, cp = b & 0x07;
    } else {
      bad();
      ++i;
      continue;
    }
    std::size_t j = 1;
    // j counts the bytes accepted so far. The loop stops at the first one that does not fit,
    // leaving it to be read again as a new start.
    for (; j < len && i + j < in.size(); ++j) {
      const std::uint8_t c = in[i + j];
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3F);
      // Reject overlong, surrogate and too-large forms as early as possible.
      if (j == 1) {
        if (len == 3 && b == 0xE0 && c < 0xA0) break;
        if (len == 3 && b == 0xED && c > 0x9F) break;
        if (len == 4 && b == 0xF0 && c < 0x90) break;
        if (len == 4 && b == 0xF4 && c > 0x8F) break;
      }
    }
    if (j == len && cp >= min) {
      out.append(reinterpret_cast<const char*>(in.data() + i), len);
      i += len;
    } else {
      bad();
      // Skips just the accepted part: E4 BD 41 gives one U+FFFD for the first two bytes, and 41 is
      // then kept as 'A'.
      i += std::max<std::size_t>(j, 1);
    }
  }
  return out;
}

// Plain comparisons instead of std::isspace, which depends on the locale and is undefined for
// negative char values such as UTF-8 bytes.
bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct Keyword {
  std::string_view word;
  std::uint16_t code;
};
// Order matters, as the first word found wins. "resource pool full" must meet FULL (2115) before
// POOL (2106), and PPPOECLNT must come before PPPOE. Words are upper case because the text is
// converted before the search, and stems such as PIRED match inside EXPIRED.
constexpr Keyword kKeywords[] = {
    {"BIND", 2109},         {"TOOLONG", 2100},     {"FREEIP", 2111},      {"PPPOECLNT", 2108},
    {"PPOECLNT", 2108},     {"CLNT", 2108},        {"PPPOE_INSTAL", 2112}, {"PPOE_INSTAL", 2112},
    {"PPPOEINSTALL", 2112}, {"PPOEINSTALL", 2112}, {"PPPOE", 2112},       {"PPOE", 2112},
    {"FAIL", 2116},         {"NAME", 2102},        {"PASS", 2105},        {"ABLED", 2103},
    {"PIRED", 2104},        {"FULL", 2115},        {"EMPTY", 2115},       {"POOL", 2106},
    {"NO_ENTRY", 2107},     {"ENTRY", 2107},       {"NULL", 2110},        {"POLL", 2101},
};

}  // namespace

// Boost.System finds this by argument-dependent lookup when value() is called on a result that
// holds a ParseError, and it turns the error into an exception.
void throw_exception_from_error(const ParseError& e, const boost::source_location&) {
  throw std::runtime_error("kelmor packet: " + std::string(e.text));
}

Tag sign(std::span<const std::uint8_t, kHeadLen> head) noexcept {
  std::array<std::uint8_t, kHeadLen + 2> in{};
  std::memcpy(in.data(), head.data(), kHeadLen);
  in[kHeadLen] = kTagConstant[0];
  in[kHeadLen + 1] = kTagConstant[1];
  return crypto::md5(in);
}

crypto::Bytes control_packet(std::uint8_t type, std::uint8_t aux, const SessionId& session,
                             crypto::ByteView body) {
  crypto::Bytes out(kControlLen + body.size());
  out[0] = type;
  out[1] = aux;
  std::memcpy(out.data() + 2, session.data(), session.size());
  // The type, auxiliary byte and session must be in place before this, since the tag is computed
  // over them.
  const Tag t = sign(std::span<const std::uint8_t, kHeadLen>(out.data(), kHeadLen));
  std::memcpy(out.data() + kHeadLen, t.data(), t.size());
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!body.empty()) std::memcpy(out.data() + kControlLen, body.data(), body.size());
  return out;
}

// Encrypts the password as one AES block under a key that is the MD5 of tag constant, user and
// salt, in that order.
std::array<std::uint8_t, 16> credential_block(std::string_view user, std::string_view password,
                                              std::string_view salt) {
  crypto::Bytes key_in;
  key_in.reserve(2 + user.size() + salt.size());
  key_in.insert(key_in.end(), kTagConstant.begin(), kTagConstant.end());
  key_in.insert(key_in.end(), user.begin(), user.end());
  key_in.insert(key_in.end(), salt.begin(), salt.end());
  const auto key = crypto::md5(key_in);
  std::array<std::uint8_t, 16> block{};
  // Longer passwords are cut at 16 bytes; shorter ones keep the zeros the block was filled with.
  std::memcpy(block.data(), password.data(), std::min<std::size_t>(password.size(), 16));
  auto aes = crypto::AesEcb::create(key);
  // A 16-byte key is always accepted.
  if (aes) aes->encrypt_block(block, block);
  return block;
}

// Writes the login as elements of type, length and value, where the length includes its own two
// header bytes. An MTU of 1400 becomes 3, 4, 0x05, 0x78, and a user of 5 bytes gets length 7.
crypto::Bytes Open::encode() const {
  const std::size_t n = std::min(user.size(), kMaxUserSent);
  crypto::Bytes body;
  body.reserve(4 + 2 + n + 18 + 3);
  body.insert(body.end(), {3, 4, static_cast<std::uint8_t>(mtu >> 8),
                           static_cast<std::uint8_t>(mtu & 0xff)});
  body.push_back(1);
  body.push_back(static_cast<std::uint8_t>(n + 2));
  body.insert(body.end(), user.begin(), user.begin() + static_cast<std::ptrdiff_t>(n));
  body.push_back(2);
  body.push_back(18);
  // The key uses the full user name, even when the name sent above was shortened to kMaxUserSent.
  const auto block = credential_block(user, password, salt);
  body.insert(body.end(), block.begin(), block.end());
  body.insert(body.end(), {8, 3, method});
  // The session is all zero because the gateway assigns one in its OPENACK.
  return control_packet(kOpen, method, SessionId{}, body);
}

std::string_view reason_text(std::uint16_t code) noexcept {
  switch (code) {
    case 2100: return "request too long";
    case 2101: return "poll error";
    case 2102: return "invalid username";
    case 2103: return "account disabled";
    case 2104: return "account expired";
    case 2105: return "invalid password";
    case 2106: return "resource pool error";
    case 2107: return "maximum access users reached";
    case 2108: return "PPPoE client not found";
    case 2109:
      return "IP binding failed: the account's bound IP is in use by another session and the "
             "pool has no free IP";
    case 2110: return "null request";
    case 2111: return "no available IP in resource pool";
    case 2112: return "the gateway refused the session because of a limit of its own";
    case 2113: return "invalid username or password";
    case 2115: return "resource pool full or empty";
    case 2116: return "PPPoE installation failed";
    default: return "unknown reject code";
  }
}

std::optional<std::uint16_t> OpenReject::code() const {
  std::string upper = reason;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const Keyword& k : kKeywords) {
    if (upper.find(k.word) != std::string::npos) return k.code;
  }
  return std::nullopt;
}

// Looks at the code first, then searches the text for phrases. The second step catches reasons
// without a keyword, such as "unauthorized". Lower-casing touches ASCII letters alone, so the
// UTF-8 phrases still match byte for byte.
bool OpenReject::is_credential_error() const {
  if (const auto c = code()) {
    if (*c == 2102 || *c == 2103 || *c == 2104 || *c == 2105 || *c == 2113) return true;
  }
  std::string lower = reason;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kPhrases[] = {
      "invalid username", "invalid password", "account expired", "account disabled",
      "invalid token",    "unauthorized",     "用户名",          "密码",
      "过期",             "禁用"};
  return std::any_of(std::begin(kPhrases), std::end(kPhrases),
                     [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

std::string OpenReject::display() const {
  // The reason comes from the network, so control characters are escaped for display, while code()
  // works on the raw text.
  const std::string shown = escape_controls(reason);
  if (const auto c = code()) {
    return shown + " (" + std::to_string(*c) + ": " + std::string(reason_text(*c)) + ")";
  }
  return reason.empty() ? std::string("no reason given") : shown;
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
               static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      const auto c = static_cast<std::uint8_t>(text[i + 1]);
      out += "\\u{00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      out.push_back('}');
      // The pair was written as one escape, so its second byte is skipped.
      ++i;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::string parse_openrej(std::span<const std::uint8_t> body) {
  std::span<const std::uint8_t> reason;
  bool found = false;
  std::size_t pos = 0;
  // The subtraction cannot wrap, because pos grows by lengths already checked against what
  // remains.
  while (body.size() - pos >= 2) {
    const std::size_t len = body[pos + 1];
    // A length below 2 cannot cover its own header, and a zero would keep the loop in place for
    // ever.
    if (len < 2 || len > body.size() - pos) break;
    if (body[pos] == 16) {
      reason = body.subspan(pos + 2, len - 2);
      found = true;
      break;
    }
    pos += len;
  }
  if (!found) {
    // Without a reason element the whole body is taken as text if it is printable. NUL is allowed
    // because senders may pad with it, and trailing NULs are removed below.
    const bool printable = !body.empty() && std::all_of(body.begin(), body.end(), [](auto b) {
      return b == 0 || (b >= 0x20 && b <= 0x7E);
    });
    if (printable) reason = body;
  }
  std::string text = utf8_lossy(reason);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::size_t a = 0;
  while (a < text.size() && is_space(text[a])) ++a;
  std::size_t b = text.size();
  while (b > a && is_space(text[b - 1])) --b;
  return text.substr(a, b - a);
}

// Reads the elements in order, so a later one replaces an earlier one of the same type. A cut-off
// element ends the loop but keeps what was read. A missing tunnel address is no error here; the
// ack simply carries none.
boost::system::result<OpenAck, ParseError> parse_openack(const SessionId& session,
                                                        std::span<const std::uint8_t> body) {
  OpenAck ack;
  ack.session = session;
  std::size_t pos = 0;
  while (body.size() - pos >= 2) {
    const std::uint8_t type = body[pos];
    const std::size_t len = body[pos + 1];
    if (len < 2 || len > body.size() - pos) break;
    const std::uint8_t* v = body.data() + pos + 2;
    switch (type) {
      case 3:
        if (len == 4) ack.mtu = be16(v);
        break;
      case 4:
        if (len == 6) {
          ack.tunnel_ip = ip_at(v);
        } else {
          // A wrong length clears an address read earlier, unlike the MTU and method, which keep
          // their last good value.
          ack.tunnel_ip.reset();
        }
        break;
      case 5:
        ack.addresses.clear();
        if (len >= 6) {
          // Whole addresses alone are counted: a length of 12 leaves 10 value bytes, giving two
          // addresses, and the last 2 bytes are ignored.
          for (std::size_t i = 0; i < (len - 2) / 4; ++i) ack.addresses.push_back(ip_at(v + 4 * i));
        }
        break;
      case 6:
        if (len == 6) {
          ack.gateway = ip_at(v);
        } else {
          ack.gateway.reset();
        }
        break;
      case 8:
        if (len == 3) {
          // An unknown method fails the whole packet, since the two sides could not agree on how
          // data is sealed.
          if (v[0] > 2) return ParseError{ParseErrorKind::Malformed, "OPENACK data method"};
          ack.method = v[0];
        }
        break;
      default: break;
    }
    pos += len;
  }
  return ack;
}

ParseResult parse(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < kHeadLen) return ParseError{ParseErrorKind::Truncated, {}};
  const std::uint8_t type = d[0];
  const SessionId session = session_of(d);
  // Length comes before the tag, because tag_ok reads all of the first kControlLen bytes.
  const auto tagged = [&]() -> std::optional<ParseError> {
    if (n < kControlLen) return ParseError{ParseErrorKind::Truncated, {}};
    if (!tag_ok(d)) return ParseError{ParseErrorKind::BadTag, {}};
    return std::nullopt;
  };
  switch (type) {
    case kOpenRej: {
      if (auto e = tagged()) return *e;
      return Inbound{Reject{OpenReject{parse_openrej(d.subspan(kControlLen))}}};
    }
    case kOpenAck: {
      if (auto e = tagged()) return *e;
      auto ack = parse_openack(session, d.subspan(kControlLen));
      if (!ack) return ack.error();
      return Inbound{Ack{std::move(*ack)}};
    }
    // Data packets have no tag; their payload starts right after the head, and the type alone says
    // whether it is sealed.
    case kDataPlain:
    case kDataPlainIn: return Inbound{Data{d.subspan(kHeadLen), false, session}};
    case kDataSealed:
    case kDataSealedIn: return Inbound{Data{d.subspan(kHeadLen), true, session}};
    case kEchoReply: {
      if (auto e = tagged()) return *e;
      if (n < kControlLen + 8) return ParseError{ParseErrorKind::Malformed, "echo body"};
      return Inbound{EchoReply{le64(d.data() + kControlLen), session}};
    }
    case kClose: {
      // A CLOSE may be the bare head. Anything longer must carry a valid tag.
      if (n == kHeadLen) return Inbound{Close{session}};
      if (auto e = tagged()) return *e;
      return Inbound{Close{session}};
    }
    case kFragment: {
      if (n < 16) return ParseError{ParseErrorKind::Truncated, {}};
      // Bit 0 is the half number and bits 15 to 25 the length, at most 2047. Bytes past that
      // length are allowed and left out.
      const std::uint32_t word = le32(d.data() + 12);
      const std::size_t len = (word >> 15) & 0x7FF;
      if (len == 0 || len > n - 16) return ParseError{ParseErrorKind::Malformed, "fragment length"};
      return Inbound{Fragment{d.subspan(16, len), be32(d.data() + 8),
                              static_cast<std::uint8_t>(word & 1), session}};
    }
    // An unknown type is reported as a value, not an error, so the caller can choose to ignore it.
    default: return Inbound{Unknown{type}};
  }
}

}  // namespace zorvik::kelmor::wire

/*
 * Converts connection targets between their text, SOCKS5 wire and Asio endpoint forms, and
 * renders, converts and hashes them. Text goes through strict literal parsers first and falls back
 * to a host name; wire input is read from a cursor that moves on as fields are consumed. Both wire
 * writers check the name length, make room for or verify serialized_len() bytes, and then share
 * one unchecked writer, so that length and the bytes written must stay in step. An IPv4 value
 * leaves its unused fields zero, which equality and hashing depend on.
 */
#include "common/address/address.hpp"

#include "common/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>

namespace zorvik {

namespace {

// ---------------------------------------------------------------------------
// Small text helpers

void append_u32(std::string& out, std::uint32_t v) {
  char buf[10];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // ten characters always hold a 32-bit value
  // to_chars writes no terminator, so the end pointer it returns marks how much of buf is text.
  out.append(buf, end);
}

void append_dotted(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    append_u32(out, b[i]);
  }
}

// Prints one 16-bit group without leading zeros. The shift == 0 test forces out the last digit, so
// 0 gives "0", while 0x0db8 skips its first nibble and gives "db8".
void append_hex16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned nib = (v >> shift) & 0xF;
    if (nib || started || shift == 0) {
      out.push_back(kHex[nib]);
      started = true;
    }
  }
}

void append_ipv6(std::string& out, const SocketAddr::V6Bytes& b) {
  // IPv4-mapped addresses keep the dotted tail (RFC 5952 section 5).
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
  if (mapped) {
    out.append("::ffff:");
    append_dotted(out, b.data() + 12);
    return;
  }

  unsigned words[8];
  // Groups are big-endian whatever the host order: bytes 0x20, 0x01 become 0x2001.
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];

  // The longest run of at least two zero groups; the first one on a tie.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // The strict comparison keeps the earlier run when two have the same length.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is printed as "0", not shortened. With best at -1 the loop below never
  // takes the "::" branch, and best + best_len is then -1 or 0, so the leftover length suppresses
  // no separator.
  if (best_len < 2) best = -1;

  for (int i = 0; i < 8;) {
    if (i == best) {
      out.append("::");
      i += best_len;
      continue;
    }
    // The "::" already separates the group after the run. For 2001:db8::1 the run has best = 2 and
    // best_len = 5: groups 0 and 1 give "2001:db8", "::" moves i to 7, and since 7 == 2 + 5 the
    // final "1" gets no extra colon.
    if (i != 0 && i != best + best_len) out.push_back(':');
    append_hex16(out, words[i]);
    ++i;
  }
}

// Rust-like debug quoting of a text payload: quotes and backslashes escaped,
// control characters shown as escapes so that the debug form stays one line.
void append_debug_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Iterating as unsigned char keeps bytes from 0x80 up out of the c < 0x20 test, so multi-byte
  // UTF-8 passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out.append("\\u{");
          if (c >> 4) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Text parsing helpers

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only (leading zeros allowed), value at most max.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::uint32_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication. Even with
    // a 32-bit max, v * 10 + 9 fits easily in 64 bits, so a digit string of any length cannot wrap
    // round to a valid value.
    if (v > max) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Strict dotted quad: four decimal parts 0..255, no sign, no leading zeros
// (a leading zero is octal in some parsers; refusing it keeps the meaning
// unambiguous).
std::optional<SocketAddr::V4Bytes> parse_ipv4(std::string_view s) {
  SocketAddr::V4Bytes out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    // At most three digits are taken per part. A fourth one stays unread and fails the next '.'
    // test or, in the last part, the end-of-text test, so "1.2.3.4567" is refused.
    std::size_t start = pos;
    while (pos < s.size() && is_digit(s[pos]) && pos - start < 3) ++pos;
    std::string_view digits = s.substr(start, pos - start);
    // "0" alone is a valid part; "01" and "00" are not.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    auto v = parse_decimal(digits, 255);
    if (!v) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(*v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

std::optional<SocketAddr::V6Bytes> parse_ipv6(std::string_view s) {
  // inet_pton wants a terminated string; the longest valid text is 45 chars.
  char buf[INET6_ADDRSTRLEN];
  // The >= leaves one byte of buf for the terminator added below.
  if (s.empty() || s.size() >= sizeof buf) return std::nullopt;
  // inet_pton would stop at a NUL and take what came before it.
  if (s.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  SocketAddr::V6Bytes out{};
  // Only 1 means success; 0 is a malformed address. The result is in network order, as SocketAddr
  // stores it. A "%scope" suffix has already been split off by the caller.
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return out;
}

// "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port" and nothing else.
std::optional<SocketAddr> parse_socket_literal(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    // The bracket must be followed directly by ':'. This also keeps close + 2 within the text's
    // size, so the substr below cannot throw; "[::1]:" yields an empty port, which parse_decimal
    // refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto port = parse_decimal(text.substr(close + 2), 0xFFFF);
    if (!port) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
      // The scope must be a number: "%3" is accepted, while "%eth0" and a bare "%" make the
      // literal fail.
      auto s = parse_decimal(inside.substr(pct + 1), 0xFFFFFFFFu);
      if (!s) return std::nullopt;
      scope = *s;
      inside = inside.substr(0, pct);
    }
    auto ip = parse_ipv6(inside);
    if (!ip) return std::nullopt;
    return SocketAddr::v6(*ip, static_cast<std::uint16_t>(*port), 0, scope);
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  if (!ip) return std::nullopt;
  // The whole remainder must be the port, so a second colon or a sign means this is not a literal,
  // and from_str goes on to its host-name rules.
  auto port = parse_decimal(text.substr(colon + 1), 0xFFFF);
  if (!port) return std::nullopt;
  return SocketAddr::v4(*ip, static_cast<std::uint16_t>(*port));
}

// ---------------------------------------------------------------------------
// Hashing

std::uint64_t mix64(std::uint64_t x) {
  // splitmix64 finaliser
  x ^= x >> 30;
  // Unsigned multiplication wraps by definition. Both multipliers are odd and the xor-shifts are
  // reversible, so distinct inputs give distinct outputs.
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// ---------------------------------------------------------------------------
// Wire form

constexpr std::uint8_t kTypeV4 = 1;
// The type codes are shared by write_unchecked and read_cursor.
constexpr std::uint8_t kTypeDomain = 3;
constexpr std::uint8_t kTypeV6 = 4;

// Used by both public writers, so an overlong name is refused with the same error whichever one is
// called.
AddressError name_too_long() {
  return AddressError::io(
      Error(ErrorKind::invalid_input, "address domain name longer than 255 bytes"));
}

// Writes the wire form to out, which holds at least serialized_len() bytes
// and a name of at most 255 bytes (checked by the callers).
void write_unchecked(const Address& addr, std::uint8_t* out) {
  std::size_t at = 0;
  if (const auto* s = addr.as_socket()) {
    // The type byte and the span length both follow is_ipv4(), so 4 or 16 address bytes always
    // match the announced type.
    out[at++] = s->is_ipv4() ? kTypeV4 : kTypeV6;
    auto ip = s->ip_bytes();
    std::memcpy(out + at, ip.data(), ip.size());
    at += ip.size();
  } else {
    const auto& d = *addr.as_domain();
    out[at++] = kTypeDomain;
    // This cast is why callers must check the length first: a 256-byte name would announce length
    // 0 and the peer would read the name bytes as the port and what follows.
    out[at++] = static_cast<std::uint8_t>(d.name.size());
    if (!d.name.empty()) std::memcpy(out + at, d.name.data(), d.name.size());
    at += d.name.size();
  }
  std::uint16_t port = addr.port();
  // High byte first: port 443 goes out as 01 BB. The name "a.b" with that port is 03 03 61 2E 62
  // 01 BB, seven bytes, which is the name's 3 plus 4.
  out[at++] = static_cast<std::uint8_t>(port >> 8);
  out[at] = static_cast<std::uint8_t>(port & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------------------
// AddressError

AddressError AddressError::type_not_supported(std::uint8_t type_byte) {
  // Each factory fills only the payload of its own kind. The others keep their defaults, so
  // operator==, which compares all payloads, works without looking at the kind.
  AddressError e(Kind::AddressTypeNotSupported);
  e.type_byte_ = type_byte;
  return e;
}

AddressError AddressError::parse_err(std::string text) {
  AddressError e(Kind::AddressParseErr);
  e.text_ = std::move(text);
  return e;
}

AddressError AddressError::io(Error error) {
  AddressError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

std::string AddressError::to_string() const {
  switch (kind_) {
    case Kind::AddressDomainInvalidEncoding:
      return "address domain name must be UTF-8 encoding";
    case Kind::AddressTypeNotSupported: {
      std::string out = "address type not support ,type:";
      append_u32(out, type_byte_);
      return out;
    }
    case Kind::AddressParseErr:
      return "address parse from " + text_;
    case Kind::AddressReadFromBuf:
      return "address parse from buffer occur error";
    case Kind::LookUp:
      return "address domain lookup failed";
    case Kind::Io:
      return io_.to_string();
  }
  // Reached only if kind_ holds no listed enumerator; each case above returns.
  return {};
}

std::string AddressError::debug_string() const {
  std::string out;
  switch (kind_) {
    case Kind::AddressDomainInvalidEncoding:
      return "AddressDomainInvalidEncoding";
    case Kind::AddressTypeNotSupported:
      out = "AddressTypeNotSupported(";
      append_u32(out, type_byte_);
      out.push_back(')');
      return out;
    case Kind::AddressParseErr:
      out = "AddressParseErr(";
      // The text came from outside and may hold quotes or line breaks; quoting shows where it
      // starts and ends.
      append_debug_quoted(out, text_);
      out.push_back(')');
      return out;
    case Kind::AddressReadFromBuf:
      return "AddressReadFromBuf";
    case Kind::LookUp:
      return "LookUp";
    case Kind::Io:
      out = "Io(";
      append_debug_quoted(out, io_.to_string());
      out.push_back(')');
      return out;
  }
  return out;
}

Error AddressError::to_error() const {
  switch (kind_) {
    case Kind::Io:
      return io_;
    case Kind::AddressParseErr:
      return Error(ErrorKind::invalid_input, to_string());
    case Kind::LookUp:
      return Error(ErrorKind::not_found, to_string());
    // Takes the wire-form kinds: bad name encoding, unsupported type and short buffer. A kind
    // added later would also land here unless it gets its own case.
    default:
      return Error(ErrorKind::invalid_data, to_string());
  }
}

std::ostream& operator<<(std::ostream& os, const AddressError& e) { return os << e.to_string(); }

// Boost's result type finds this function by argument-dependent lookup, so it has to stay in the
// namespace of AddressError.
void throw_exception_from_error(const AddressError& e, const boost::source_location&) {
  throw std::runtime_error("value of a failed result: " + e.to_string());
}

// ---------------------------------------------------------------------------
// SocketAddr

SocketAddr SocketAddr::v4(const V4Bytes& ip, std::uint16_t port) noexcept {
  SocketAddr s;
  s.family_ = Family::v4;
  // The other 12 bytes of ip_, the flow info and the scope id stay 0 from the member initialisers.
  // The defaulted comparisons and hash() read all of them, so stray values would make equal IPv4
  // addresses differ.
  std::memcpy(s.ip_.data(), ip.data(), 4);
  s.port_ = port;
  return s;
}

SocketAddr SocketAddr::v6(const V6Bytes& ip, std::uint16_t port, std::uint32_t flowinfo,
                          std::uint32_t scope_id) noexcept {
  SocketAddr s;
  s.family_ = Family::v6;
  s.ip_ = ip;
  s.port_ = port;
  s.flowinfo_ = flowinfo;
  s.scope_id_ = scope_id;
  return s;
}

SocketAddr::SocketAddr(const boost::asio::ip::address& ip, std::uint16_t port) noexcept {
  if (ip.is_v4()) {
    *this = v4(ip.to_v4().to_bytes(), port);
  } else {
    // An Asio address has no flow information, hence the 0; the endpoint constructors do carry it.
    auto v6a = ip.to_v6();
    *this = v6(v6a.to_bytes(), port, 0, static_cast<std::uint32_t>(v6a.scope_id()));
  }
}

namespace {

template <class Endpoint>
SocketAddr from_endpoint(const Endpoint& ep) noexcept {
  if (ep.protocol().family() == AF_INET6) {
    sockaddr_in6 sa;
    // Copying into a local structure reads the fields without casting the endpoint's storage to
    // another type. The port is in network order there, hence ntohs; the address bytes are kept as
    // they are.
    std::memcpy(&sa, ep.data(), sizeof sa);
    SocketAddr::V6Bytes bytes;
    std::memcpy(bytes.data(), &sa.sin6_addr, 16);
    // flowinfo is kept as the raw field, so that a round trip through an
    // endpoint gives back exactly the same value.
    return SocketAddr::v6(bytes, ntohs(sa.sin6_port), sa.sin6_flowinfo, sa.sin6_scope_id);
  }
  sockaddr_in sa;
  std::memcpy(&sa, ep.data(), sizeof sa);
  SocketAddr::V4Bytes bytes;
  std::memcpy(bytes.data(), &sa.sin_addr, 4);
  return SocketAddr::v4(bytes, ntohs(sa.sin_port));
}

template <class Endpoint>
Endpoint to_endpoint(const SocketAddr& s) noexcept {
  // A default endpoint is IPv4. Overwriting its raw sockaddr, family included, turns it into an
  // IPv6 one where needed, and is also how flow information gets in, which Asio's address and port
  // constructor cannot take.
  Endpoint ep;
  if (s.is_ipv4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(s.port());
    std::memcpy(&sa.sin_addr, s.ip_bytes().data(), 4);
    std::memcpy(ep.data(), &sa, sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(s.port());
    sa.sin6_flowinfo = s.flowinfo();
    sa.sin6_scope_id = s.scope_id();
    std::memcpy(&sa.sin6_addr, s.ip_bytes().data(), 16);
    std::memcpy(ep.data(), &sa, sizeof sa);
  }
  return ep;
}

}  // namespace

SocketAddr::SocketAddr(const boost::asio::ip::tcp::endpoint& ep) noexcept
    : SocketAddr(from_endpoint(ep)) {}

SocketAddr::SocketAddr(const boost::asio::ip::udp::endpoint& ep) noexcept
    : SocketAddr(from_endpoint(ep)) {}

SocketAddr::V4Bytes SocketAddr::v4_bytes() const noexcept {
  return V4Bytes{ip_[0], ip_[1], ip_[2], ip_[3]};
}

boost::asio::ip::address SocketAddr::ip() const {
  if (is_ipv4()) return boost::asio::ip::address_v4(v4_bytes());
  // Flow information is dropped here; tcp_endpoint() and udp_endpoint() keep it.
  return boost::asio::ip::address_v6(ip_, scope_id_);
}

boost::asio::ip::tcp::endpoint SocketAddr::tcp_endpoint() const noexcept {
  return to_endpoint<boost::asio::ip::tcp::endpoint>(*this);
}

boost::asio::ip::udp::endpoint SocketAddr::udp_endpoint() const noexcept {
  return to_endpoint<boost::asio::ip::udp::endpoint>(*this);
}

void SocketAddr::append_to(std::string& out) const {
  if (is_ipv4()) {
    append_dotted(out, ip_.data());
  } else {
    out.push_back('[');
    append_ipv6(out, ip_);
    if (scope_id_ != 0) {
      out.push_back('%');
      append_u32(out, scope_id_);
    }
    out.push_back(']');
  }
  out.push_back(':');
  append_u32(out, port_);
}

std::string SocketAddr::to_string() const {
  std::string out;
  out.reserve(is_ipv4() ? 21 : 64);
  append_to(out);
  return out;
}

std::size_t SocketAddr::hash() const noexcept {
  std::uint64_t a, b;
  // The bytes are loaded in host order, so hash values differ between platforms of different
  // endianness and should not be stored or sent.
  std::memcpy(&a, ip_.data(), 8);
  std::memcpy(&b, ip_.data() + 8, 8);
  std::uint64_t h = mix64(a ^ (static_cast<std::uint64_t>(family_) << 63));
  h = mix64(h ^ b);
  // The port takes bits 0 to 15 and the flow info bits 16 to 47, so they do not overlap. A field
  // added to the comparison should be mixed in here as well.
  h = mix64(h ^ (std::uint64_t{port_} | (std::uint64_t{flowinfo_} << 16)));
  h = mix64(h ^ scope_id_);
  return static_cast<std::size_t>(h);
}

std::string ipv6_to_string(const SocketAddr::V6Bytes& ip) {
  std::string out;
  append_ipv6(out, ip);
  return out;
}

std::ostream& operator<<(std::ostream& os, const SocketAddr& a) { return os << a.to_string(); }

// ---------------------------------------------------------------------------
// Address

std::uint16_t Address::port() const noexcept {
  if (const auto* s = as_socket()) return s->port();
  // The variant holds one of two types, so when it is not a Socket the Domain pointer can be
  // dereferenced.
  return as_domain()->port;
}

std::string Address::to_string() const {
  if (const auto* s = as_socket()) return s->to_string();
  const auto& d = *as_domain();
  std::string out;
  // Six more bytes hold the colon and up to five port digits.
  out.reserve(d.name.size() + 6);
  out.append(d.name);
  out.push_back(':');
  append_u32(out, d.port);
  return out;
}

std::size_t Address::serialized_len() const noexcept {
  // One type byte, 4 or 16 address bytes and two port bytes. A name adds a length byte, hence the
  // 4 below. write_unchecked must produce exactly these sizes.
  if (const auto* s = as_socket()) return s->is_ipv4() ? 7 : 19;
  return as_domain()->name.size() + 4;
}

std::size_t Address::hash() const noexcept {
  if (const auto* s = as_socket()) return s->hash();
  const auto& d = *as_domain();
  // The name is hashed byte by byte, matching equality: "A.example" and "a.example" are different
  // keys.
  std::uint64_t h = std::hash<std::string_view>{}(d.name);
  return static_cast<std::size_t>(mix64(h ^ (std::uint64_t{d.port} << 1) ^ 1));
}

Result<Address, AddressError> Address::from_str(std::string_view text) {
  if (auto s = parse_socket_literal(text)) return Address(*s);

  auto fail = [&] { return AddressError::parse_err(std::string(text)); };
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Text after a second colon is dropped, so "host:80:x" gives port 80. An unbracketed "::1:80"
  // has an empty port text here and fails.
  if (std::size_t second = port_text.find(':'); second != std::string_view::npos) {
    port_text = port_text.substr(0, second);
  }
  // Only one '+' is removed; "++80" and a lone "+" still fail in parse_decimal.
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  auto port = parse_decimal(port_text, 0xFFFF);
  if (!port) return fail();
  // A longer name has no wire form and could only fail (or be cut short) when
  // it is sent; refuse it where the configuration is read instead.
  if (host.size() > kMaxDomainLen) return fail();
  // The wire reader refuses a name that is not UTF-8; a name read from text
  // must not get further than one read from the wire.
  if (!is_valid_utf8(host)) return AddressError::domain_invalid_encoding();
  return Address::domain(std::string(host), static_cast<std::uint16_t>(*port));
}

Result<Address, AddressError> Address::read_cursor(ByteCursor& cursor) {
  // Two bytes cover the type and the one after it, so the length read in the domain case cannot
  // come up empty. A shorter buffer is refused before anything is consumed.
  if (cursor.remaining() < 2) return AddressError::read_from_buf();
  std::uint8_t type = *cursor.read_u8();
  switch (type) {
    case kTypeV4: {
      // Address and port are checked together (4 + 2 bytes), so the reads below can be
      // dereferenced and a short buffer loses only its type byte.
      if (cursor.remaining() < 6) return AddressError::read_from_buf();
      SocketAddr::V4Bytes ip;
      cursor.read_into(ip);
      return Address(SocketAddr::v4(ip, *cursor.read_u16_be()));
    }
    case kTypeV6: {
      if (cursor.remaining() < 18) return AddressError::read_from_buf();
      SocketAddr::V6Bytes ip;
      cursor.read_into(ip);
      return Address(SocketAddr::v6(ip, *cursor.read_u16_be()));
    }
    case kTypeDomain: {
      std::uint8_t len = *cursor.read_u8();
      auto name = cursor.take(len);
      // A name cut short is reported as a bad name, not as a short buffer.
      if (!name) return AddressError::domain_invalid_encoding();
      auto port = cursor.read_u16_be();
      if (!port) return AddressError::read_from_buf();
      // Checked after the port is read, so a bad name leaves the cursor past the whole address,
      // and a missing port is reported ahead of bad encoding.
      if (!is_valid_utf8(*name)) return AddressError::domain_invalid_encoding();
      return Address::domain(std::string(reinterpret_cast<const char*>(name->data()), name->size()),
                             *port);
    }
    default:
      return AddressError::type_not_supported(type);
  }
}

std::ostream& operator<<(std::ostream& os, const Address& a) { return os << a.to_string(); }

Result<void, AddressError> write_address(const Address& addr, std::vector<std::uint8_t>& buf) {
  // The check comes before the resize, so a refusal leaves buf as it was.
  if (const auto* d = addr.as_domain(); d && d->name.size() > kMaxDomainLen) {
    return name_too_long();
  }
  std::size_t at = buf.size();
  buf.resize(at + addr.serialized_len());
  // data() is taken after the resize, which may have moved the storage; at is the old size, so
  // earlier content is kept.
  write_unchecked(addr, buf.data() + at);
  return {};
}

Result<std::size_t, AddressError> write_address_into(const Address& addr,
                                                     std::span<std::uint8_t> out) {
  if (const auto* d = addr.as_domain(); d && d->name.size() > kMaxDomainLen) {
    return name_too_long();
  }
  std::size_t len = addr.serialized_len();
  // A larger buffer is fine: only the first len bytes are written, and the returned length tells
  // the caller where its payload can start.
  if (out.size() < len) {
    return AddressError::io(
        Error(ErrorKind::invalid_input, "buffer too small for the address wire form"));
  }
  write_unchecked(addr, out.data());
  return len;
}

}  // namespace zorvik

// The Kelmor tunnel's packets: byte layout, the head tag, attribute lists,
// the OPEN credential block, and the reader of everything the gateway sends.
//
// Everything here is a pure function over byte buffers. The reader treats
// every byte as hostile: each length is checked against the bytes present
// before it is used, and DATA, FRAGMENT, ECHO reply and CLOSE are parsed
// without allocating (payloads are views into the caller's buffer).
//
// The protocol is weak by design and kept as it is for the gateway's sake:
// the tag is MD5 over the 8 head bytes only (bodies are not covered), the
// credential block is a single AES-ECB block, and the data ciphers (see
// crypto.hpp) neither authenticate nor chain. Treat the tunnel as a transport,
// not as protection; the protocols run inside it bring their own.
#pragma once

#include "common/crypto/bytes.hpp"

#include <array>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvik::kelmor {

// Bytes 2..8 of every packet of a session, chosen by the gateway and copied.
using SessionId = std::array<std::uint8_t, 6>;
using Tag = std::array<std::uint8_t, 16>;
using Ipv4 = std::array<std::uint8_t, 4>;

namespace wire {

inline constexpr std::size_t kHeadLen = 8;
inline constexpr std::size_t kControlLen = 24;  // head and tag
inline constexpr std::size_t kEchoLen = 44;
inline constexpr std::size_t kMaxUserSent = 253;

enum PacketType : std::uint8_t {
  kOpenRej = 17,
  kOpenAck = 18,
  kOpen = 19,
  kDataPlain = 20,
  kEcho = 21,
  kEchoReply = 22,
  kClose = 23,
  kDataSealed = 24,
  kDataPlainIn = 25,
  kDataSealedIn = 32,
  kFragment = 34,
};

// MD5 of the head followed by the tag constant (its two bytes high first).
Tag sign(std::span<const std::uint8_t, kHeadLen> head) noexcept;

// Head, its tag, then the body.
crypto::Bytes control_packet(std::uint8_t type, std::uint8_t aux, const SessionId& session,
                             crypto::ByteView body);

// The 16-byte credential block of OPEN: the password's first 16 bytes (zero
// padded) under AES-128 keyed with MD5(tag constant, whole user name, salt).
std::array<std::uint8_t, 16> credential_block(std::string_view user, std::string_view password,
                                              std::string_view salt);

// The input of OPEN.
struct Open {
  std::string_view user;
  std::string_view password;
  std::string_view salt;
  std::uint16_t mtu = 1400;
  std::uint8_t method = 0;

  crypto::Bytes encode() const;
};

struct OpenAck {
  std::vector<Ipv4> addresses;  // attribute 5; read, unused
  std::optional<std::uint16_t> mtu;
  SessionId session{};
  std::optional<Ipv4> tunnel_ip;
  std::optional<Ipv4> gateway;
  std::uint8_t method = 0;

  friend bool operator==(const OpenAck&, const OpenAck&) = default;
};

// The reason of an OPENREJ, as decoded text.
struct OpenReject {
  std::string reason;

  std::optional<std::uint16_t> code() const;
  bool is_credential_error() const;
  // "reason (code: text)", the reason alone, or "no reason given"; control
  // characters of the gateway's text are escaped, so that it cannot forge log
  // lines or terminal sequences.
  std::string display() const;
};

// The text of a reason code ("unknown reject code" outside 2100..2116).
std::string_view reason_text(std::uint16_t code) noexcept;

// Parsed packets from the gateway.
struct Reject {
  OpenReject reject;
};
struct Ack {
  OpenAck ack;
};
struct EchoReply {
  std::uint64_t timestamp = 0;
  SessionId session{};
};
struct Close {
  SessionId session{};
};
struct Data {
  std::span<const std::uint8_t> payload;
  bool sealed = false;
  SessionId session{};
};
struct Fragment {
  std::span<const std::uint8_t> payload;
  std::uint32_t id = 0;
  std::uint8_t half = 0;
  SessionId session{};
};
struct Unknown {
  std::uint8_t type = 0;
};

using Inbound = std::variant<Reject, Ack, EchoReply, Close, Data, Fragment, Unknown>;

enum class ParseErrorKind : std::uint8_t { Truncated, BadTag, Malformed };

struct ParseError {
  ParseErrorKind kind = ParseErrorKind::Truncated;
  std::string_view text;  // for Malformed: "echo body", "fragment length", "OPENACK data method"

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ParseError& e,
                                             const boost::source_location& loc);

using ParseResult = boost::system::result<Inbound, ParseError>;

ParseResult parse(std::span<const std::uint8_t> datagram);
std::string parse_openrej(std::span<const std::uint8_t> body);
boost::system::result<OpenAck, ParseError> parse_openack(const SessionId& session,
                                                        std::span<const std::uint8_t> body);

// Escapes C0 and C1 control characters and DEL of a UTF-8 text as \xNN or
// \u{NNNN}; everything else is kept.
std::string escape_controls(std::string_view text);

}  // namespace wire
}  // namespace zorvik::kelmor

// DNS messages (RFC 1035, AAAA of RFC 3596, EDNS of RFC 6891): the parsed form,
// the reader of wire bytes and the writer with name compression and UDP
// truncation. The reader takes bytes from any local process or from the
// network and refuses everything malformed with an invalid_data error.
#pragma once

#include "app/dns/message/name.hpp"
#include "common/error.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zorvik::dns {

// Record types with a typed layout here, and a few others worth naming; any
// other 16-bit value is valid and carried as opaque data.
enum class RecordType : std::uint16_t {
  a = 1,
  ns = 2,
  cname = 5,
  soa = 6,
  ptr = 12,
  mx = 15,
  txt = 16,
  aaaa = 28,
  srv = 33,
  opt = 41,
  ds = 43,
  rrsig = 46,
  nsec = 47,
  dnskey = 48,
  https = 65,
  any = 255,
};

enum class RecordClass : std::uint16_t {
  in = 1,
  ch = 3,
  hs = 4,
  none = 254,
  any = 255,
};

enum class Opcode : std::uint8_t {
  query = 0,
  iquery = 1,
  status = 2,
  notify = 4,
  update = 5,
};

// 12-bit response code: the low 4 bits travel in the header, the high 8 bits in
// the EDNS record.
enum class Rcode : std::uint16_t {
  no_error = 0,
  form_err = 1,
  serv_fail = 2,
  nx_domain = 3,
  not_imp = 4,
  refused = 5,
  yx_domain = 6,
  yx_rrset = 7,
  nx_rrset = 8,
  not_auth = 9,
  not_zone = 10,
  bad_vers = 16,
  bad_cookie = 23,
};

struct Header {
  std::uint16_t id = 0;
  bool qr = false;  // response
  Opcode opcode = Opcode::query;
  bool aa = false;  // authoritative answer
  bool tc = false;  // truncated
  bool rd = false;  // recursion desired
  bool ra = false;  // recursion available
  bool ad = false;  // authentic data
  bool cd = false;  // checking disabled
  Rcode rcode = Rcode::no_error;

  friend bool operator==(const Header&, const Header&) = default;
};

// Question and Record have constructors of their own so that an empty one
// (as the reader creates before filling it in place) is not zero-filled first.
struct Question {
  Question() noexcept {}
  Question(Name name, RecordType type, RecordClass rclass) noexcept
      : name(name), type(type), rclass(rclass) {}

  Name name;
  RecordType type = RecordType::a;
  RecordClass rclass = RecordClass::in;

  friend bool operator==(const Question&, const Question&) = default;
};

// Typed record data. CNAME, NS and PTR share DomainName.
struct A {
  boost::asio::ip::address_v4 address;
  friend bool operator==(const A&, const A&) = default;
};
struct Aaaa {
  boost::asio::ip::address_v6 address;
  friend bool operator==(const Aaaa&, const Aaaa&) = default;
};
struct DomainName {
  Name name;
  friend bool operator==(const DomainName&, const DomainName&) = default;
};
struct Mx {
  std::uint16_t preference = 0;
  Name exchange;
  friend bool operator==(const Mx&, const Mx&) = default;
};
struct Txt {
  std::vector<std::string> strings;  // each at most 255 bytes
  friend bool operator==(const Txt&, const Txt&) = default;
};
struct Soa {
  Name mname;
  Name rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
  friend bool operator==(const Soa&, const Soa&) = default;
};
struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const Srv&, const Srv&) = default;
};
// Data of every type without a layout here, kept byte for byte and written
// back unchanged (never compressed into, never decompressed).
struct Opaque {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Opaque&, const Opaque&) = default;
};

using Rdata = std::variant<Opaque, A, Aaaa, DomainName, Mx, Txt, Soa, Srv>;

// Which alternative of Rdata a record of this type and class carries. A, AAAA
// and SRV are laid out only for class IN (class CH gives A another layout);
// records of class ANY or NONE (update deletions, with empty data) are opaque.
enum class RdataKind : std::uint8_t { opaque, a, aaaa, domain_name, mx, txt, soa, srv };
RdataKind rdata_kind(RecordType type, RecordClass rclass) noexcept;

struct Record {
  Record() noexcept {}
  Record(Name name, RecordType type, RecordClass rclass, std::uint32_t ttl, Rdata data)
      : name(name), type(type), rclass(rclass), ttl(ttl), data(std::move(data)) {}

  Name name;
  RecordType type = RecordType::a;
  RecordClass rclass = RecordClass::in;
  std::uint32_t ttl = 0;
  Rdata data;

  static Record a(Name name, std::uint32_t ttl, boost::asio::ip::address_v4 address);
  static Record aaaa(Name name, std::uint32_t ttl, boost::asio::ip::address_v6 address);
  static Record cname(Name name, std::uint32_t ttl, Name target);

  friend bool operator==(const Record&, const Record&) = default;
};

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

// The OPT pseudo-record. Its extended rcode bits live in Header::rcode.
struct Edns {
  std::uint16_t udp_size = 1232;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::uint16_t flags = 0;  // the other 15 flag bits, kept as received
  std::vector<EdnsOption> options;
  friend bool operator==(const Edns&, const Edns&) = default;
};

struct Message {
  Header header;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // the OPT record is not among them: see edns
  std::optional<Edns> edns;

  friend bool operator==(const Message&, const Message&) = default;
};

// Largest DNS message (the TCP length prefix and the UDP payload limit).
inline constexpr std::size_t max_message_size = 65535;

// Reads one message. Refuses, with ErrorKind::invalid_data: messages shorter
// than the header, section counts the remaining bytes cannot hold, names with a
// compression pointer that does not point backwards, reserved label types or
// over 255 bytes, record data whose length does not match its type's layout,
// more than one OPT record or one outside the additional section. Bytes after
// the last record are ignored.
Result<Message> parse(std::span<const std::uint8_t> wire);

enum class Overflow : std::uint8_t {
  fail,      // a message larger than the buffer is an error
  truncate,  // UDP: keep what fits and set TC
};

// Writes the message into `out` with name compression and returns its length.
// With Overflow::truncate, a message larger than `out` keeps its header, its
// questions, the records that fit and its OPT record: when an answer or
// authority record does not fit, TC is set and it and every later record are
// left out; additional records that do not fit are left out without TC (a
// client needs none of them). Header, questions and OPT must fit in any case.
// Errors: ErrorKind::invalid_input for records whose data does not match their
// type, over-long strings, an rcode above 15 without EDNS, or no room.
Result<std::size_t> encode_into(const Message& message, std::span<std::uint8_t> out,
                                Overflow overflow = Overflow::fail);

// Writes the whole message into a new buffer (at most 65535 bytes).
Result<std::vector<std::uint8_t>> encode(const Message& message);

}  // namespace zorvik::dns

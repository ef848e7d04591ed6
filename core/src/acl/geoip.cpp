/*
 * Answers which policy an IP address gets from its country or AS number, using a memory-mapped
 * database. A builder gathers the rules into two tables and is then moved into the matcher, which
 * reads but does not change them. open() must succeed before there is a matcher at all, so the
 * query methods can rely on an open handle. A query goes from apply() through match_ip() to
 * country_code() or asn(), and each of these does its own Db::lookup() before picking a field out
 * of the record.
 */
#include "acl/geoip.hpp"

#include "acl/rule_path.hpp"

#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>

namespace zorvik::acl {

namespace {

// An unsigned decimal that fits 32 bits: optional '+', then digits only.
std::optional<std::uint32_t> parse_asn(std::string_view s) noexcept {
  // Only one sign is dropped: "+15169" gives 15169, while "+" and "++1" are refused and so end up
  // as country codes in add_rule().
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit value cannot wrap however long the text is. 4294967296 is refused.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Applied both to rule codes and to codes read from the database, so the two sides compare equal
// whatever their case.
void ascii_lower(std::string& s) noexcept {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

GeoIpMatcherBuilder GeoIpMatcherBuilder::for_name(const std::filesystem::path& folder,
                                                  std::string_view name) {
  return GeoIpMatcherBuilder(rule_file_path(folder, name));
}

Result<void, std::string> GeoIpMatcherBuilder::add_rule(std::string_view value, RuleKind,
                                                        AclPolicy policy) {
  if (auto asn = parse_asn(value)) {
    asns_[*asn] = policy;
  } else {
    std::string code(value);
    ascii_lower(code);
    countries_[std::move(code)] = policy;
  }
  return {};
}

struct GeoIpMatcher::Db {
  MMDB_s mmdb{};
  // Set only once MMDB_open has succeeded, so a matcher dropped half-way through open() does not
  // close a handle that was never opened.
  bool open = false;

  ~Db() {
    if (open) MMDB_close(&mmdb);
  }

  // The record of an address, or nothing when it is not in the database or
  // the lookup failed.
  std::optional<MMDB_entry_s> lookup(const SocketAddr& ip) const {
    sockaddr_storage ss{};
    if (ip.is_ipv4()) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      // The bytes are copied unchanged, because sin_addr holds network byte order.
      const auto b = ip.v4_bytes();
      std::memcpy(&sin->sin_addr, b.data(), b.size());
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      std::memcpy(&sin6->sin6_addr, ip.v6_bytes().data(), 16);
    }
    int mmdb_error = MMDB_SUCCESS;
    // libmaxminddb takes a non-const handle but only reads it.
    MMDB_lookup_result_s r = MMDB_lookup_sockaddr(const_cast<MMDB_s*>(&mmdb),
                                                  reinterpret_cast<const sockaddr*>(&ss),
                                                  &mmdb_error);
    // An IPv6 address looked up in an IPv4-only database also comes back as an error, and so gives
    // nothing.
    if (mmdb_error != MMDB_SUCCESS || !r.found_entry) return std::nullopt;
    return r.entry;
  }
};

GeoIpMatcher::GeoIpMatcher(GeoIpMatcherBuilder rules)
    : rules_(std::move(rules)), db_(std::make_unique<Db>()) {}

GeoIpMatcher::~GeoIpMatcher() = default;

std::unique_ptr<GeoIpMatcher> GeoIpMatcher::open(GeoIpMatcherBuilder builder) {
  if (!builder.path()) return nullptr;
  std::error_code ec;
  // MMDB_open maps the file read-only; an empty file is refused up front so
  // that no zero-length mapping is attempted.
  const auto size = std::filesystem::file_size(*builder.path(), ec);
  if (ec || size == 0) return nullptr;
  std::unique_ptr<GeoIpMatcher> m(new GeoIpMatcher(std::move(builder)));
  // The path is read from the matcher because the builder has already been moved from.
  const std::string path = m->rules_.path()->string();
  if (MMDB_open(path.c_str(), MMDB_MODE_MMAP, &m->db_->mmdb) != MMDB_SUCCESS) return nullptr;
  m->db_->open = true;
  return m;
}

std::optional<std::string> GeoIpMatcher::country_code(const SocketAddr& ip) const {
  auto entry = db_->lookup(ip);
  if (!entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&*entry, &data, "country", "iso_code", nullptr) != MMDB_SUCCESS ||
      !data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) {
    return std::nullopt;
  }
  // The string points into the mapped file and has no terminator, so its length must be passed
  // along.
  std::string code(data.utf8_string, data.data_size);
  ascii_lower(code);
  return code;
}

std::optional<std::uint32_t> GeoIpMatcher::asn(const SocketAddr& ip) const {
  auto entry = db_->lookup(ip);
  if (!entry) return std::nullopt;
  MMDB_entry_data_s data{};
  if (MMDB_get_value(&*entry, &data, "autonomous_system_number", nullptr) != MMDB_SUCCESS ||
      !data.has_data) {
    return std::nullopt;
  }
  // Integers may be stored in different widths, so three are accepted, and a 64-bit value only
  // when it fits the 32-bit key of the AS table.
  switch (data.type) {
    case MMDB_DATA_TYPE_UINT16:
      return data.uint16;
    case MMDB_DATA_TYPE_UINT32:
      return data.uint32;
    case MMDB_DATA_TYPE_UINT64:
      if (data.uint64 > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      return static_cast<std::uint32_t>(data.uint64);
    default:
      return std::nullopt;
  }
}

std::optional<AclPolicy> GeoIpMatcher::apply(const Address& target) const {
  const auto* s = target.as_socket();
  if (s == nullptr) return std::nullopt;
  return match_ip(*s);
}

std::optional<AclPolicy> GeoIpMatcher::match_ip(const SocketAddr& ip) const {
  if (!rules_.countries_.empty()) {
    if (auto code = country_code(ip)) {
      if (auto it = rules_.countries_.find(*code); it != rules_.countries_.end()) {
        return it->second;
      }
    }
  }
  // Also reached when the country is known but has no rule of its own.
  if (!rules_.asns_.empty()) {
    if (auto number = asn(ip)) {
      if (auto it = rules_.asns_.find(*number); it != rules_.asns_.end()) return it->second;
    }
  }
  return std::nullopt;
}

bool GeoIpMatcher::ip_is_china(const SocketAddr& ip) const {
  if (rules_.countries_.empty()) return false;
  auto code = country_code(ip);
  return code && *code == "cn";
}

bool GeoIpMatcher::ip_is_china(const boost::asio::ip::address& ip) const {
  // The port plays no part in the lookup, so 0 will do.
  return ip_is_china(SocketAddr(ip, 0));
}

}  // namespace zorvik::acl

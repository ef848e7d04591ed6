// GEOIP and IP-ASN rules over a MaxMind DB file. One database serves both: a
// record's "country"/"iso_code" feeds the country rules and its
// "autonomous_system_number" the AS rules. The file is memory-mapped
// read-only for the life of the matcher and never copied.
#pragma once

#include "acl/acl_policy.hpp"
#include "acl/matchers.hpp"
#include "common/address/address.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zorvik::acl {

// Collects GEOIP and IP-ASN rules while rule files load. It exists only when a
// database file is configured; the loader refuses both rule kinds without it.
class GeoIpMatcherBuilder {
 public:
  using CountryMap = std::unordered_map<std::string, AclPolicy>;
  using AsnMap = std::unordered_map<std::uint32_t, AclPolicy>;

  // path: the database file, or nothing when the configured name was refused
  // (see rule_file_path); the rules then load but never match.
  explicit GeoIpMatcherBuilder(std::optional<std::filesystem::path> path)
      : path_(std::move(path)) {}
  // The database named `name` inside the rule folder.
  static GeoIpMatcherBuilder for_name(const std::filesystem::path& folder, std::string_view name);

  // The value's form, not the rule kind, picks the table: an unsigned decimal
  // that fits 32 bits (optional leading '+') is an AS number, anything else a
  // country code, stored lower-cased. A repeated key takes the new policy.
  // Never fails; the result type is that of every rule builder's add step.
  Result<void, std::string> add_rule(std::string_view value, RuleKind kind, AclPolicy policy);

  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  const CountryMap& countries() const noexcept { return countries_; }
  const AsnMap& asns() const noexcept { return asns_; }

 private:
  friend class GeoIpMatcher;
  std::optional<std::filesystem::path> path_;
  CountryMap countries_;
  AsnMap asns_;
};

class GeoIpMatcher final : public Condition {
 public:
  // Opens the builder's database. A missing, unreadable or empty file, or one
  // without valid MaxMind DB metadata, gives no matcher (nullptr); this never
  // fails set-up.
  static std::unique_ptr<GeoIpMatcher> open(GeoIpMatcherBuilder builder);

  ~GeoIpMatcher() override;
  GeoIpMatcher(const GeoIpMatcher&) = delete;
  GeoIpMatcher& operator=(const GeoIpMatcher&) = delete;

  // No decision for a domain name. For an address: the country rules first
  // (skipped when there are none), then the AS rules. An address missing from
  // the database, or a lookup error, gives no decision at that step.
  std::optional<AclPolicy> apply(const Address& target) const override;
  std::optional<AclPolicy> match_ip(const SocketAddr& ip) const;

  // Whether the address's country is "cn". False while no country rule is
  // loaded, even with the database open.
  bool ip_is_china(const SocketAddr& ip) const;
  bool ip_is_china(const boost::asio::ip::address& ip) const;

  // Raw lookups: the lower-cased country code and the AS number of an address.
  std::optional<std::string> country_code(const SocketAddr& ip) const;
  std::optional<std::uint32_t> asn(const SocketAddr& ip) const;

  const GeoIpMatcherBuilder::CountryMap& countries() const noexcept { return rules_.countries_; }
  const GeoIpMatcherBuilder::AsnMap& asns() const noexcept { return rules_.asns_; }

 private:
  struct Db;
  explicit GeoIpMatcher(GeoIpMatcherBuilder rules);

  GeoIpMatcherBuilder rules_;
  std::unique_ptr<Db> db_;
};

}  // namespace zorvik::acl

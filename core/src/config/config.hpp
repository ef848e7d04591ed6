// The engine configuration and the selected line, as the host hands them over
// in JSON. Plain data: the routing context is built from a Config, and the
// start code takes an Outbound apart.
//
// Reading is strict about the keys it knows (types, widths, repeats) and
// skips keys it does not know at every level. Defaults: see each record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace zorvik::config {

// Logging section. Both texts are read and kept; the engine's logging does
// not depend on them.
struct Log {
  std::string level;
  std::string output;

  friend bool operator==(const Log&, const Log&) = default;
};

// Rule-file section. File names are joined unchanged to the rule folder.
struct Acl {
  std::string main_rule_name;
  std::optional<std::string> manual_rule_name;
  std::optional<std::string> platform_rule_name;
  std::optional<std::string> geoip_name;
  std::optional<std::vector<std::string>> module;      // extra rule files in "module"
  std::optional<std::vector<std::string>> white_host;  // URLs whose host:port go direct

  // The section used when the configuration has no "acl" key at all: the
  // three standard rule files, nothing else. (An "acl" object that lacks a
  // name loads no such file.)
  static Acl defaults();

  friend bool operator==(const Acl&, const Acl&) = default;
};

// An upstream pair: one for the secure resolver, one for the plain one.
struct DnsPair {
  std::string secure;
  std::string bare;

  friend bool operator==(const DnsPair&, const DnsPair&) = default;
};

// The local DNS service.
struct LocalDns {
  std::string strategy;  // "china_dns", "fake_dns", "direct", "proxy" or "auto"
  std::optional<std::string> direct_dns;
  std::optional<std::string> proxy_dns;

  // The section used when the configuration has no "local_dns" key: fake DNS
  // with its two built-in upstreams. A "local_dns" object that lacks an
  // upstream leaves it unset, and the engine start supplies its own.
  static LocalDns defaults();

  friend bool operator==(const LocalDns&, const LocalDns&) = default;
};

struct Dns {
  DnsPair platform;
  std::optional<DnsPair> setting;
  LocalDns local_dns = LocalDns::defaults();

  // A deep copy (the routing context keeps one).
  Dns clone() const { return *this; }

  friend bool operator==(const Dns&, const Dns&) = default;
};

struct ControlPanel {
  bool report_log = false;
  std::int8_t proxy_mode = 0;  // a "ctl" object without proxy_mode means 0

  friend bool operator==(const ControlPanel&, const ControlPanel&) = default;
};

struct Config {
  Log log;
  Acl acl = Acl::defaults();
  Dns dns;
  // No "ctl" key at all means proxy mode 1 (unlike a "ctl" without proxy_mode).
  ControlPanel ctl{.report_log = false, .proxy_mode = 1};

  friend bool operator==(const Config&, const Config&) = default;
};

// The selected line.
struct Outbound {
  std::int64_t id = 0;
  std::string tag;
  std::string settings;                   // relay settings JSON, or an "enc://" link
  std::string type;                       // "share" or "special"; not acted on
  std::optional<std::int32_t> ratelimit;  // KiB/s

  // The rate limit in KiB/s when one is in force: only values above 0 are.
  std::optional<std::uint32_t> rate_limit_kib() const {
    if (ratelimit && *ratelimit > 0) return static_cast<std::uint32_t>(*ratelimit);
    return std::nullopt;
  }

  friend bool operator==(const Outbound&, const Outbound&) = default;
};

// Why a text did not read; callers only test for it, the reader's error (with
// its line and column) is kept for diagnostics.
struct ConfigError {
  zorvik::json::Error error;

  std::string to_string() const { return error.to_string(); }
  friend bool operator==(const ConfigError&, const ConfigError&) = default;
};

[[noreturn]] void throw_exception_from_error(const ConfigError& e,
                                             const boost::source_location& loc);

namespace json {

// Reads the whole text as one Config / one Outbound; nothing partial on failure.
Result<Config, ConfigError> from_string(std::string_view text);
Result<Outbound, ConfigError> outbound_from_string(std::string_view text);

}  // namespace json
}  // namespace zorvik::config

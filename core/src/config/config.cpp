/*
 * Turns JSON text into Config and Outbound records. The two entry functions pass the text to
 * `read_whole`, which lets the JSON reader fill the record through the matching `read_json`
 * overload; nested records go through their own overloads. Each overload lists its keys and how an
 * absent one is treated, and a failure comes back as a ConfigError holding the reader's error.
 */
#include "config/config.hpp"

#include <stdexcept>

#include "common/json/reader.hpp"

namespace zorvik::config {

namespace sj = ::zorvik::json;

Acl Acl::defaults() {
  Acl acl;
  acl.main_rule_name = "default.conf";
  acl.manual_rule_name = "acl_manual.conf";
  acl.platform_rule_name = "acl_platform.conf";
  return acl;
}

LocalDns LocalDns::defaults() {
  return LocalDns{.strategy = "fake_dns", .direct_dns = "180.76.76.76", .proxy_dns = "1.1.1.1"};
}

// The name and signature are those Boost.System's result looks up, by argument, when value() is
// called on a failure, so this must stay in ConfigError's namespace.
void throw_exception_from_error(const ConfigError& e, const boost::source_location&) {
  throw std::runtime_error("value of a failed result: " + e.to_string());
}

// Record readers, found by the JSON reader through the records' namespace.
// Fields that the tables give defaults are "defaulted" (the record's own
// initial value stays when the key is absent); plain optional values are
// std::optional ("optional": absent or null leaves them unset).

bool read_json(sj::Reader& r, const sj::Value& v, Log& out) {
  return r.record(v, "struct Log", [&](sj::Fields& f) {
    f.required("level", out.level).required("output", out.output);
  });
}

// An object that is present does not inherit `Acl::defaults()`: {"main_rule_name":"x.conf"} leaves
// the manual and platform names unset.
bool read_json(sj::Reader& r, const sj::Value& v, Acl& out) {
  return r.record(v, "struct Acl", [&](sj::Fields& f) {
    f.required("main_rule_name", out.main_rule_name)
        .optional("manual_rule_name", out.manual_rule_name)
        .optional("platform_rule_name", out.platform_rule_name)
        .optional("geoip_name", out.geoip_name)
        .optional("module", out.module)
        .optional("white_host", out.white_host);
  });
}

bool read_json(sj::Reader& r, const sj::Value& v, DnsPair& out) {
  return r.record(v, "struct DnsPair", [&](sj::Fields& f) {
    f.required("secure", out.secure).required("bare", out.bare);
  });
}

bool read_json(sj::Reader& r, const sj::Value& v, LocalDns& out) {
  return r.record(v, "struct LocalDns", [&](sj::Fields& f) {
    f.required("strategy", out.strategy)
        .optional("direct_dns", out.direct_dns)
        .optional("proxy_dns", out.proxy_dns);
  });
}

bool read_json(sj::Reader& r, const sj::Value& v, Dns& out) {
  return r.record(v, "struct Dns", [&](sj::Fields& f) {
    f.required("platform", out.platform)
        .optional("setting", out.setting)
        .defaulted("local_dns", out.local_dns);
  });
}

// Without the key, proxy_mode is 0, ControlPanel's own initial value, not the 1 that Config
// presets for a missing "ctl".
bool read_json(sj::Reader& r, const sj::Value& v, ControlPanel& out) {
  return r.record(v, "struct ControlPanel", [&](sj::Fields& f) {
    f.required("report_log", out.report_log).defaulted("proxy_mode", out.proxy_mode);
  });
}

bool read_json(sj::Reader& r, const sj::Value& v, Config& out) {
  return r.record(v, "struct Config", [&](sj::Fields& f) {
    // "defaulted" covers only an absent key: a null "acl" is refused as a wrong type.
    f.required("log", out.log)
        .defaulted("acl", out.acl)
        .required("dns", out.dns)
        .defaulted("ctl", out.ctl);
  });
}

bool read_json(sj::Reader& r, const sj::Value& v, Outbound& out) {
  return r.record(v, "struct Outbound", [&](sj::Fields& f) {
    f.required("id", out.id)
        .required("tag", out.tag)
        .required("settings", out.settings)
        .required("type", out.type)
        .optional("ratelimit", out.ratelimit);
  });
}

namespace json {

namespace {

template <class T>
Result<T, ConfigError> read_whole(std::string_view text) {
  // Wraps the reader's error so that callers see one error type; on success the record is moved
  // out, not copied.
  auto result = sj::read_text<T>(text);
  if (!result) return ConfigError{std::move(result.error())};
  return std::move(*result);
}

}  // namespace

Result<Config, ConfigError> from_string(std::string_view text) { return read_whole<Config>(text); }

Result<Outbound, ConfigError> outbound_from_string(std::string_view text) {
  return read_whole<Outbound>(text);
}

}  // namespace json
}  // namespace zorvik::config

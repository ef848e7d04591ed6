#include "acl/access_control.hpp"

#include "common/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <istream>
#include <vector>

namespace zorvik::acl {

namespace {

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

bool has_high_byte(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Splits at every ','; empty fields count.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto comma = line.find(',');
    fields.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    line.remove_prefix(comma + 1);
  }
}

}  // namespace

// Cuts a byte stream into lines and walks the "[Rule]" section of one file.
class AccessControlLoader::LineFeed {
 public:
  explicit LineFeed(AccessControlLoader& loader) : loader_(loader) {}

  // Feeds the next bytes of the file. False once the section has ended, so
  // the caller can stop reading: nothing after it matters.
  bool feed(std::string_view chunk) {
    while (!chunk.empty() && !done_) {
      auto nl = chunk.find('\n');
      append(chunk.substr(0, nl));
      if (nl == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(nl + 1);
    }
    return !done_;
  }

  // The last line, when the file does not end with a line feed.
  void finish() {
    if (!done_ && (!line_.empty() || too_long_)) end_line();
  }

 private:
  void append(std::string_view part) {
    if (too_long_) return;
    if (line_.size() + part.size() > kMaxLineLength) {
      too_long_ = true;
      line_.clear();
      return;
    }
    line_.append(part);
  }

  void end_line() {
    if (!too_long_) {
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle(line);
    }
    line_.clear();
    too_long_ = false;
  }

  void handle(std::string_view raw) {
    // Text that is not UTF-8 is passed over in and out of the section.
    if (has_high_byte(raw) && !is_valid_utf8(raw)) return;
    std::string_view line = trim_space(raw);
    if (!in_section_) {
      in_section_ = line == "[Rule]";
      return;
    }
    if (line.empty() || has_high_byte(line) || line.front() == '#') return;
    if (line.front() == '[') {
      done_ = true;
      return;
    }
    // The reason of a refusal is of no use to anyone at load time: rule files
    // are loaded silently and a bad line only loses itself.
    (void)loader_.add_rule_line(line);
  }

  AccessControlLoader& loader_;
  std::string line_;
  bool too_long_ = false;
  bool in_section_ = false;
  bool done_ = false;
};

Result<void> AccessControlLoader::load_rule_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  LineFeed feed(*this);
  std::array<char, 8192> buf;
  // Bounded: every round either consumes bytes of a finite file or ends.
  // Interrupted reads are retried a limited number of times in a row.
  int interrupted = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR && ++interrupted < 100) continue;
    if (n <= 0) break;  // end of file, or an error (a directory, say): stop here
    interrupted = 0;
    if (!feed.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  feed.finish();
  ::close(fd);
  return {};
}

void AccessControlLoader::load_rule(std::istream& in) {
  LineFeed feed(*this);
  std::array<char, 8192> buf;
  while (in) {
    in.read(buf.data(), buf.size());
    const auto n = in.gcount();
    if (n <= 0) break;
    if (!feed.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
  }
  feed.finish();
}

void AccessControlLoader::load_rule_text(std::string_view text) {
  LineFeed feed(*this);
  feed.feed(text);
  feed.finish();
}

Result<void, std::string> AccessControlLoader::add_rule_line(std::string_view line) {
  const auto fields = split_fields(line);
  if (fields.size() == 1) return concat({"not match rule style:", line});
  if (fields.size() == 2) {
    if (!parse_policy(trim_space(fields[1]))) return concat({"not support policy for:", fields[1]});
    if (fields[0] != "FINAL") return concat({"not match rule style  :", fields[0]});
    // Accepted and without effect: the fallback belongs to the routing mode.
    return {};
  }
  const auto policy = parse_policy(trim_space(fields[2]));
  if (!policy) return concat({"not support policy for:", fields[2]});
  const auto kind = parse_rule_kind(fields[0]);
  if (!kind) return concat({"not support rule type :", fields[0]});
  const std::string_view value = fields[1];

  switch (*kind) {
    case RuleKind::Domain: {
      const std::string_view name = trim_domain(value);
      if (domains_.contains(name)) {
        return concat({"[ACL] add domain rule ,igore rule DOMAIN,", name, ",",
                       display_text(*policy), ", repeated"});
      }
      domains_.emplace(std::string(name), *policy);
      return {};
    }
    case RuleKind::DomainSuffix: {
      const std::string_view suffix = trim_domain(value);
      if (suffixes_.contains(suffix)) {
        return concat({"[ACL] add domain suffix rule ,igore rule ", suffix, ",",
                       display_text(*policy), ", repeated"});
      }
      suffixes_.emplace(std::string(suffix), *policy);
      return {};
    }
    case RuleKind::DomainKeyword:
      return add_keyword(value, *policy);
    case RuleKind::IpCidr:
      if (auto v4 = parse_ipv4_net(value)) {
        v4_.insert_or_assign(*v4, *policy);
        return {};
      }
      if (auto v6 = parse_ipv6_net(value)) {
        v6_.insert_or_assign(*v6, *policy);
        return {};
      }
      return concat({"[ACL] add cird rule ,parse rule failed ,rule value:", value});
    case RuleKind::IpAsn:
      if (!geoip_) return std::string("found ip asn rule ,but not found geoip database");
      return geoip_->add_rule(value, *kind, *policy);
    case RuleKind::GeoIp:
      if (!geoip_) return std::string("found geoip rule ,but not found geoip database");
      return geoip_->add_rule(value, *kind, *policy);
    case RuleKind::RuleSet:
      return std::string("found RULE_SET rule ,not support current!");
  }
  return std::string("not support rule type :") + std::string(fields[0]);
}

// The keyword set never holds one keyword inside another: a new keyword that
// contains (or equals) an existing one is dropped, and existing keywords that
// contain the new one give way to it.
Result<void, std::string> AccessControlLoader::add_keyword(std::string_view keyword,
                                                           AclPolicy policy) {
  std::vector<KeywordMap::iterator> absorbed;
  for (auto it = keywords_.begin(); it != keywords_.end(); ++it) {
    const std::string& existing = it->first;
    if (existing.find(keyword) != std::string::npos) absorbed.push_back(it);
    if (keyword.find(existing) != std::string_view::npos) {
      return concat({"[ACL] add domain key rule . rule key word ", keyword,
                     " is sub key for exist rule ", existing, ", igore this rule"});
    }
  }
  for (auto it : absorbed) keywords_.erase(it);
  keywords_.emplace(std::string(keyword), policy);
  return {};
}

AccessControl AccessControlLoader::build(
    std::optional<std::unordered_set<Address>> white_hosts) && {
  AccessControl acl;
  KeywordMatcher::Rules keywords(keywords_.begin(), keywords_.end());
  acl.keywords_ = KeywordMatcher(std::move(keywords));
  CidrMatcher::V4Rules v4(v4_.begin(), v4_.end());
  CidrMatcher::V6Rules v6(v6_.begin(), v6_.end());
  acl.cidr_ = CidrMatcher(std::move(v4), std::move(v6));
  if (geoip_) acl.geoip_ = GeoIpMatcher::open(std::move(*geoip_));
  acl.domain_ = DomainMatcher(std::move(domains_));
  acl.suffix_ = DomainSuffixMatcher(std::move(suffixes_));
  if (white_hosts) acl.white_hosts_.emplace(std::move(*white_hosts));
  return acl;
}

std::optional<AclPolicy> AccessControl::acl_check_domain_policy(std::string_view name) const {
  if (auto p = domain_.match_name(name)) return p;
  if (auto p = suffix_.match_name(name)) return p;
  return keywords_.match_name(name);
}

std::optional<AclPolicy> AccessControl::match_rules(const Address& target) const {
  if (const auto* s = target.as_socket()) {
    if (auto p = cidr_.match_ip(*s)) return p;
    if (geoip_) return geoip_->match_ip(*s);
    return std::nullopt;
  }
  const std::string& name = target.as_domain()->name;
  if (auto p = domain_.match_name(name)) return p;
  if (auto p = suffix_.match_name(name)) return p;
  return keywords_.match_name(name);
}

}  // namespace zorvik::acl

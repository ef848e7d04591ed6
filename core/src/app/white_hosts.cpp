#include "app/white_hosts.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>

namespace zorvik {

namespace urls = boost::urls;

namespace {

bool is_special(urls::scheme s) {
  switch (s) {
    case urls::scheme::http:
    case urls::scheme::https:
    case urls::scheme::ws:
    case urls::scheme::wss:
    case urls::scheme::ftp:
      return true;
    default:
      return false;
  }
}

std::uint16_t scheme_default_port(urls::scheme s) {
  switch (s) {
    case urls::scheme::https:
    case urls::scheme::wss:
      return 443;
    case urls::scheme::ftp:
      return 21;
    default:
      return 80;
  }
}

// The explicit port: decimal digits (leading zeros allowed) up to 65535; an
// empty port means the default. Anything else makes the URL invalid.
std::optional<std::uint16_t> read_port(std::string_view text, std::uint16_t fallback) {
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<Address> parse_white_host(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& url = *parsed;
  if (!url.has_authority()) return std::nullopt;
  // After an authority the path is empty or starts with '/'. The parser lets
  // "h:8x" through as port "8" and path "x"; such a text is no URL.
  const auto path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;

  const urls::scheme scheme = url.scheme_id();
  const bool special = is_special(scheme);
  auto port = read_port(url.has_port() ? std::string_view(url.port()) : std::string_view(),
                        scheme_default_port(scheme));
  if (!port) return std::nullopt;

  switch (url.host_type()) {
    case urls::host_type::ipv6:
      return Address(SocketAddr::v6(url.host_ipv6_address().to_bytes(), *port));
    case urls::host_type::ipv4:
      if (special) return Address(SocketAddr::v4(url.host_ipv4_address().to_bytes(), *port));
      // An opaque host: the text as written.
      return Address::domain(std::string(url.encoded_host()), *port);
    case urls::host_type::name: {
      std::string name = special ? url.host() : std::string(url.encoded_host());
      if (name.empty()) return std::nullopt;
      if (special) {
        for (char& c : name) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
      }
      return Address::domain(std::move(name), *port);
    }
    default:  // no host, or a future IP literal
      return std::nullopt;
  }
}

std::unordered_set<Address> parse_white_hosts(const std::vector<std::string>& urls) {
  std::unordered_set<Address> out;
  for (const auto& text : urls) {
    if (auto a = parse_white_host(text)) out.insert(std::move(*a));
  }
  return out;
}

}  // namespace zorvik

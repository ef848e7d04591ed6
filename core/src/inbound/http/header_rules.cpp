/*
 * Turns request text and header fields into a proxy's decisions: where a request goes, whether its
 * connection stays open and which headers travel on. Both host_addr and get_addr_from_header parse
 * with Boost.URL and hand the authority to authority_addr, which alone defaults the port and
 * classes the host. The keep-alive and hop-header functions read fields through header_values and
 * cut lists with split_commas. Nothing is remembered between calls, but order matters:
 * clear_hop_headers erases the Connection headers, so check_keep_alive has to read them before it
 * and set_conn_keep_alive has to write after it.
 */
#include "inbound/http/header_rules.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <charconv>

namespace zorvik::http {

namespace {

// Ignores ASCII case. The sizes are compared first because std::equal gets no end for b, and the
// casts keep bytes above 0x7F from reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Passes each trimmed piece to f until f returns false or the text ends. Empty pieces are passed
// too: "a, ,b" gives "a", "" and "b", and an empty value gives one empty piece.
template <class F>
void split_commas(std::string_view v, F&& f) {
  for (;;) {
    const auto comma = v.find(',');
    if (!f(trim(v.substr(0, comma)))) return;
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

bool is_token_char(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), is_token_char);
}

}  // namespace

bhttp::response<bhttp::empty_body> make_bad_request() {
  bhttp::response<bhttp::empty_body> r{bhttp::status::bad_request, 11};
  return r;
}

bhttp::response<bhttp::empty_body> make_internal_server_error() {
  bhttp::response<bhttp::empty_body> r{bhttp::status::internal_server_error, 11};
  return r;
}

// An empty value passes, as it holds no byte outside the range. Comparing as unsigned makes 0x80
// and above fail the upper bound.
bool is_usable_value(std::string_view v) noexcept {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The views point into `headers`, so they must not be used after the field they came from is
// erased or replaced.
std::vector<std::string_view> header_values(const bhttp::fields& headers, std::string_view name) {
  std::vector<std::string_view> out;
  auto range = headers.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) {
    out.emplace_back(it->value().data(), it->value().size());
  }
  return out;
}

std::optional<Address> authority_addr(std::optional<std::string_view> scheme,
                                      const boost::urls::authority_view& authority) {
  std::uint16_t port = 0;
  bool have_port = false;
  if (authority.has_port()) {
    const auto text = authority.port();
    unsigned value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number up to 65535. With "99999" or an empty port, have_port
    // stays false and the scheme's default applies, as if no port had been written.
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size() && value <= 65535) {
      port = static_cast<std::uint16_t>(value);
      have_port = true;
    }
  }
  if (!have_port) {
    if (!scheme || *scheme == "http") {
      port = 80;
    } else if (*scheme == "https") {
      port = 443;
    } else {
      return std::nullopt;
    }
  }
  const std::string_view host(authority.encoded_host().data(), authority.encoded_host().size());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)),
                                                     ec);
    // The result is built from the 16 address bytes and the port alone, so a scope would be lost;
    // a scoped address gives none instead.
    if (ec || v6.scope_id() != 0) return std::nullopt;
    return Address(SocketAddr::v6(v6.to_bytes(), port));
  }
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
  // Only a host with exactly three dots counts as IPv4, so a short form such as "127.1" goes on as
  // a name whatever the address parser makes of it.
  if (!ec && std::count(host.begin(), host.end(), '.') == 3) {
    return Address(SocketAddr::v4(v4.to_bytes(), port));
  }
  if (host.empty() || host.size() > kMaxDomainLen) return std::nullopt;
  return Address::domain(std::string(host), port);
}

std::optional<Address> host_addr(std::string_view target, bool is_connect, bool& has_authority) {
  has_authority = false;
  if (is_connect) {
    auto a = boost::urls::parse_authority(target);
    if (!a || a->encoded_host().empty()) {
      // Not an authority, yet not empty: the request named a target it could
      // not use.
      has_authority = !target.empty() && target.front() != '/';
      return std::nullopt;
    }
    has_authority = true;
    // CONNECT carries no scheme, so "example.test" without a port becomes example.test:80.
    return authority_addr(std::nullopt, *a);
  }
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) {
    // Text that does not parse has no authority to ask for, so "://" serves as the sign that one
    // was meant.
    has_authority = target.find("://") != std::string_view::npos;
    return std::nullopt;
  }
  if (!u->has_authority() || u->encoded_host().empty()) {
    has_authority = u->has_authority();
    return std::nullopt;
  }
  has_authority = true;
  std::optional<std::string_view> scheme;
  if (u->has_scheme()) scheme = std::string_view(u->scheme().data(), u->scheme().size());
  return authority_addr(scheme, u->authority());
}

// `absolute_target` is written only once an address has been found; on each failure it keeps what
// the caller put there.
std::optional<Address> get_addr_from_header(std::string_view target, const bhttp::fields& headers,
                                            std::string& absolute_target) {
  const auto hosts = header_values(headers, "Host");
  if (hosts.empty() || !is_usable_value(hosts.front())) return std::nullopt;
  auto authority = boost::urls::parse_authority(hosts.front());
  // User information in a Host value is refused; otherwise it would be copied into the rebuilt
  // target along with the host.
  if (!authority || authority->has_userinfo()) return std::nullopt;
  auto u = boost::urls::parse_uri_reference(target);
  if (!u) return std::nullopt;
  std::optional<std::string_view> scheme;
  if (u->has_scheme()) scheme = std::string_view(u->scheme().data(), u->scheme().size());
  auto addr = authority_addr(scheme, *authority);
  if (!addr) return std::nullopt;
  absolute_target = scheme ? std::string(*scheme) : std::string("http");
  absolute_target += "://";
  absolute_target.append(authority->buffer().data(), authority->buffer().size());
  std::string_view path(u->encoded_path().data(), u->encoded_path().size());
  // An empty path needs the slash to form a valid absolute target, and a relative one needs it to
  // stay apart from the host.
  if (path.empty() || path.front() != '/') absolute_target += '/';
  absolute_target += path;
  if (u->has_query()) {
    absolute_target += '?';
    absolute_target.append(u->encoded_query().data(), u->encoded_query().size());
  }
  return addr;
}

// The last value with a verdict wins, and a value without one leaves the earlier verdict standing.
// "close" counts only as a whole value, while "keep-alive" is found anywhere in a comma list:
// "close, keep-alive" gives keep_alive and "upgrade, close" gives none.
KeepAlive get_keep_alive_val(const std::vector<std::string_view>& values) {
  KeepAlive verdict = KeepAlive::none;
  for (const auto v : values) {
    if (!is_usable_value(v)) continue;
    if (iequals(v, "close")) {
      verdict = KeepAlive::close;
      continue;
    }
    split_commas(v, [&](std::string_view piece) {
      if (iequals(piece, "keep-alive")) {
        verdict = KeepAlive::keep_alive;
        return false;
      }
      return true;
    });
  }
  return verdict;
}

// Three sources in rising rank: the version's default, Proxy-Connection when the caller asks for
// it, then Connection. A header without a verdict leaves the lower rank's answer in place.
bool check_keep_alive(unsigned version, const bhttp::fields& headers, bool proxy_connection) {
  bool keep = version >= 11;
  if (proxy_connection) {
    const auto v = get_keep_alive_val(header_values(headers, "Proxy-Connection"));
    if (v != KeepAlive::none) keep = v == KeepAlive::keep_alive;
  }
  const auto v = get_keep_alive_val(header_values(headers, "Connection"));
  if (v != KeepAlive::none) return v == KeepAlive::keep_alive;
  return keep;
}

// Skips a value that is just "close", since that is an option and not the name of a header to
// strip. Pieces are copied into strings, so they outlive the fields they were read from.
std::vector<std::string> get_extra_headers(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (const auto v : values) {
    if (!is_usable_value(v) || iequals(v, "close")) continue;
    split_commas(v, [&](std::string_view piece) {
      out.emplace_back(piece);
      return true;
    });
  }
  return out;
}

void clear_hop_headers(bhttp::fields& headers) {
  // The names are collected before anything is erased, because the fields that list them are
  // themselves removed below.
  auto names = get_extra_headers(header_values(headers, "Connection"));
  auto more = get_extra_headers(header_values(headers, "Proxy-Connection"));
  names.insert(names.end(), more.begin(), more.end());
  for (const auto& n : names) {
    // Pieces may be empty or hold characters no header name can have; those are passed over.
    if (is_header_name(n)) headers.erase(n);
  }
  for (const char* n : {"Keep-Alive", "Transfer-Encoding", "TE", "Connection", "Trailer",
                        "Upgrade", "Proxy-Authorization", "Proxy-Authenticate",
                        "Proxy-Connection"}) {
    headers.erase(n);
  }
}

// Writes only what departs from the version's default: keep-alive for 1.0, close for 1.1. In the
// other two cases the headers stay untouched.
void set_conn_keep_alive(unsigned version, bhttp::fields& headers, bool keep_alive) {
  if (version <= 10) {
    if (keep_alive) headers.set(bhttp::field::connection, "keep-alive");
  } else if (!keep_alive) {
    headers.set(bhttp::field::connection, "close");
  }
}

std::string title_case(std::string_view name) {
  std::string out(name);
  // Starting as if a "-" came before makes the first letter upper case by the same rule as the
  // later ones.
  char prev = '-';
  for (char& c : out) {
    if (prev == '-' && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    prev = c;
  }
  return out;
}

}  // namespace zorvik::http

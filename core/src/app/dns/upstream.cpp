/*
 * Turns one upstream text into a NameServer, or into nothing when no form fits. parse_upstream
 * tries the URL form, a bare address, an address with port and then the two shortcuts, and the
 * helpers report a mismatch as nullopt so that the next form gets its turn. Address and port
 * checks are shared, so the forms accept the same spellings.
 */
#include "app/dns/upstream.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace zorvik::dns {
namespace {

namespace ip = boost::asio::ip;

// A whole text in the standard IPv4 or IPv6 form, nothing else (no zone).
std::optional<ip::address> read_ip(std::string_view text) {
  // make_address would accept an IPv6 zone such as "%eth0", so a percent sign is refused
  // beforehand.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Decimal 0..65535, digits only.
std::optional<std::uint16_t> read_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or below, well within 32 bits, before the range
  // check. Leading zeros pass: "00053" is 53.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<NameServer> read_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  // "fe80::1" parses as a URI with scheme "fe80" but no authority; it leaves here and is then read
  // as a bare address.
  if (!url.has_authority()) return std::nullopt;
  // The host exactly as the URL gives it: an IPv6 literal keeps its brackets
  // and so is not an address here.
  std::string_view host(url.encoded_host().data(), url.encoded_host().size());
  auto ip = read_ip(host);
  if (!ip) return std::nullopt;
  if (!url.has_port()) return std::nullopt;
  auto port = read_port(std::string_view(url.port().data(), url.port().size()));
  if (!port) return std::nullopt;
  if (!url.has_fragment()) return std::nullopt;

  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  NameServer ns;
  if (scheme == "dot" || scheme == "dots") {
    ns.protocol = UpstreamProtocol::tls;
  } else if (scheme == "doh" || scheme == "dohs") {
    ns.protocol = UpstreamProtocol::https;
  } else {
    return std::nullopt;
  }
  ns.addr = SocketAddr(*ip, *port);
  // The fragment is taken as written, with percent escapes left undecoded. User info, path and
  // query are ignored.
  ns.tls_name = std::string(url.encoded_fragment().data(), url.encoded_fragment().size());
  ns.trust_negative = false;
  return ns;
}

std::optional<SocketAddr> read_socket_addr(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // In "[2001:db8::53]:5353" the "]:" is at 13, so the address is the 12 characters from 1 and
    // the port starts at 15.
    auto ip = read_ip(text.substr(1, close - 1));
    if (!ip || !ip->is_v6()) return std::nullopt;
    auto port = read_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return SocketAddr(*ip, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = read_ip(text.substr(0, colon));
  if (!ip || !ip->is_v4()) return std::nullopt;
  auto port = read_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return SocketAddr(*ip, *port);
}

NameServer udp_server(SocketAddr addr) {
  NameServer ns;
  ns.addr = addr;
  ns.protocol = UpstreamProtocol::udp;
  ns.trust_negative = true;
  return ns;
}

}  // namespace

std::optional<NameServer> parse_upstream(std::string_view text) {
  if (auto ns = read_url(text)) return ns;
  // Must come before read_socket_addr: "2001:db8::53:5353" is a complete IPv6 address, not an
  // address with port 5353.
  if (auto ip = read_ip(text)) return udp_server(SocketAddr(*ip, 53));
  if (auto sa = read_socket_addr(text)) return udp_server(*sa);
  const auto ali = *read_ip("223.5.5.5");
  if (text == "alidns") return udp_server(SocketAddr(ali, 53));
  if (text == "ali_tls") {
    NameServer ns;
    ns.addr = SocketAddr(ali, 853);
    ns.protocol = UpstreamProtocol::tls;
    ns.tls_name = std::string(ali_tls_name);
    ns.trust_negative = false;
    return ns;
  }
  return std::nullopt;
}

}  // namespace zorvik::dns

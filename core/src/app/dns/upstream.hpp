// The upstream texts of the DNS settings: which name server each text stands
// for. Texts that fit no form are skipped by the resolver builders, so the
// reader answers "nothing" rather than an error.
#pragma once

#include "common/address/address.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik::dns {

enum class UpstreamProtocol : std::uint8_t { udp, tls, https };

// One name server of a resolver.
struct NameServer {
  SocketAddr addr;
  UpstreamProtocol protocol = UpstreamProtocol::udp;
  // Server name the certificate is checked against (TLS and HTTPS only).
  std::string tls_name;
  // A negative answer (no such name, no data) is final only from a server we
  // trust with it; from the others the next server is asked.
  bool trust_negative = true;

  friend bool operator==(const NameServer&, const NameServer&) = default;
};

// The published DNS-over-TLS name of the resolver behind "ali_tls".
inline constexpr std::string_view ali_tls_name = "dns.alidns.com";

// Reads one upstream text. Forms, first match wins:
//   dot://IP:PORT#NAME, dots://...   DNS over TLS to IP:PORT, TLS name NAME
//   doh://IP:PORT#NAME, dohs://...   DNS over HTTPS (path /dns-query)
//   IP                               UDP, port 53
//   IP:PORT, [IPv6]:PORT             UDP
//   "alidns"                         UDP 223.5.5.5:53
//   "ali_tls"                        TLS 223.5.5.5:853
// The URL forms need a host that is an IP address (a bracketed IPv6 host does
// not count), an explicit port and a fragment (possibly empty); the scheme is
// case-insensitive, the shortcuts are not.
std::optional<NameServer> parse_upstream(std::string_view text);

}  // namespace zorvik::dns

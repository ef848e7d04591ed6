// White hosts: configured URLs whose host and port always connect directly,
// whatever the rules and the routing mode say (the user interface's own API
// servers, for instance).
#pragma once

#include "common/address/address.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zorvik {

// The target a white-host URL stands for, or nothing for a text that is not a
// URL with a host (or whose port is out of range). Hosts are taken as web
// browsers read them:
// - the special schemes (http, https, ws, wss, ftp) have their host
//   percent-decoded and lower-cased, and a dotted-quad host is an IPv4
//   address;
// - other schemes keep the host exactly as written (an opaque name, even when
//   it looks like an IPv4 address); a bracketed host is an IPv6 address under
//   every scheme.
// The port is the explicit one, else the scheme's default: 80 for http and
// ws, 443 for https and wss, 21 for ftp, 80 for anything else.
std::optional<Address> parse_white_host(std::string_view url);

// Every text that gives a target; the others are skipped.
std::unordered_set<Address> parse_white_hosts(const std::vector<std::string>& urls);

}  // namespace zorvik

// The pure functions of the HTTP proxy: finding a request's target, the
// keep-alive decision, stripping hop-by-hop headers and the fixed error
// responses. A header value is usable only when each byte is a tab or lies
// in 0x20..0x7E; other values are skipped as if absent.
#pragma once

#include "common/address/address.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/url/authority_view.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::http {

namespace bhttp = boost::beast::http;

enum class KeepAlive : std::uint8_t { none, keep_alive, close };

// The 400 and 500 answers: HTTP/1.1, no header of their own, empty body.
bhttp::response<bhttp::empty_body> make_bad_request();
bhttp::response<bhttp::empty_body> make_internal_server_error();

bool is_usable_value(std::string_view v) noexcept;

// The target of an authority under an optional scheme: the authority's port,
// else 80 for no scheme or "http" and 443 for "https" (none for any other
// scheme); a bracketed host must be an IPv6 address, a dotted quad is IPv4,
// anything else a name kept as written. A name longer than 255 bytes, which
// no address form can carry, gives none.
std::optional<Address> authority_addr(std::optional<std::string_view> scheme,
                                      const boost::urls::authority_view& authority);

// The target of a request-target text: authority form for CONNECT, else the
// authority of an absolute URI; none when there is no (usable) authority.
// `has_authority` tells the caller whether an authority was present at all.
std::optional<Address> host_addr(std::string_view target, bool is_connect, bool& has_authority);

// From the first "Host" header: the target, and the request target rebuilt
// in absolute form (scheme or "http", that authority, the path and query).
std::optional<Address> get_addr_from_header(std::string_view target, const bhttp::fields& headers,
                                            std::string& absolute_target);

KeepAlive get_keep_alive_val(const std::vector<std::string_view>& values);
// version: 10 for HTTP/1.0, 11 for HTTP/1.1.
bool check_keep_alive(unsigned version, const bhttp::fields& headers, bool proxy_connection);
std::vector<std::string> get_extra_headers(const std::vector<std::string_view>& values);
void clear_hop_headers(bhttp::fields& headers);
void set_conn_keep_alive(unsigned version, bhttp::fields& headers, bool keep_alive);

// A header name in title case, as HTTP/1 clients get the names of a response
// relayed from an HTTP/2 upstream (which are lower case): the first letter
// and every letter after a "-" upper case, the rest as given
// ("content-type" -> "Content-Type").
std::string title_case(std::string_view name);

// Every value of one header, in arrival order.
std::vector<std::string_view> header_values(const bhttp::fields& headers, std::string_view name);

}  // namespace zorvik::http

// What every XHTTP request carries besides its body: its URI, a Referer with
// random padding, browser-like headers chosen by the configured user agent,
// and the signature header x-zv-sig that proves the client holds the line's
// pre-shared key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "relay/h2/connection.hpp"
#include "relay/xhttp/conf.hpp"

namespace zorvik::xhttp {

// A parsed request URI, split as an HTTP/2 request needs it.
struct RequestUri {
  std::string text;       // https://host/path...
  std::string authority;  // host[:port]
  std::string path;       // path and query
};

// A UUID version 4 text: 36 characters, lower-case hex.
std::string generate_session_id();

// https://{host}{normalized path}{session id}. A text that does not parse as a
// URI fails with "invalid xhttp uri: {reason} (raw={quoted text})".
Result<RequestUri> build_uri(const XhttpConf& conf, std::optional<std::string_view> session_id);
// https://{host}{normalized path}{session id}/{seq}.
Result<RequestUri> build_packet_uri(const XhttpConf& conf, std::string_view session_id,
                                    std::uint64_t seq);

// https://{host}{normalized path}?x_padding= and padding_min..=padding_max "X".
std::string build_referer(const XhttpConf& conf);

// A multi-valued header map with lower-case names, in insertion order.
class HeaderMap {
 public:
  // Replaces every value of `name`; a value with a control byte (other than
  // tab) is dropped and the map left as it was.
  void set(std::string_view name, std::string_view value);
  // As set, when `name` has no value yet.
  void insert_if_absent(std::string_view name, std::string_view value);
  // Adds one more value.
  void append(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::string* first(std::string_view name) const noexcept;
  bool contains(std::string_view name) const noexcept { return first(name) != nullptr; }

  const h2::HeaderList& list() const noexcept { return list_; }
  h2::HeaderList take() && { return std::move(list_); }

 private:
  h2::HeaderList list_;
};

// True for a token as HTTP field names are (RFC 9110).
bool valid_header_name(std::string_view name) noexcept;
// False when the value holds a byte 0x00-0x08, 0x0A-0x1F or 0x7F.
bool valid_header_value(std::string_view value) noexcept;

// sec-fetch-mode/dest/site set; priority, cache-control, pragma, accept only
// when absent.
void apply_fetch_metadata(HeaderMap& headers);

// The custom headers, the browser profile their user-agent selects, fetch
// metadata, the grpc content type on a streaming POST (`grpc`), the Referer
// and a fresh signature.
HeaderMap apply_all_headers(const XhttpConf& conf, std::string_view referer, bool grpc);

// The x-zv-sig value: base64 of a 32-byte random salt and the sealed proof
// of `psk` over it (80 characters).
std::string make_signature(std::string_view psk);

}  // namespace zorvik::xhttp

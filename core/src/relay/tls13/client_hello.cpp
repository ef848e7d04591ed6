/*
 * Turns a ClientHelloFields value into the bytes of a ClientHello handshake message.
 * sent_extensions filters the caller's extension order through included, and encode_client_hello
 * writes exactly that list, so a connection that keeps the list can check server answers against
 * what really went out. Length prefixes are nested blocks, so an inner block must be closed before
 * the one around it. Nothing is kept between calls, which lets a caller change the fields and
 * encode them again for a retry.
 */
#include "relay/tls13/client_hello.hpp"

#include <openssl/x509v3.h>

namespace zorvik::tls13 {
namespace {

// The result is a view into `s`, so the string must outlive its use; the encoder passes strings
// owned by its `f` argument.
ByteView text_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A literal IP address is never sent as a server name (RFC 6066 section 3).
bool sends_server_name(const std::string& name) {
  // a2i_IPADDRESS serves purely as a parser here: null means the text is no IPv4 or IPv6 literal,
  // so it goes out as a name. A parsed object belongs to this function and has to be freed.
  if (name.empty()) return false;
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str());
  if (ip == nullptr) return true;
  ASN1_OCTET_STRING_free(ip);
  return false;
}

bool included(std::uint16_t type, const ClientHelloFields& f) {
  switch (type) {
    case ext::server_name:
      return sends_server_name(f.server_name);
    case ext::alpn:
      return !f.alpn.empty();
    default:
      return true;
  }
}

}  // namespace

// encrypt_then_mac and record_size_limit can be encoded but are not listed, so they are sent only
// when a caller names them in its own order.
std::vector<std::uint16_t> default_extension_order() {
  return {ext::server_name,          ext::extended_master_secret,
          ext::renegotiation_info,   ext::supported_groups,
          ext::ec_point_formats,     ext::session_ticket,
          ext::alpn,                 ext::status_request,
          ext::signature_algorithms, ext::signed_certificate_timestamp,
          ext::key_share,            ext::psk_key_exchange_modes,
          ext::supported_versions};
}

std::vector<std::uint16_t> sent_extensions(const ClientHelloFields& f) {
  std::vector<std::uint16_t> out;
  for (std::uint16_t t : f.extension_order) {
    if (included(t, f)) out.push_back(t);
  }
  // The cookie goes last whatever the order says, so extension_order needs no entry for it.
  if (!f.cookie.empty()) out.push_back(ext::cookie);
  return out;
}

Result<Bytes> encode_client_hello(const ClientHelloFields& f) {
  // Each name gets a one-byte length prefix below, which cannot hold more than 255. "h2" becomes
  // 02 68 32, in a list of length 3 and an extension body of 5 bytes.
  for (const std::string& name : f.alpn) {
    if (name.empty() || name.size() > 255) {
      return Error(ErrorKind::invalid_input, "tls: ALPN protocol names must be 1 to 255 bytes");
    }
  }
  Bytes out;
  WireWriter w(out);
  w.u8(hs::client_hello);
  std::size_t body = w.open_block(3);
  w.u16(0x0303);  // legacy_version
  w.bytes(f.random);
  // ClientConnection::start overwrites the id in the finished bytes at kSessionIdOffset, so no
  // field may be inserted before this block.
  std::size_t sid = w.open_block(1);
  w.bytes(f.session_id);
  w.close_block(sid);
  std::size_t suites = w.open_block(2);
  for (std::uint16_t s : f.cipher_suites) w.u16(s);
  w.close_block(suites);
  w.u8(1);  // legacy_compression_methods: null only
  w.u8(0);

  std::size_t exts = w.open_block(2);
  auto emit = [&](std::uint16_t type) -> Result<void> {
    w.u16(type);
    std::size_t e = w.open_block(2);
    switch (type) {
      case ext::server_name: {
        std::size_t list = w.open_block(2);
        w.u8(0);  // host_name
        std::size_t n = w.open_block(2);
        w.bytes(text_bytes(f.server_name));
        w.close_block(n);
        w.close_block(list);
        break;
      }
      case ext::status_request:
        w.u8(1);  // ocsp, no responder ids, no extensions
        w.u16(0);
        w.u16(0);
        break;
      case ext::supported_groups: {
        std::size_t list = w.open_block(2);
        for (std::uint16_t g : f.supported_groups) w.u16(g);
        w.close_block(list);
        break;
      }
      case ext::ec_point_formats:
        w.u8(1);
        w.u8(0);  // uncompressed
        break;
      case ext::signature_algorithms: {
        std::size_t list = w.open_block(2);
        for (std::uint16_t s : f.signature_schemes) w.u16(s);
        w.close_block(list);
        break;
      }
      case ext::alpn: {
        std::size_t list = w.open_block(2);
        for (const std::string& name : f.alpn) {
          std::size_t n = w.open_block(1);
          w.bytes(text_bytes(name));
          w.close_block(n);
        }
        w.close_block(list);
        break;
      }
      case ext::record_size_limit:
        w.u16(f.record_size_limit);
        break;
      case ext::signed_certificate_timestamp:
      case ext::encrypt_then_mac:
      case ext::extended_master_secret:
      case ext::session_ticket:
        break;  // empty bodies
      case ext::supported_versions:
        w.u8(2);
        w.u16(0x0304);  // TLS 1.3 only
        break;
      case ext::cookie: {
        std::size_t c = w.open_block(2);
        w.bytes(f.cookie);
        w.close_block(c);
        break;
      }
      case ext::psk_key_exchange_modes:
        w.u8(1);
        w.u8(1);  // psk_dhe_ke
        break;
      // One share is sent. For a 32-byte key the list length is 36 (group 2, key length 2, key 32)
      // and the extension length 38.
      case ext::key_share: {
        std::size_t list = w.open_block(2);
        w.u16(f.key_share_group);
        std::size_t k = w.open_block(2);
        w.bytes(f.key_share);
        w.close_block(k);
        w.close_block(list);
        break;
      }
      case ext::renegotiation_info:
        w.u8(0);
        break;
      default:
        return Error(ErrorKind::invalid_input,
                     "tls: cannot encode ClientHello extension " + std::to_string(type));
    }
    w.close_block(e);
    return {};
  };
  for (std::uint16_t type : sent_extensions(f)) {
    if (auto r = emit(type); !r) return r.error();
  }
  w.close_block(exts);
  w.close_block(body);
  return out;
}

}  // namespace zorvik::tls13

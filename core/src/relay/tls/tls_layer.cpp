#include "relay/tls/tls_layer.hpp"

#include "relay/spec/outbound_error.hpp"
#include "relay/tls/client_config.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

namespace zorvik::tls {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string_view::npos) dot = name.size();
    const std::string_view label = name.substr(at, dot - at);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
    last = label;
    at = dot + 1;
  }
  // All digits would be a mistyped IPv4 address rather than a name.
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error tls_error(std::string text) {
  return OutBoundError(OutBoundError::Kind::TlsErr, std::move(text)).to_error();
}

}  // namespace

ServerNameKind classify_server_name(std::string_view name) {
  if (name.find('%') == std::string_view::npos) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(name), ec);
    if (!ec) return ServerNameKind::ip;
  }
  return is_dns_name(name) ? ServerNameKind::dns : ServerNameKind::invalid;
}

std::vector<std::vector<std::uint8_t>> encode_alpn(const std::vector<std::string>& alpn) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(alpn.size());
  for (const auto& name : alpn) out.emplace_back(name.begin(), name.end());
  return out;
}

asio::awaitable<Result<AnyStream>> TlsLayer::wrap_stream(AnyStream leaf) const {
  auto config = build_client_config(encode_alpn(alpn), use_client_cert);
  if (!config) {
    leaf.close();
    co_return config.error().to_error();
  }
  const ServerNameKind kind = classify_server_name(sni);
  if (kind == ServerNameKind::invalid) {
    leaf.close();
    co_return OutBoundError(OutBoundError::Kind::NotSupportProtocal, "invalid SNI").to_error();
  }

  asio::ssl::stream<AnyStream> stream(std::move(leaf), (*config)->context());
  SSL* ssl = stream.native_handle();
  bool named = false;
  if (kind == ServerNameKind::dns) {
    named = SSL_set_tlsext_host_name(ssl, sni.c_str()) == 1 && SSL_set1_host(ssl, sni.c_str()) == 1;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  } else {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), sni.c_str()) == 1;
  }
  if (!named) {
    // Without the name the certificate would be checked against nothing.
    stream.next_layer().close();
    co_return tls_error("TLS handshake failed: cannot set the server name");
  }

  asio::steady_timer timer(co_await asio::this_coro::executor, handshake_timeout);
  auto outcome = co_await (
      stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) {
    stream.next_layer().close();
    co_return tls_error("TLS handshake failed: timed out");
  }
  const auto [ec] = std::get<0>(outcome);
  if (ec) {
    std::string text = "TLS handshake failed: " + ec.message();
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += " (";
      text += X509_verify_cert_error_string(verify);
      text += ")";
    }
    stream.next_layer().close();
    co_return tls_error(std::move(text));
  }
  co_return AnyStream(std::move(stream));
}

}  // namespace zorvik::tls

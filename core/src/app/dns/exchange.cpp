/*
 * Sends one DNS query to one name server and returns the parsed answer, over UDP, TCP, TLS or
 * HTTP/2. TCP and TLS differ only in how the stream is opened and then share exchange_framed,
 * while TLS and HTTPS share open_tls. Each transport encodes the query first and hands back a
 * response only once answers_query has accepted it. Sockets and connections are opened per call,
 * so no state passes from one exchange to the next.
 */
#include "app/dns/exchange.hpp"

#include "common/io/any_stream.hpp"
#include "relay/h2/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>

namespace zorvik::dns::detail {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so that failures can be turned into a Result.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Stray datagrams a UDP exchange skips before it gives up on the socket.
constexpr int max_stray_datagrams = 64;

// Needs a stream that is already connected and, for TLS, past its handshake. Over a byte stream
// messages have no borders, so each one travels behind a two-byte length.
template <class Stream>
asio::awaitable<Result<Message>> exchange_framed(Stream& stream, const Message& query) {
  auto wire = encode(query);
  if (!wire) co_return wire.error();
  std::vector<std::uint8_t> out;
  out.reserve(wire->size() + 2);
  // The length goes high byte first: a 300-byte message gets the prefix 0x01 0x2c. Two bytes
  // suffice because encode never returns more than max_message_size bytes.
  out.push_back(static_cast<std::uint8_t>(wire->size() >> 8));
  out.push_back(static_cast<std::uint8_t>(wire->size() & 0xff));
  out.insert(out.end(), wire->begin(), wire->end());
  // Prefix and message share one buffer, so a single write carries both.
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
  (void)wn;
  if (wec) co_return Error::from_code(wec);

  std::array<std::uint8_t, 2> len_bytes{};
  auto [lec, ln] = co_await asio::async_read(stream, asio::buffer(len_bytes), use_tuple);
  (void)ln;
  if (lec) co_return Error::from_code(lec);
  // The bytes 0x01 0x2c give 256 + 44 = 300. Two bytes also cap the allocation below at 65535, and
  // a length of 0 leads to an empty buffer that parse refuses as shorter than a header.
  const std::size_t len = (std::size_t{len_bytes[0]} << 8) | len_bytes[1];
  std::vector<std::uint8_t> in(len);
  auto [rec, rn] = co_await asio::async_read(stream, asio::buffer(in), use_tuple);
  (void)rn;
  if (rec) co_return Error::from_code(rec);
  auto response = parse(in);
  if (!response) co_return response.error();
  // Only one message is read here, so a mismatch ends the exchange, whereas exchange_udp goes on
  // listening.
  if (!answers_query(query, *response)) {
    co_return Error(ErrorKind::invalid_data, "response does not match the query");
  }
  co_return std::move(*response);
}

}  // namespace

bool answers_query(const Message& query, const Message& response) {
  if (!response.header.qr || response.header.id != query.header.id) return false;
  // A query without questions is matched only by a response without questions. The two emptiness
  // checks also keep front() off an empty vector. Questions after the first are not compared.
  if (query.questions.empty()) return response.questions.empty();
  if (response.questions.empty()) return false;
  const Question& q = query.questions.front();
  const Question& r = response.questions.front();
  return q.name == r.name && q.type == r.type && q.rclass == r.rclass;
}

asio::awaitable<Result<Message>> exchange_udp(const ZorviDnsRuntimeProvider& provider,
                                              const NameServer& server, const Message& query) {
  auto wire = encode(query);
  if (!wire) co_return wire.error();
  // The local address must be of the server's family. Port 0 lets the system pick a free port.
  const SocketAddr local = server.addr.is_ipv4() ? SocketAddr(ip::address(ip::address_v4::any()), 0)
                                                 : SocketAddr(ip::address(ip::address_v6::any()), 0);
  auto socket = co_await provider.bind_udp(local, server.addr);
  if (!socket) co_return socket.error();
  const auto target = server.addr.udp_endpoint();
  auto sent = co_await socket->send_to(*wire, target);
  if (!sent) co_return sent.error();

  // Room for the largest message, so that a long datagram is not cut off on receipt.
  std::vector<std::uint8_t> buffer(max_message_size);
  // Every datagram received uses up one round, whether it is dropped for its source, its format or
  // its content. The bound keeps a flood of them from holding the loop.
  for (int i = 0; i < max_stray_datagrams; ++i) {
    auto got = co_await socket->recv_from(buffer);
    if (!got) co_return got.error();
    // Anyone may send to our port; only the server's answer to this query counts.
    if (got->second != target) continue;
    auto response = parse(std::span<const std::uint8_t>(buffer.data(), got->first));
    // A datagram that does not parse or match is skipped rather than reported, because the real
    // answer may still be on its way. A matching response with the TC flag set is returned as it
    // is, and the caller has to look at the flag.
    if (!response || !answers_query(query, *response)) continue;
    co_return std::move(*response);
  }
  co_return Error(ErrorKind::invalid_data, "too many stray datagrams");
}

asio::awaitable<Result<Message>> exchange_tcp(const ZorviDnsRuntimeProvider& provider,
                                              const NameServer& server, const Message& query,
                                              std::chrono::steady_clock::duration limit) {
  // The limit is handed to the connect step only; the framed exchange after it gets none.
  auto stream = co_await provider.connect_tcp(server.addr, std::nullopt, limit);
  if (!stream) co_return stream.error();
  co_return co_await exchange_framed(stream->socket(), query);
}

namespace {

// A TLS session over a fresh connection, its certificate checked against the
// server's TLS name (a host name, or an IP address written as one).
asio::awaitable<Result<std::unique_ptr<asio::ssl::stream<ip::tcp::socket>>>> open_tls(
    const ZorviDnsRuntimeProvider& provider, asio::ssl::context& tls, const NameServer& server,
    std::chrono::steady_clock::duration limit, bool want_h2) {
  using Tls = asio::ssl::stream<ip::tcp::socket>;
  // c_str() below ends at the first NUL, so a name with one inside would be sent to the server in
  // a shorter form than the one the certificate is checked against. Refusing it here also saves
  // the connection.
  if (server.tls_name.empty() || server.tls_name.find('\0') != std::string::npos) {
    co_return Error(ErrorKind::invalid_input, "invalid TLS name");
  }
  auto tcp = co_await provider.connect_tcp(server.addr, std::nullopt, limit);
  if (!tcp) co_return tcp.error();
  auto stream = std::make_unique<Tls>(std::move(*tcp).into_socket(), tls);
  boost::system::error_code ec;
  ip::make_address(server.tls_name, ec);
  const bool name_is_ip = !ec;
  // SNI carries host names only, never an address.
  if (!name_is_ip && SSL_set_tlsext_host_name(stream->native_handle(), server.tls_name.c_str()) != 1) {
    co_return Error(ErrorKind::invalid_input, "invalid TLS name");
  }
  if (want_h2) {
    // The ALPN list holds each protocol as a length byte followed by its name. What the server
    // selected is checked by exchange_https after the handshake.
    static constexpr unsigned char alpn[] = {2, 'h', '2'};
    SSL_set_alpn_protos(stream->native_handle(), alpn, sizeof alpn);
  }
  // Mode and callback must be in place before the handshake, since that is when the certificate is
  // verified.
  stream->set_verify_mode(asio::ssl::verify_peer);
  stream->set_verify_callback(asio::ssl::host_name_verification(server.tls_name));
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hec) co_return Error(ErrorKind::other, "TLS handshake failed: " + hec.message());
  co_return std::move(stream);
}

}  // namespace

asio::awaitable<Result<Message>> exchange_tls(const ZorviDnsRuntimeProvider& provider,
                                              asio::ssl::context& tls, const NameServer& server,
                                              const Message& query,
                                              std::chrono::steady_clock::duration limit) {
  auto stream = co_await open_tls(provider, tls, server, limit, false);
  if (!stream) co_return stream.error();
  co_return co_await exchange_framed(**stream, query);
}

asio::awaitable<Result<Message>> exchange_https(const ZorviDnsRuntimeProvider& provider,
                                                asio::ssl::context& tls, const NameServer& server,
                                                const Message& query,
                                                std::chrono::steady_clock::duration limit) {
  auto stream = co_await open_tls(provider, tls, server, limit, true);
  if (!stream) co_return stream.error();
  const SSL* ssl = (*stream)->native_handle();
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  // The name comes back as a pointer and a length without a closing NUL, and the length is 0 when
  // nothing was agreed. The length is therefore tested before any byte is read.
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  if (proto_len != 2 || proto[0] != 'h' || proto[1] != '2') {
    co_return Error(ErrorKind::other, "DNS over HTTPS server did not agree to HTTP/2");
  }
  // This moves the TLS stream out of the pointer, so ssl and proto must not be used from here on.
  auto connection = co_await h2::Connection::handshake(AnyStream(std::move(**stream)));
  if (!connection) co_return connection.error();

  // The id travels as 0 so that HTTP caches see equal queries as equal.
  Message zero_id = query;
  zero_id.header.id = 0;
  auto wire = encode(zero_id);
  if (!wire) co_return wire.error();
  h2::Request request;
  request.method = "POST";
  request.scheme = "https";
  request.authority = server.tls_name;
  request.path = "/dns-query";
  request.headers = {{"content-type", "application/dns-message"},
                     {"accept", "application/dns-message"},
                     {"content-length", std::to_string(wire->size())}};
  auto reply = co_await h2::fetch(
      *connection, std::move(request),
      std::string_view(reinterpret_cast<const char*>(wire->data()), wire->size()), true,
      max_message_size);
  // Closing before the reply is examined covers the error returns below as well.
  connection->close();
  if (!reply) co_return reply.error();
  if (reply->head.status != 200) {
    co_return Error(ErrorKind::other,
                    "DNS over HTTPS server answered status " + std::to_string(reply->head.status));
  }
  // The HTTP body is the bare message, without the length prefix used over TCP and TLS.
  auto response = parse(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(reply->body.data()), reply->body.size()));
  if (!response) co_return response.error();
  // The server echoes the id it was sent, which is 0, so the comparison must use zero_id and not
  // the caller's query.
  if (!answers_query(zero_id, *response)) {
    co_return Error(ErrorKind::invalid_data, "response does not match the query");
  }
  // Puts the caller's id back, so that the response matches the query it was asked with.
  response->header.id = query.header.id;
  co_return std::move(*response);
}

}  // namespace zorvik::dns::detail

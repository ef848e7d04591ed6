/*
 * Sends one HTTP PUT over a fresh connection and turns the outcome into a reply or an error text.
 * https_put starts limited on a strand, and limited races run_exchange against a timer, both
 * sharing one Exchange that holds the resolver and socket. run_exchange parses the URL, connects
 * and, for https, does the TLS handshake; exchange_on then writes the request and reads the reply
 * on the resulting stream. Network failures arrive as error codes through redirect_error, so they
 * become texts rather than exceptions.
 */
#include "ffi/common/report_https.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <memory>
#include <optional>

namespace zorvik {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using tcp = asio::ip::tcp;

namespace {

struct Exchange {
  explicit Exchange(asio::any_io_executor ex)
      : resolver(ex), tls(asio::ssl::context::tls_client), socket(ex) {}

  tcp::resolver resolver;
  asio::ssl::context tls;
  tcp::socket socket;
  // Layers TLS over `socket` by reference, so it is declared after `socket` and destroyed before
  // it. Stays empty for plain http.
  std::optional<asio::ssl::stream<tcp::socket&>> secure;
  bool timed_out = false;

  // Sets the flag before cancelling anything, so limited reports a timeout even if run_exchange
  // ends first with an error caused by the closed socket.
  void abort() {
    timed_out = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

std::string network_error(const boost::system::error_code& ec) { return "network,e:" + ec.message(); }

template <class Stream>
awaitable<Result<HttpReply, std::string>> exchange_on(Stream& stream,
                                                      http::request<http::string_body>& req) {
  boost::system::error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return network_error(ec);
  // Shared by both reads: the header read may already have pulled in the start of the body, which
  // the body read must find here.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Caps the body at 1,048,576 bytes; a longer one makes a read fail.
  parser.body_limit(1 << 20);
  co_await http::async_read_header(stream, buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return network_error(ec);
  HttpReply reply;
  reply.status = parser.get().result_int();
  // Any other status is still a value, not an error: a 404 returns status 404 with an empty body,
  // the server's own body unread.
  if (reply.status < 200 || reply.status > 299) co_return reply;
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::string("get date");
  reply.body = std::move(parser.get().body());
  co_return reply;
}

awaitable<Result<HttpReply, std::string>> run_exchange(std::shared_ptr<Exchange> x,
                                                       std::string url, std::string body) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return "network,e:invalid URL: " + parsed.error().message();
  const auto scheme = parsed->scheme();
  const bool secure = scheme == "https";
  if (!secure && scheme != "http") co_return std::string("network,e:unsupported URL scheme");
  std::string host(parsed->encoded_host_address());
  const std::string host_header(parsed->encoded_host_and_port());
  std::string port = parsed->has_port() ? std::string(parsed->port()) : (secure ? "443" : "80");
  // The resolver takes a bare address, so "[::1]" becomes "::1" here, while host_header keeps the
  // brackets the Host field needs.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string target(parsed->encoded_resource());
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  boost::system::error_code ec;
  auto endpoints =
      co_await x->resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return network_error(ec);
  co_await asio::async_connect(x->socket, endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return network_error(ec);

  http::request<http::string_body> req{http::verb::put, target, 11};
  req.set(http::field::host, host_header);
  req.body() = std::move(body);
  req.prepare_payload();

  if (!secure) co_return co_await exchange_on(x->socket, req);

  x->tls.set_default_verify_paths(ec);
  // Set on the context before the stream exists, because an OpenSSL connection takes its verify
  // mode from the context when it is created.
  x->tls.set_verify_mode(asio::ssl::verify_peer);
  x->secure.emplace(x->socket, x->tls);
  // verify_peer alone checks the certificate chain; this also ties the certificate to the host
  // asked for.
  x->secure->set_verify_callback(asio::ssl::host_name_verification(host));
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  if (not_ip) SSL_set_tlsext_host_name(x->secure->native_handle(), host.c_str());
  co_await x->secure->async_handshake(asio::ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return network_error(ec);
  co_return co_await exchange_on(*x->secure, req);
}

awaitable<Result<HttpReply, std::string>> limited(std::string url, std::string body,
                                                  std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto x = std::make_shared<Exchange>(ex);
  asio::steady_timer timer(ex, limit);
  auto watchdog = [](asio::steady_timer& t, std::shared_ptr<Exchange> x) -> awaitable<void> {
    // Set when run_exchange finished first and `||` cancelled the wait; the connection is then
    // left alone.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // The name lookup does not stop for a cancelled coroutine; cancel it and
    // the connection directly.
    if (!ec) x->abort();
  };
  auto outcome = co_await (run_exchange(x, std::move(url), std::move(body)) || watchdog(timer, x));
  if (outcome.index() == 1 || x->timed_out) co_return std::string("network,e:operation timed out");
  co_return std::move(std::get<0>(outcome));
}

}  // namespace

awaitable<Result<HttpReply, std::string>> https_put(std::string url, std::string body,
                                                    std::chrono::steady_clock::duration limit) {
  // Both halves of the race touch the same socket: keep them on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, limited(std::move(url), std::move(body), limit),
                                    asio::use_awaitable);
}

}  // namespace zorvik

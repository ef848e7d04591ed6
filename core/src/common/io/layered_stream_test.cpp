// Layers stacked over AnyStream: TLS (asio::ssl::stream<AnyStream>) against an OpenSSL server
// in this process, and Beast's HTTP reader.
#include "common/io/any_stream.hpp"
#include "common/io/pipe_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto kRunLimit = 20s;

// Runs `ioc` on the calling thread until it has no work left or kRunLimit passes, then rethrows
// here whatever escaped `body`. Call it once per context: running out of work leaves an io_context
// stopped, and nothing here restarts it.
template <class F>
void run_coro(asio::io_context& ioc, F&& body) {
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(ioc, std::forward<F>(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  ioc.run_for(kRunLimit);
  ASSERT_TRUE(done) << "coroutine did not finish in time";
  if (failure) std::rethrow_exception(failure);
}

// Repeatable test bytes. 131 and 251 share no factor, so each run of 251 bytes holds 0 to 250
// once, and data shifted by a power-of-two buffer size does not match. With seed 3 the sequence
// begins 21, 152, 32 (283 - 251).
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) % 251);
  return s;
}

// A self-signed P-256 certificate for "localhost", made fresh for the test.
struct TestIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// Subject and issuer are the same name and the certificate is signed with its own key, so a client
// that loads it as an authority can verify the server without a separate CA.
TestIdentity make_identity() {
  auto fail = [](const char* what) { throw std::runtime_error(what); };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
  if (!san) fail("san");
  // X509_add_ext stores a copy, so the extension made above is still owned here and must be freed.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The call returns 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("sign");

  // Collects what `write` emits in a memory BIO. BIO_get_mem_data yields a pointer into the BIO's
  // own storage, so the string copies the bytes before `bio` is freed.
  auto to_pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  TestIdentity id;
  id.cert_pem = to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  id.key_pem = to_pem([&](BIO* b) {
    PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return id;
}

// Gives each test a fresh identity: the server context presents it, and the client context trusts
// that certificate and requires the name "localhost". The fixture owns the contexts and `ioc`, so
// they outlast a test body's streams.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestIdentity id = make_identity();
    server_ctx.use_certificate_chain(asio::buffer(id.cert_pem));
    server_ctx.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    client_ctx.add_certificate_authority(asio::buffer(id.cert_pem));
    client_ctx.set_verify_mode(ssl::verify_peer);
    client_ctx.set_verify_callback(ssl::host_name_verification("localhost"));
  }

  // Fills the server name sent in the ClientHello. The check of the certificate's name is
  // separate, done by the verify callback in client_ctx.
  template <class Stream>
  static void set_sni(ssl::stream<Stream>& s) {
    SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  }

  asio::io_context ioc;
  ssl::context server_ctx{ssl::context::tls_server};
  ssl::context client_ctx{ssl::context::tls_client};
};

TEST_F(Tls, HandshakeDataAndCloseNotifyHalfCloseOverTcp) {
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket raw(ioc);
  raw.connect(acceptor.local_endpoint());
  const int fd = raw.native_handle();
  ssl::stream<tcp::socket> server(acceptor.accept(), server_ctx);
  ssl::stream<AnyStream> client_tls(AnyStream(std::move(raw)), client_ctx);
  set_sni(client_tls);

  run_coro(ioc, [&]() -> asio::awaitable<void> {
    // Both handshakes must run at once, as each waits for messages from the other; && resumes when
    // both succeed and throws if either fails.
    co_await (client_tls.async_handshake(ssl::stream_base::client, asio::use_awaitable) &&
              server.async_handshake(ssl::stream_base::server, asio::use_awaitable));

    // The TLS stream itself wrapped again: the layer above sees one AnyStream.
    AnyStream client(std::move(client_tls));
    EXPECT_EQ(client.native_handle(), fd);

    const std::string hello = pattern(40'000, 3);
    std::string got(hello.size(), '\0');
    co_await (asio::async_write(client, asio::buffer(hello), asio::use_awaitable) &&
              asio::async_read(server, asio::buffer(got), asio::use_awaitable));
    EXPECT_EQ(got, hello);

    // Half-close: close_notify (end of stream for the TLS reader), then the TCP half-close
    // below it; the client keeps reading what the server sends afterwards.
    co_await client.async_shutdown(asio::use_awaitable);
    char buf[64];
    auto [ec, n] = co_await server.async_read_some(asio::buffer(buf),
                                                   asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_EQ(n, 0u);
    // Reading beneath the server's TLS layer shows that the TCP stream ended too, not just the TLS
    // one.
    auto [tcp_ec, tcp_n] = co_await server.next_layer().async_read_some(
        asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(tcp_ec, asio::error::eof);
    (void)tcp_n;

    const std::string late = "sent after the client's close_notify";
    co_await asio::async_write(server, asio::buffer(late), asio::use_awaitable);
    std::string back(late.size(), '\0');
    co_await asio::async_read(client, asio::buffer(back), asio::use_awaitable);
    EXPECT_EQ(back, late);

    // close() reaches the socket under the TLS layer and aborts a pending read.
    asio::steady_timer later(ioc, 10ms);
    // The timer handler runs on this same thread, so it cannot fire before the coroutine has
    // suspended in the read below.
    later.async_wait([&](error_code) { client.close(); });
    auto [rec, rn] = co_await client.async_read_some(asio::buffer(buf),
                                                     asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(rec, asio::error::operation_aborted);
    (void)rn;
  });
}

TEST_F(Tls, BothEndsOverAFragmentingPipeWithBackPressure) {
  // 7-byte transfers and a small buffer: every TLS record crosses many short reads, and both
  // sides' writes wait for the reader.
  auto [left, right] =
      make_pipe_pair(ioc.get_executor(), PipeOptions{.capacity = 1024, .max_transfer = 7});
  ssl::stream<AnyStream> client(std::move(left), client_ctx);
  ssl::stream<AnyStream> server(std::move(right), server_ctx);
  set_sni(client);

  const std::string up = pattern(100'000, 1);
  const std::string down = pattern(70'000, 2);
  std::string got_up(up.size(), '\0');
  std::string got_down(down.size(), '\0');
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    co_await (client.async_handshake(ssl::stream_base::client, asio::use_awaitable) &&
              server.async_handshake(ssl::stream_base::server, asio::use_awaitable));
    // All four must run together: the pipe holds 1024 bytes per direction, so neither write can
    // finish unless the other end reads. At 7 bytes a transfer the upload alone takes more than
    // 14,285 of them.
    co_await (asio::async_write(client, asio::buffer(up), asio::use_awaitable) &&
              asio::async_read(server, asio::buffer(got_up), asio::use_awaitable) &&
              asio::async_write(server, asio::buffer(down), asio::use_awaitable) &&
              asio::async_read(client, asio::buffer(got_down), asio::use_awaitable));
  });
  EXPECT_EQ(got_up, up);
  EXPECT_EQ(got_down, down);
}

TEST_F(Tls, HandshakeFailsCleanlyOnAWrongHostName) {
  auto [left, right] = make_pipe_pair(ioc.get_executor());
  // Replaces the callback from SetUp. The certificate is still trusted, so the name mismatch is
  // what fails the handshake.
  client_ctx.set_verify_callback(ssl::host_name_verification("other.example"));
  ssl::stream<AnyStream> client(std::move(left), client_ctx);
  ssl::stream<AnyStream> server(std::move(right), server_ctx);
  error_code client_ec;
  error_code server_ec;
  // Runs beside the client's coroutine. run_coro() keeps going until `ioc` has no work, so
  // server_ec is set before the checks even though `done` tracks the client alone.
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::tie(server_ec) = co_await server.async_handshake(
            ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    std::tie(client_ec) = co_await client.async_handshake(ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
    // Ends the pipe, so a server still waiting for handshake bytes gets an error and does not wait
    // until the limit.
    client.next_layer().close();
  });
  EXPECT_TRUE(client_ec);
  EXPECT_TRUE(server_ec);
}

TEST(BeastOverAnyStream, ReadsAnHttpResponseArrivingInPieces) {
  asio::io_context ioc;
  auto [peer, ours] = make_pipe_pair(ioc.get_executor(), PipeOptions{.max_transfer = 5});
  const std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world";
  run_coro(ioc, [&]() -> asio::awaitable<void> {
    // Finishes before any read starts, so the pipe's default capacity must hold the whole 76-byte
    // message. In pieces of 5 bytes it takes 16 writes and at least 16 reads.
    co_await asio::async_write(peer, asio::buffer(wire), asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    // Content-Length ends the body after 11 bytes, so the read completes although `peer` never
    // shuts down.
    co_await http::async_read(ours, buffer, response, asio::use_awaitable);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response[http::field::content_type], "text/plain");
    EXPECT_EQ(response.body(), "hello world");
  });
}

}  // namespace
}  // namespace zorvik

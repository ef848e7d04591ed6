// Helpers for the HTTP/2 client's tests and benchmark: a multi-threaded io_context, a bounded
// way to run one coroutine to its end, a self-signed test certificate, and TCP / TLS ("h2" by
// ALPN) connections to a loopback peer wrapped as AnyStream.
#pragma once

#include "common/error.hpp"
#include "common/io/any_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::h2::testing {

namespace asio = boost::asio;

// An io_context run by its own thread, as each of the engine's worker loops
// is (connections from several loops at once: see
// StreamsFromEveryWorkerLoopShareOneConnection).
class IoThreads {
 public:
  explicit IoThreads(int threads = 1) : guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~IoThreads() { stop(); }
  void stop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Runs `op` on the context and waits for it at most `limit`; nothing when it did not finish.
  // A step that overran stops the threads at once: the unfinished coroutine may refer to the
  // caller's locals, which are about to go, so it must never run again.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      stop();
      return std::nullopt;
    }
    return fut.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Writes a self-signed certificate for "localhost" and its key into `dir`; false on failure.
inline bool make_test_certificate(const std::string& dir) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                          "-nodes -days 2 -subj /CN=localhost -addext "
                          "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          dir + "/key.pem' -out '" + dir + "/cert.pem' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline asio::awaitable<Result<asio::ip::tcp::socket>> tcp_connect(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket s(ex);
  auto [ec] = co_await s.async_connect(
      asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
      asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  s.set_option(asio::ip::tcp::no_delay(true));
  co_return std::move(s);
}

// Plain HTTP/2 with prior knowledge.
inline asio::awaitable<Result<AnyStream>> connect_h2c(std::uint16_t port) {
  auto s = co_await tcp_connect(port);
  if (!s) co_return s.error();
  co_return AnyStream(std::move(*s));
}

// TLS offering only "h2", checking the peer against `ca_file`; fails unless "h2" was chosen.
inline asio::awaitable<Result<AnyStream>> connect_tls(std::uint16_t port,
                                                      const std::string& ca_file) {
  auto s = co_await tcp_connect(port);
  if (!s) co_return s.error();
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  ctx.load_verify_file(ca_file);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn);
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(*s), ctx);
  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
  SSL_set1_host(tls.native_handle(), "localhost");
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::from_code(ec);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(tls.native_handle(), &proto, &len);
  if (len != 2 || proto[0] != 'h' || proto[1] != '2') {
    co_return Error(ErrorKind::unsupported, "peer did not choose h2");
  }
  co_return AnyStream(std::move(tls));
}

// A body that shows misplaced, lost or repeated bytes: position-dependent and not periodic
// at any power of two.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 23);
  }
  return out;
}

}  // namespace zorvik::h2::testing

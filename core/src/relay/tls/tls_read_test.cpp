// Reads through the TLS layer from servers that send small records: a read takes every record
// already received, not one record per read, and still ends exactly where the connection ends
// (close_notify, a damaged record, a cut connection), and key updates go on working.
#include "relay/tls/tls_layer.hpp"

#include "relay/tls/tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zorvik::tls {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using testing::ScopedTrust;
using testing::TestPki;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

constexpr std::size_t kReadBuffer = 64 * 1024;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

struct Received {
  std::string data;
  std::size_t reads = 0;  // completions that brought data
  boost::system::error_code end;
};

// Reads until the stream fails or ends, or `limit` bytes arrived.
asio::awaitable<void> read_until_end(AnyStream& s, Received& out,
                                     std::size_t limit = std::size_t(-1)) {
  std::vector<char> buf(kReadBuffer);
  while (out.data.size() < limit) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n != 0) {
      ++out.reads;
      out.data.append(buf.data(), n);
    }
    if (ec) {
      out.end = ec;
      co_return;
    }
  }
}

class SmallRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pki.ok) << "could not make test certificates"; }

  // openssl s_server serving the files of `dir` (-WWW: one file per connection, then
  // close_notify) in records of at most `frag` bytes.
  std::unique_ptr<PeerProcess> www_server(std::uint16_t port, std::size_t frag, bool tls12) {
    std::string cmd = "cd '" + dir.path().string() +
                      "' && exec timeout 60 openssl s_server -quiet -WWW -max_send_frag " +
                      std::to_string(frag) + " -accept 127.0.0.1:" + std::to_string(port) +
                      " -cert '" + pki.server_cert + "' -key '" + pki.server_key + "'";
    if (tls12) cmd += " -tls1_2";
    auto p = std::make_unique<PeerProcess>(std::vector<std::string>{"sh", "-c", cmd},
                                           dir.file("s_server.log"));
    EXPECT_TRUE(zorvik::testing::wait_tcp_port(port));
    return p;
  }

  // Fetches /name from an -WWW server reached at port.
  Received fetch(std::uint16_t port, const std::string& name) {
    Received got;
    auto ok = zorvik::testing::run_step(
        io,
        [&]() -> asio::awaitable<bool> {
          // A named layer: GCC 12 mishandles a temporary's lifetime across co_await.
          const TlsLayer layer{"server.test", {}, false};
          auto tls = co_await layer.wrap_stream(testing::connect_loopback(io, port));
          if (!tls) {
            ADD_FAILURE() << tls.error();
            co_return false;
          }
          const std::string request = "GET /" + name + " HTTP/1.0\r\n\r\n";
          auto [wec, wn] = co_await asio::async_write(*tls, asio::buffer(request),
                                                      asio::as_tuple(asio::use_awaitable));
          EXPECT_FALSE(wec) << wec.message();
          co_await read_until_end(*tls, got);
          co_return true;
        }(),
        std::chrono::seconds(60));
    EXPECT_TRUE(ok && *ok) << "fetch did not finish";
    return got;
  }

  TempDir dir;
  TestPki pki{dir};
  asio::io_context io;
};

// Strips s_server's response head; empty when there is none.
std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

TEST_F(SmallRecords, WholeDownloadThenEndOfStream) {
  struct Case {
    std::size_t frag;
    bool tls12;
  };
  const Case cases[] = {{512, false}, {512, true}, {16384, false}};
  const std::string file = random_bytes(8 << 20, 7);
  dir.write("data.bin", file);
  ScopedTrust trust(pki.ca_pem);
  for (const auto& c : cases) {
    SCOPED_TRACE("records of " + std::to_string(c.frag) + (c.tls12 ? " TLS 1.2" : " TLS 1.3"));
    const std::uint16_t port = zorvik::testing::free_loopback_port();
    auto server = www_server(port, c.frag, c.tls12);
    const Received got = fetch(port, "data.bin");
    // Every byte, in order, then the server's close_notify as end of stream.
    const std::string body = body_of(got.data);
    ASSERT_EQ(body.size(), file.size());
    EXPECT_TRUE(body == file) << "download differs";
    EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
  }
}

// A relay between the client and the server that damages the server's bytes: it flips one bit
// at `flip_at`, or stops (closing both sides without close_notify) after `cut_at` bytes.
struct DamagingRelay {
  std::size_t flip_at = std::size_t(-1);
  std::size_t cut_at = std::size_t(-1);

  using Socket = std::shared_ptr<ip::tcp::socket>;

  static asio::awaitable<void> pump(Socket from_ptr, Socket to_ptr, std::size_t flip_at,
                                    std::size_t cut_at) {
    ip::tcp::socket& from = *from_ptr;
    ip::tcp::socket& to = *to_ptr;
    std::vector<char> buf(16 * 1024);
    std::size_t passed = 0;
    for (;;) {
      auto [rec, n] =
          co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      if (passed + n > cut_at) n = cut_at - passed;
      if (flip_at >= passed && flip_at < passed + n) buf[flip_at - passed] ^= 0x10;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      passed += n;
      if (wec || passed >= cut_at) break;
    }
    boost::system::error_code ignored;
    from.close(ignored);
    to.close(ignored);
  }

  asio::awaitable<void> serve(ip::tcp::acceptor& acceptor, std::uint16_t server_port) {
    auto [aec, accepted] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    auto client = std::make_shared<ip::tcp::socket>(std::move(accepted));
    auto server = std::make_shared<ip::tcp::socket>(acceptor.get_executor());
    auto [cec] = co_await server->async_connect({ip::make_address("127.0.0.1"), server_port},
                                                asio::as_tuple(asio::use_awaitable));
    if (cec) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, pump(client, server, std::size_t(-1), std::size_t(-1)), asio::detached);
    co_await pump(server, client, flip_at, cut_at);
  }
};

TEST_F(SmallRecords, DamagedOrCutConnectionFailsAfterTheGoodBytes) {
  const std::string file = random_bytes(2 << 20, 9);
  dir.write("data.bin", file);
  ScopedTrust trust(pki.ca_pem);
  const std::uint16_t server_port = zorvik::testing::free_loopback_port();
  auto server = www_server(server_port, 512, false);
  struct Case {
    const char* name;
    DamagingRelay relay;
  };
  // Far past the handshake, inside the body.
  const Case cases[] = {{"flipped bit", {.flip_at = 1'000'003}},
                        {"cut mid-record", {.cut_at = 1'000'003}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ip::tcp::acceptor acceptor(io, {ip::make_address("127.0.0.1"), 0});
    DamagingRelay relay = c.relay;
    asio::co_spawn(io, relay.serve(acceptor, server_port), asio::detached);
    const Received got = fetch(acceptor.local_endpoint().port(), "data.bin");
    ASSERT_TRUE(got.end);
    EXPECT_NE(got.end, asio::error::eof) << "damage reported as a clean end";
    if (c.relay.cut_at != std::size_t(-1)) {
      EXPECT_EQ(got.end, asio::ssl::error::stream_truncated) << got.end.message();
    } else {
      EXPECT_EQ(got.end.category(), asio::error::get_ssl_category()) << got.end.message();
    }
    // What did arrive is the file's beginning, and it stops short of the damage.
    const std::string body = body_of(got.data);
    EXPECT_LT(body.size(), std::size_t{1'000'003});
    EXPECT_GT(body.size(), std::size_t{900'000});
    EXPECT_TRUE(file.compare(0, body.size(), body) == 0) << "received bytes differ";
  }
}

// Bytes waiting in the socket at the bottom of `s`, not yet read by anyone.
int queued_bytes(AnyStream& s) {
  int n = 0;
  return ::ioctl(s.native_handle(), FIONREAD, &n) == 0 ? n : -1;
}

// Waits (bounded) until at least `n` bytes wait in the socket at the bottom of `s`.
bool wait_queued(AnyStream& s, int n) {
  for (int i = 0; i < 1000 && queued_bytes(s) < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return queued_bytes(s) >= n;
}

// How many records one read takes depends on how many have arrived when it runs, so the
// response is left to arrive whole before the first read: one read per record would be 64
// reads; the engine holds ~17 KB at a time, so a read takes dozens of records.
TEST_F(SmallRecords, OneReadTakesEveryRecordAlreadyReceived) {
  // Small enough to wait in the socket's receive buffer whole.
  const std::string file = random_bytes(32 << 10, 11);
  dir.write("data.bin", file);
  ScopedTrust trust(pki.ca_pem);
  for (const bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2" : "TLS 1.3");
    const std::uint16_t port = zorvik::testing::free_loopback_port();
    auto server = www_server(port, 512, tls12);
    // A receive buffer that holds the whole response however the server's writes fall.
    ip::tcp::socket socket(io);
    socket.open(ip::tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    socket.connect({ip::make_address("127.0.0.1"), port});
    const TlsLayer layer{"server.test", {}, false};
    auto tls = zorvik::testing::run_step(io, layer.wrap_stream(AnyStream(std::move(socket))));
    ASSERT_TRUE(tls && *tls) << (tls ? tls->error().to_string() : "handshake did not finish");
    AnyStream& stream = **tls;
    const std::string request = "GET /data.bin HTTP/1.0\r\n\r\n";
    auto wrote = zorvik::testing::run_step(io, [&]() -> asio::awaitable<bool> {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request),
                                                asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }());
    ASSERT_TRUE(wrote && *wrote);
    // Every record carries at least 21 bytes besides its data: once the body and that much
    // wait, at most the response head and the close_notify are still to come.
    const std::size_t records = file.size() / 512;
    ASSERT_TRUE(wait_queued(stream, static_cast<int>(file.size() + records * 21)))
        << queued_bytes(stream);
    Received got;
    auto read = zorvik::testing::run_step(io, [&]() -> asio::awaitable<bool> {
      co_await read_until_end(stream, got);
      co_return true;
    }());
    ASSERT_TRUE(read) << "read did not finish";
    EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
    EXPECT_TRUE(body_of(got.data) == file) << "download differs";
    EXPECT_LT(got.reads, records / 8) << got.reads << " reads";
  }
}

// openssl s_server in its interactive mode: what the test writes to its standard input (a
// FIFO) goes to the client, a line "K" alone makes it send a KeyUpdate that asks for one back,
// and what the client sends shows in its output. The KeyUpdate is put between two runs of small
// records that reach the client before it reads any, so one read meets it among the records it
// takes.
TEST_F(SmallRecords, KeyUpdateFromTheServerAmongBufferedRecords) {
  const std::string fifo = dir.file("stdin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened read-write so that neither side waits for the other to open it.
  const int in = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const std::uint16_t port = zorvik::testing::free_loopback_port();
  // Line-buffered output, so that the test sees what the server reports as it happens.
  const std::string cmd = "exec stdbuf -oL timeout 60 openssl s_server -max_send_frag 512 "
                          "-accept 127.0.0.1:" +
                          std::to_string(port) + " -cert '" + pki.server_cert + "' -key '" +
                          pki.server_key + "' < '" + fifo + "'";
  PeerProcess server({"sh", "-c", cmd}, dir.file("s_server.log"));
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(port));
  ScopedTrust trust(pki.ca_pem);
  auto feed = [&](const std::string& text) {
    return ::write(in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // Lines of text, so that s_server takes none of them for a command.
  auto lines = [](int from) {
    std::string out;
    for (int i = from; out.size() < 6000; ++i) out += "line " + std::to_string(i) + " of data\n";
    return out;
  };
  const std::string before = lines(0);
  const std::string after = lines(100000);

  const TlsLayer layer{"server.test", {}, false};
  auto tls = zorvik::testing::run_step(io, layer.wrap_stream(testing::connect_loopback(io, port)));
  ASSERT_TRUE(tls && *tls) << (tls ? tls->error().to_string() : "handshake did not finish");
  AnyStream& stream = **tls;
  // s_server takes a command only when one read of its input holds the line alone: each
  // feed waits until the server has read everything fed before.
  auto input_taken = [&] {
    int left = -1;
    for (int i = 0; i < 1000; ++i) {
      if (::ioctl(in, FIONREAD, &left) != 0 || left == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return left == 0;
  };
  const std::size_t handshake_lines = server.output().size();
  ASSERT_TRUE(feed(before));
  ASSERT_TRUE(input_taken());
  ASSERT_TRUE(feed("K\n"));
  ASSERT_TRUE(input_taken());
  ASSERT_TRUE(server.wait_for("SSL_do_handshake -> 1", handshake_lines)) << server.output();
  const int queued = queued_bytes(stream);
  ASSERT_TRUE(feed(after));
  ASSERT_TRUE(wait_queued(stream, queued + static_cast<int>(after.size())));

  Received got;
  auto read = zorvik::testing::run_step(io, [&]() -> asio::awaitable<bool> {
    co_await read_until_end(stream, got, before.size() + after.size());
    co_return true;
  }());
  ASSERT_TRUE(read) << "read did not finish";
  EXPECT_FALSE(got.end) << got.end.message();
  EXPECT_TRUE(got.data == before + after) << "received " << got.data.size() << " bytes";

  // This side answers the KeyUpdate before its own data; the server still reads it.
  const std::string ping = "ping after the key update\n";
  auto wrote = zorvik::testing::run_step(io, [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(ping),
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }());
  EXPECT_TRUE(wrote && *wrote);
  EXPECT_TRUE(server.wait_for(ping, handshake_lines)) << server.output();
  // And the connection goes on both ways.
  const std::string more = lines(200000);
  ASSERT_TRUE(feed(more));
  Received rest;
  auto read_rest = zorvik::testing::run_step(io, [&]() -> asio::awaitable<bool> {
    co_await read_until_end(stream, rest, more.size());
    co_return true;
  }());
  ASSERT_TRUE(read_rest);
  EXPECT_EQ(rest.data, more);
  stream.close();
  ::close(in);
}

}  // namespace
}  // namespace zorvik::tls

// Relay chain connect and wrap over loopback: the dial's time limit and error
// texts, the socket information recorded for the connection, the layers that
// this build does not hold, and a tcp -> tls chain through stunnel to an echo
// service carrying 64 MiB both ways.
#include "relay/chain/relay_chain.hpp"

#include "relay/tls/tls_test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <filesystem>

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace boost::asio::experimental::awaitable_operators;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

// Answers literal addresses and fails for names with a fixed text, so the tests need no DNS and
// can compare the framed resolver error word for word.
class IpOnlyResolver : public sys::RemoteResolver {
 public:
  asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    if (const auto* s = target.as_socket()) co_return *s;
    co_return Error(ErrorKind::other, "no names here");
  }
};

// An empty outcome of run_step becomes a timed-out Error, so T has to be a type built from an
// Error, such as a Result. A step that hangs then fails an assertion in its own test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto out = zorvik::testing::run_step(io, std::move(op), limit);
  if (!out) return T(Error(ErrorKind::timed_out, "test step did not finish"));
  return std::move(*out);
}

// The directory handle opened for the listing is counted as well. It adds the same to both counts,
// so two calls can be compared with each other although neither is the exact number.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

RelayConfig tcp_chain(std::uint16_t port) {
  return RelayConfig{RelayConfig::Tcp{Address(ip::make_address("127.0.0.1"), port)}};
}

// Handed to connect because its signature asks for a target; wrap_stream leaves it unused, so the
// name does not have to resolve.
const Address kTarget = Address::domain("target.test", 443);

// A listener whose accept queue is already full: the next connect to it
// hangs in the SYN stage on loopback.
TEST(RelayConnect, DialPastTheLimitTimesOutAndLeaksNothing) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // The bind asked for port 0, so the kernel picked a port; it is read back here in network byte
  // order.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t port = ntohs(a.sin_port);
  std::vector<int> fillers;
  // On Linux a backlog of 0 still lets one finished connection wait in the accept queue, so three
  // fillers are more than enough to fill it.
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect returns at once for the fillers whose handshake cannot finish.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the filler handshakes time to settle, so the queue is full before the measured dial
  // begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  asio::io_context io;
  IpOnlyResolver resolver;
  // The dialer keeps its default connect_timeout, which has to be shorter than the 60 s limit of
  // run; otherwise run's own error text would reach the comparison below.
  ContextDialer dialer(resolver, sys::DialOptions{});
  ConnectContext cc;
  // A first dial brings up the reactor's own descriptors before counting.
  (void)run(io, RelayConnect::connect(tcp_chain(zorvik::testing::free_loopback_port()), dialer,
                                      kTarget, cc));
  (void)cc.take_socket_info();
  const std::size_t before = open_descriptors();
  auto r = run(io, RelayConnect::connect(tcp_chain(port), dialer, kTarget, cc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::timed_out,
                             "connect remote [127.0.0.1:" + std::to_string(port) + "] timeout"));
  // An equal count shows that the abandoned dial had closed its socket by the time connect
  // returned.
  EXPECT_EQ(open_descriptors(), before);
  // Nothing was recorded for the connection.
  EXPECT_FALSE(cc.take_socket_info().local_addr);
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(RelayConnect, RefusedDialKeepsItsKind) {
  asio::io_context io;
  IpOnlyResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  ConnectContext cc;
  // Nothing listens on this port, so loopback refuses the connection at once and the time limit
  // plays no part.
  const std::uint16_t port = zorvik::testing::free_loopback_port();
  auto r = run(io, RelayConnect::connect(tcp_chain(port), dialer, kTarget, cc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::connection_refused);
  EXPECT_EQ(r.error().to_string(), "connect remote [127.0.0.1:" + std::to_string(port) +
                                       "] err:" + Error::from_errno(ECONNREFUSED).to_string());

  // A resolver failure is framed the same way, with the leaf's name.
  RelayConfig named{RelayConfig::Tcp{Address::domain("server.test", 8443)}};
  r = run(io, RelayConnect::connect(named, dialer, kTarget, cc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error(ErrorKind::other, "connect remote [server.test:8443] err:no names here"));
}

TEST(RelayConnect, TcpChainIsTheLeafAndRecordsSocketInfo) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  IpOnlyResolver resolver;
  sys::DialOptions options;
  // Set explicitly, so the recorded no-delay state has a known value to be compared with.
  options.tcp.no_delay = true;
  ContextDialer dialer(resolver, options);
  ConnectContext cc;
  auto r = run(io, RelayConnect::connect(tcp_chain(acceptor.local_endpoint().port()), dialer,
                                         kTarget, cc));
  ASSERT_TRUE(r) << r.error();
  ip::tcp::socket peer(io);
  // The kernel completes the handshake from the listen backlog, which is why connect could succeed
  // before this accept was called.
  acceptor.accept(peer);
  auto info = cc.take_socket_info();
  ASSERT_TRUE(info.local_addr);
  // The dialler's local address is the accepted socket's remote endpoint, so both ends must name
  // the same address and port.
  EXPECT_EQ(*info.local_addr, SocketAddr(peer.remote_endpoint()));
  ASSERT_TRUE(info.nodelay);
  EXPECT_TRUE(*info.nodelay);
  // Bytes reach the socket with nothing added.
  const std::string raw = "raw";
  // The lambda is a temporary that its coroutine reads the captures through. It lives until the
  // full expression ends, which is after run has returned, so the captures stay valid.
  auto written = run(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    auto [ec, n] = co_await asio::async_write(*r, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error::from_code(ec);
    co_return n;
  }());
  ASSERT_TRUE(written);
  std::string got(3, '\0');
  asio::read(peer, asio::buffer(got));
  EXPECT_EQ(got, "raw");
}

TEST(RelayConnect, InnerLayerFailureUnderSarnixClosesTheLeaf) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const Address leaf(ip::make_address("127.0.0.1"), acceptor.local_endpoint().port());
  // A Sarnix session over ShadowTLS whose server name is not one: the ShadowTLS layer refuses
  // it before a byte goes out.
  SarnixSpec sarnix;
  ShadowTlsSpec shadow;
  shadow.sni = "a b!";
  shadow.inner = TcpLeaf{TcpTarget{leaf}};
  sarnix.inner = SarnixInner{shadow};
  struct Case {
    RelayConfig chain;
    Error want;
  };
  // A further failing layer can be tested by adding a row with its chain and the exact error
  // expected.
  const Case cases[] = {
      {RelayConfig{sarnix},
       Error(ErrorKind::other, "not support protocal:sni wrong!")},
  };
  IpOnlyResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  for (const auto& c : cases) {
    // A fresh context for each case, so the address found in it below can only come from this
    // dial.
    ConnectContext cc;
    auto r = run(io, RelayConnect::connect(c.chain, dialer, kTarget, cc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
    // The dial happened (its information stays recorded), then the leaf closed.
    EXPECT_TRUE(cc.take_socket_info().local_addr);
    ip::tcp::socket peer(io);
    acceptor.accept(peer);
    std::array<char, 1> b{};
    boost::system::error_code ec;
    // Zero bytes followed by eof shows two things: the layer sent nothing, and the leaf was closed
    // in an orderly way.
    EXPECT_EQ(peer.read_some(asio::buffer(b), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// Echoes every connection on `acceptor` until the peer half-closes.
asio::awaitable<void> echo_server(ip::tcp::acceptor& acceptor) {
  // Runs until an accept fails. The acceptor is held by reference and has to outlive this
  // coroutine.
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // One coroutine per connection, so a slow one does not hold up the next accept. co_spawn keeps
    // the lambda, and with it the captured socket, until the coroutine ends.
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(s)]() mutable -> asio::awaitable<void> {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                       asio::as_tuple(asio::use_awaitable));
            if (rec) break;
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                        asio::as_tuple(asio::use_awaitable));
            if (wec) break;
          }
          boost::system::error_code ignored;
          // Closes the sending side alone, after the last echoed bytes, so the peer reads all of
          // them before it sees the end.
          s.shutdown(ip::tcp::socket::shutdown_send, ignored);
        },
        asio::detached);
  }
}

// Makes a byte that depends on its position, so lost, repeated or shifted data shows up as a
// mismatch. With a 64-bit size_t, positions 0, 1 and 2 give 0, 187 and 119.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

TEST(RelayConnect, TlsChainThroughStunnelMoves64MiBExactly) {
  TempDir dir;
  tls::testing::TestPki pki(dir);
  ASSERT_TRUE(pki.ok);
  asio::io_context io;
  ip::tcp::acceptor echo(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_server(echo), asio::detached);

  const std::uint16_t port = zorvik::testing::free_loopback_port();
  // With foreground = yes stunnel stays the child process that the test started, and the empty pid
  // setting keeps it from writing a pid file.
  const std::string conf = "foreground = yes\npid =\n[echo]\naccept = 127.0.0.1:" +
                           std::to_string(port) + "\nconnect = 127.0.0.1:" +
                           std::to_string(echo.local_endpoint().port()) + "\ncert = " +
                           pki.server_cert + "\nkey = " + pki.server_key + "\n";
  // The timeout command ends stunnel after 120 s, which is longer than the 110 s allowed for the
  // transfer, so the transfer's own limit strikes first.
  PeerProcess stunnel({"timeout", "120", "stunnel4", dir.write("stunnel.conf", conf)},
                      dir.file("stunnel.log"));
  ASSERT_TRUE(zorvik::testing::wait_tcp_port(port))
      << zorvik::testing::read_file_text(dir.file("stunnel.log"));

  tls::testing::ScopedTrust trust(pki.ca_pem);
  RelayConfig chain{TlsSpec{"server.test", {"http/1.1"}, false,
                            TcpLeaf{TcpTarget{Address(ip::make_address("127.0.0.1"), port)}}}};
  IpOnlyResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  ConnectContext cc;
  constexpr std::size_t kTotal = 64u << 20;
  auto moved = run(io, [&]() -> asio::awaitable<Result<std::size_t>> {
    auto relay = co_await RelayConnect::connect(chain, dialer, kTarget, cc);
    if (!relay) co_return relay.error();
    AnyStream& s = *relay;
    auto writer = [&]() -> asio::awaitable<Result<std::size_t>> {
      std::vector<std::uint8_t> chunk(256 * 1024);
      // Whole chunks are sent, so kTotal must be a multiple of the chunk size: 64 MiB is exactly
      // 256 chunks of 256 KiB.
      for (std::size_t sent = 0; sent < kTotal; sent += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern_byte(sent + i);
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error::from_code(ec);
      }
      co_return kTotal;
    };
    auto reader = [&]() -> asio::awaitable<Result<std::size_t>> {
      std::vector<std::uint8_t> buf(64 * 1024);
      std::size_t got = 0;
      // Read the whole echo before closing: the TLS terminator ends the
      // connection at our close_notify and may drop what it still holds.
      while (got < kTotal) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        // The n bytes are checked and counted before ec is looked at, so data delivered together
        // with an error is not lost. An early end gives a short count, which the final comparison
        // catches.
        for (std::size_t i = 0; i < n; ++i) {
          if (buf[i] != pattern_byte(got + i)) co_return Error(ErrorKind::invalid_data, "mismatch");
        }
        got += n;
        if (ec) break;
      }
      co_return got;
    };
    // Both directions must run at the same time. The echo service writes back what it read before
    // it reads more, so sending all 64 MiB first would stall once the buffers between were full.
    // Errors are returned as values, so a failing side does not cancel the other.
    auto [w, r] = co_await (writer() && reader());
    if (!w) co_return w.error();
    auto [sec] = co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
    if (sec) co_return Error::from_code(sec);
    co_return r;
  }(), std::chrono::seconds(110));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, kTotal);
}

}  // namespace
}  // namespace zorvik

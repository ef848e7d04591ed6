// The SOCKS5 client against real servers on 127.0.0.1: microsocks with a user
// name and password, and Dante (CONNECT, UDP ASSOCIATE, and user-name
// authentication with a system user made for the test when running as root).
// Targets are echo servers of this process on 127.0.0.1.
#include "outbound/socks5/socks5.hpp"
#include "outbound/socks5/udp_relay.hpp"

#include "relay/sys/sys_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zorvik::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using zorvik::testing::PeerProcess;
using zorvik::testing::TempDir;

// Byte i is (i * 7 + 3) mod 256, so a pattern starts 3, 10, 17. Since 7 is odd, the values repeat
// only after 256 bytes, and a lost or shifted piece shows up in a comparison unless the shift is a
// multiple of 256.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return b;
}

// Echoes every TCP connection and every UDP datagram it gets, on 127.0.0.1.
struct EchoServers {
  // Port 0 lets the system pick free ports, and both sockets are bound when the constructor
  // returns, so the targets can be asked for at once. The loops start only when `io` runs and
  // reach the sockets through `this`, so the object must stay in place while it runs.
  explicit EchoServers(asio::io_context& io)
      : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        udp_socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, accept_loop(), asio::detached);
    asio::co_spawn(io, udp_loop(), asio::detached);
  }
  asio::awaitable<void> accept_loop() {
    for (int i = 0; i < 16; ++i) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so a long transfer does not hold up the next
      // accept. The socket moves into that coroutine's frame and closes when the echo ends.
      asio::co_spawn(acceptor.get_executor(), echo(std::move(s)), asio::detached);
    }
  }
  static asio::awaitable<void> echo(tcp::socket s) {
    std::vector<std::uint8_t> buf(16384);
    for (int i = 0; i < 100000; ++i) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                asio::as_tuple(asio::use_awaitable));
      // The end of the stream arrives as an error code too, so this is also the normal way out
      // once the peer closes.
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                                  asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }
  asio::awaitable<void> udp_loop() {
    // No UDP payload is longer than 65535 bytes, so nothing is cut off here.
    std::vector<std::uint8_t> buf(65536);
    for (int i = 0; i < 64; ++i) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_socket.async_receive_from(asio::buffer(buf), from,
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // The result is ignored. as_tuple turns a failed send into a value instead of an exception,
      // which would end the loop; the client then notices only that no answer comes.
      co_await udp_socket.async_send_to(asio::buffer(buf.data(), n), from,
                                        asio::as_tuple(asio::use_awaitable));
    }
  }
  // The port is read back from the bound socket, since the system chose it.
  Address tcp_target() const { return Address(acceptor.local_endpoint()); }
  Address udp_target() const { return Address(udp_socket.local_endpoint()); }

  tcp::acceptor acceptor;
  udp::socket udp_socket;
};

// Opens the plain TCP connection that the SOCKS5 exchange then runs over. On failure the socket is
// a local of this frame and closes with it.
asio::awaitable<Result<AnyStream>> dial(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return zorvik::Error::from_code(ec);
  co_return AnyStream(std::move(s));
}

// CONNECT through the server on `port` and echo `payload` through the target.
asio::awaitable<Result<Bytes>> connect_and_echo(std::uint16_t port, Address target,
                                                std::optional<Socks5AuthSpec> auth,
                                                Bytes payload) {
  auto s = co_await dial(port);
  if (!s) co_return s.error();
  auto proxied = co_await Socks5ProxyStream::from_stream(std::move(*s), target, auth);
  // The SOCKS5 error type does not fit Result<Bytes>, so it is converted here. The tests below
  // compare its text, which the conversion keeps.
  if (!proxied) co_return proxied.error().to_io_error();
  // The whole payload goes out before the first byte is read back, so what the echo returns
  // meanwhile waits in the socket buffers along the path. A payload larger than they hold would
  // stall both directions.
  auto [wec, wn] = co_await asio::async_write(*proxied, asio::buffer(payload),
                                              asio::as_tuple(asio::use_awaitable));
  if (wec) co_return zorvik::Error::from_code(wec);
  // async_read finishes only when `back` is full, so the size set here decides how much is
  // awaited. A connection that ends sooner gives an error, not a short result.
  Bytes back(payload.size());
  auto [rec, rn] = co_await asio::async_read(*proxied, asio::buffer(back),
                                             asio::as_tuple(asio::use_awaitable));
  if (rec) co_return zorvik::Error::from_code(rec);
  co_return back;
}

template <class T>
Result<T> run(asio::io_context& io, asio::awaitable<Result<T>> op) {
  return sys::testing::run(io, std::move(op), std::chrono::seconds(20));
}

TEST(Socks5Interop, MicrosocksWithPassword) {
  asio::io_context io;
  EchoServers echo(io);
  const std::uint16_t port = testing::free_loopback_port();
  PeerProcess server({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "zuser",
                      "-P", "zpass"});
  // The process needs time to start listening; dialling before that would be refused and look like
  // a client failure.
  ASSERT_TRUE(testing::wait_tcp_port(port));

  // The echo server reads at most 16384 bytes at a time, so 200000 bytes take at least 13 rounds
  // and the stream has to stay intact over many transfers.
  const Bytes payload = pattern(200000);
  auto back = run(io, connect_and_echo(port, echo.tcp_target(), Socks5AuthSpec{"zuser", "zpass"},
                                       payload));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, payload);

  struct Case {
    const char* name;
    std::optional<Socks5AuthSpec> auth;
    std::string text;
  };
  const Case refusals[] = {
      // microsocks answers a failed login with status 2.
      {"wrong password", Socks5AuthSpec{"zuser", "nope"},
       "socks5 username/password authentication rejected (status 0x2)"},
      {"no credentials", std::nullopt,
       "socks5 server did not accept any offered auth method (chose 0xff)"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    // The exchange fails before any payload is written, so the single byte only fills the
    // parameter.
    auto r = run(io, connect_and_echo(port, echo.tcp_target(), c.auth, {1}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

// A Dante server on a free port with the given method ("none" or "username").
struct Dante {
  // Writes the configuration into the temporary directory, starts the server and waits for its
  // port. Client rules let anyone on loopback in, so `method` alone decides whether a login is
  // needed. The udpreply rule covers datagrams coming back from a target, which the connect and
  // udpassociate rule does not.
  Dante(const std::string& method) : port(testing::free_loopback_port()) {
    const std::string conf =
        "logoutput: " + dir.file("danted.log") + "\n"
        "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
        "external: 127.0.0.1\n"
        "clientmethod: none\n"
        "socksmethod: " + method + "\n"
        "user.privileged: root\n"
        "user.unprivileged: nobody\n"
        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
        "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    process.emplace(std::vector<std::string>{"danted", "-f", dir.write("danted.conf", conf), "-N",
                                             "1", "-p", dir.file("danted.pid")},
                    dir.file("stderr.log"));
    // The outcome is stored because gtest's ASSERT macros return from the function and cannot be
    // used in a constructor. Each test asserts `ready` itself and prints the log.
    ready = testing::wait_tcp_port(port);
  }
  // Joins the server's own log with its stderr, so a failure message holds both, whichever one
  // received the reason.
  std::string log() const {
    return testing::read_file_text(dir.file("danted.log")) +
           testing::read_file_text(dir.file("stderr.log"));
  }
  // Members are destroyed in reverse order, so `process` goes before the directory that holds its
  // configuration and logs. `process` is optional because it can start only after the
  // configuration is written.
  TempDir dir;
  std::uint16_t port;
  std::optional<PeerProcess> process;
  bool ready = false;
};

TEST(Socks5Interop, DanteConnectAndUdpAssociate) {
  asio::io_context io;
  EchoServers echo(io);
  Dante dante("none");
  ASSERT_TRUE(dante.ready) << dante.log();

  const Bytes payload = pattern(100000);
  auto back = run(io, connect_and_echo(dante.port, echo.tcp_target(), std::nullopt, payload));
  ASSERT_TRUE(back.has_value()) << back.error() << dante.log();
  EXPECT_EQ(*back, payload);

  // The lambda is called at once and its coroutine uses the captures by reference. The closure is
  // a temporary that lives until the end of this full expression, and run() returns within it.
  auto datagrams = run(io, [&]() -> asio::awaitable<Result<Bytes>> {
    auto control = co_await dial(dante.port);
    if (!control) co_return control.error();
    auto sock = co_await Socks5ProxySocket::associate(std::move(*control), std::nullopt, {});
    if (!sock) co_return sock.error();
    // The relay Dante names is on the loopback address we reached it at.
    if (!sock->relay().ip().is_loopback())
      co_return zorvik::Error(ErrorKind::other, "relay not on loopback");
    Bytes all;
    // Each datagram is answered before the next is sent, so the order is fixed and `all` ends up
    // with 1 + 512 + 1400 = 1913 bytes.
    for (std::size_t size : {std::size_t(1), std::size_t(512), std::size_t(1400)}) {
      Bytes msg = pattern(size);
      auto sent = co_await sock->send(echo.udp_target(), msg);
      if (!sent) co_return sent.error();
      // recv() needs room for the header as well as the payload: the largest datagram here is 10 +
      // 1400 = 1410 bytes.
      Bytes buf(2048);
      auto got = co_await sock->recv(buf);
      if (!got) co_return got.error();
      if (got->second != echo.udp_target())
        co_return zorvik::Error(ErrorKind::other, "wrong source " + got->second.to_string());
      // recv() has moved the payload to the front of the buffer and returns its length without the
      // header.
      all.insert(all.end(), buf.begin(), buf.begin() + got->first);
    }
    co_return all;
  }());
  ASSERT_TRUE(datagrams.has_value()) << datagrams.error() << dante.log();
  Bytes expected;
  for (std::size_t size : {1, 512, 1400}) {
    Bytes p = pattern(size);
    expected.insert(expected.end(), p.begin(), p.end());
  }
  EXPECT_EQ(*datagrams, expected);

  // A target Dante cannot reach is reported with the reply's text.
  auto refused = run(io, connect_and_echo(dante.port, Address(SocketAddr::v4({127, 0, 0, 1}, 1)),
                                          std::nullopt, {1}));
  // The refusal comes in the reply to CONNECT, so from_stream fails and the payload byte is never
  // written.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "Connection refused");
}

// Dante's user-name method checks the system's users, so this case makes a
// throw-away user and removes it again; it needs root.
TEST(Socks5Interop, DanteUserNameAuthentication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a system user";
  // The process id keeps parallel runs apart, and the remainder limits the name to 3 + 5 = 8
  // characters.
  const std::string user = "zsk" + std::to_string(::getpid() % 100000);
  const std::string password = "Pw-" + std::to_string(::getpid());
  // The shell command gives 0 only if the user was created and the password was set. With -M and
  // -N there is no home directory and no group of the same name to clean up later.
  ASSERT_EQ(std::system(("useradd -M -N -s /usr/sbin/nologin " + user +
                         " >/dev/null 2>&1 && echo '" + user + ":" + password +
                         "' | chpasswd").c_str()),
            0);
  // Removes the user on each way out from here, including the early return of a failed ASSERT. It
  // is declared before `dante`, so the server object is destroyed first.
  struct UserGuard {
    std::string name;
    ~UserGuard() { (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
  } guard{user};

  asio::io_context io;
  EchoServers echo(io);
  Dante dante("username");
  ASSERT_TRUE(dante.ready) << dante.log();
  const Bytes payload = pattern(5000);
  auto back = run(io, connect_and_echo(dante.port, echo.tcp_target(),
                                       Socks5AuthSpec{user, password}, payload));
  ASSERT_TRUE(back.has_value()) << back.error() << dante.log();
  EXPECT_EQ(*back, payload);

  auto bad = run(io, connect_and_echo(dante.port, echo.tcp_target(),
                                      Socks5AuthSpec{user, password + "x"}, {1}));
  // Dante answers a failed login with status 1 where microsocks sends 2; the client treats both as
  // a rejection and prints the value.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "socks5 username/password authentication rejected (status 0x1)");
}

}  // namespace
}  // namespace zorvik::socks5

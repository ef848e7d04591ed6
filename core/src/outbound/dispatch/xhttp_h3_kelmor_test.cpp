// XHTTP over HTTP/3 whose leaf is a Kelmor tunnel: the QUIC connection runs
// on a UDP socket of the tunnel's lwIP stack. The test gateway hands the
// inner packets to a TUN device in the test's own network namespace, where
// the Go XHTTP server (on quic-go) listens on the device's address and echoes
// the joined stream.
#include "outbound/dispatch/xhttp_pooled.hpp"

#include "relay/kelmor/lwip_stack.hpp"
#include "relay/kelmor/stream.hpp"
#include "relay/tls/tls_test_support.hpp"
#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

class LiteralResolver : public sys::RemoteResolver {
 public:
  asio::awaitable<Result<SocketAddr>> resolve_remote(const Address& target) override {
    if (const auto* s = target.as_socket()) co_return *s;
    co_return Error(ErrorKind::other, "no names here");
  }
};

std::uint8_t pattern_at(std::size_t i) { return static_cast<std::uint8_t>((i * 131 + i / 4099) % 251); }

// Sends `total` bytes of a pattern in 40000-byte writes while reading the echo
// and checking each piece as it arrives; true when all came back unchanged.
asio::awaitable<bool> echo_checked(AnyStream& s, std::size_t total) {
  std::size_t first_bad = total;
  auto writer = [&]() -> asio::awaitable<boost::system::error_code> {
    std::vector<std::uint8_t> chunk(40000);
    for (std::size_t at = 0; at < total;) {
      const std::size_t n = std::min(chunk.size(), total - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern_at(at + i);
      auto [ec, w] = co_await asio::async_write(s, asio::buffer(chunk.data(), n),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      at += n;
    }
    co_return boost::system::error_code();
  };
  auto reader = [&]() -> asio::awaitable<boost::system::error_code> {
    std::vector<std::uint8_t> buf(65536);
    for (std::size_t at = 0; at < total;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      for (std::size_t i = 0; i < n && first_bad == total; ++i) {
        if (at + i >= total || buf[i] != pattern_at(at + i)) first_bad = at + i;
      }
      at += n;
    }
    co_return boost::system::error_code();
  };
  auto [we, re] = co_await (writer() && reader());
  EXPECT_FALSE(we) << we.message();
  EXPECT_FALSE(re) << re.message();
  EXPECT_EQ(first_bad, total) << "first differing byte";
  co_return !we && !re && first_bad == total;
}

TEST(XhttpH3OverKelmor, MovesSixteenMebibytesThroughTheTunnel) {
  if (!testing::enter_own_network_namespace()) GTEST_SKIP() << "no network namespace";
  kelmor::set_stack_factory(kelmor::make_lwip_stack);
  testing::PeerProcess gateway({KELMOR_PEER_PATH, "-tag", std::to_string(settings::kelmor_tag),
                                "-tun", "kz0", "-user", "alice:secret:salt1"});
  ASSERT_TRUE(gateway.wait_for("LISTEN ")) << gateway.output();
  const std::string& out = gateway.output();
  const auto gw_port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("LISTEN ") + 7)));
  // The device's address exists once the gateway listens.
  tls::testing::TrustedPeer server({XHTTP_PEER_PATH, "-h3", "-addr", "10.0.0.1:0", "-path", "/p/",
                                    "-psk", std::string(settings::default_psk), "-context",
                                    PROOF_CONTEXT},
                                   {});
  ASSERT_NE(server.port, 0) << server.log();

  KelmorLeaf leaf;
  leaf.addr = Address(SocketAddr::v4({10, 0, 0, 1}, server.port));
  leaf.server = Address(SocketAddr::v4({127, 0, 0, 1}, gw_port));
  leaf.username = "alice";
  leaf.password = "secret";
  leaf.salt = "salt1";
  leaf.encrypt = kelmor::Method::Aes;
  XhttpSpec x;
  x.path = "p";
  x.host = "localhost";
  x.mode = "stream-up";
  x.inner = XhttpInner{XhttpTls{"localhost", {"h3"}, false, XhttpLeaf{leaf}}};

  asio::io_context io;
  LiteralResolver resolver;
  kelmor::TunnelConnector connector{kelmor::Dial{}};
  ContextDialer dialer(resolver, sys::DialOptions{});
  dialer.kelmor = &connector;
  auto body = [&]() -> asio::awaitable<bool> {
    auto s = co_await connect_xhttp_h3(x, nullptr, 1, dialer);
    if (!s) {
      ADD_FAILURE() << s.error();
      co_return false;
    }
    const bool same = co_await echo_checked(*s, 16 << 20);
    (void)co_await s->async_shutdown(asio::as_tuple(asio::use_awaitable));
    co_return same;
  };
  auto ok = testing::run_step(io, body(), 240s);
  kelmor::set_stack_factory(nullptr);
  ASSERT_TRUE(ok) << "no end in time\n" << server.log();
  EXPECT_TRUE(*ok) << server.log();
  EXPECT_EQ(server.log().find("FAIL"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace zorvik

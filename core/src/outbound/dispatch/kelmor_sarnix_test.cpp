// Lines whose chain is Sarnix over a Kelmor leaf, end to end in a network
// namespace of the test's own: the Kelmor test gateway hands the tunnel's
// packets to a TUN device, the Sarnix test server listens on the kernel's
// side of it (10.0.0.1) and hands every sub-stream to Debian's v2ray (VLESS)
// or ss-server (Shadowsocks), which reach an echo server of this process.
#include "outbound/dispatch/dispatch.hpp"

#include "outbound/shadowsocks/interop_support.hpp"
#include "relay/kelmor/lwip_stack.hpp"
#include "relay/kelmor/stream.hpp"
#include "relay/sarnix/sarnix_test_support.hpp"
#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zorvik {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr const char* kUuid = "6f1c2a4e-93b1-4a5d-8c2e-1d7f0b9a3c55";
constexpr const char* kPsk = "kelmor-sarnix-psk";

asio::awaitable<void> echo_connection(tcp::socket s) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (rec) co_return;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), echo_connection(std::move(s)), asio::detached);
  }
}

// Sends `total` patterned bytes and checks every byte that comes back.
asio::awaitable<bool> echo_exact(ProxyStream s, std::size_t total, std::uint8_t seed) {
  auto pattern = [seed](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u >> 13) + seed); };
  auto writer = [&]() -> asio::awaitable<bool> {
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(sent + i);
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kTuple);
      if (ec) co_return false;
    }
    co_return true;
  };
  auto reader = [&]() -> asio::awaitable<bool> {
    std::vector<std::uint8_t> buf(1 << 16);
    std::size_t got = 0;
    while (got < total) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return false;
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != pattern(got + i)) co_return false;
      }
      got += n;
    }
    co_return true;
  };
  auto [w, r] = co_await (writer() && reader());
  co_return w && r;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sessions of their own (one per stream) and sub-streams of the pooled
// session, all at once over the one tunnel; every byte echoed and checked.
// Returns the streams that came back whole.
asio::awaitable<int> run_streams(const OutboundKind& kind, const ContextDialer& dialer, const Address& target,
                                 AsyncMutex& slot_mutex, std::shared_ptr<sarnix::SarnixPoolState>& slot,
                                 int each, std::size_t bytes) {
  const auto ex = co_await asio::this_coro::executor;
  int good = 0, finished = 0;
  auto one = [&](bool pooled, std::uint8_t seed) -> asio::awaitable<void> {
    Result<ProxyStream> s = Error(ErrorKind::other);
    if (pooled) {
      s = co_await connect_pooled(kind, slot_mutex, slot, dialer, target);
    } else {
      ConnectContext cc;
      s = co_await connect(kind, dialer, target, cc);
    }
    if (!s) {
      ADD_FAILURE() << (pooled ? "pooled: " : "own session: ") << s.error();
    } else {
      good += co_await echo_exact(std::move(*s), bytes, seed);
    }
    ++finished;
  };
  for (int i = 0; i < each; ++i) {
    asio::co_spawn(ex, one(false, static_cast<std::uint8_t>(i)), asio::detached);
    asio::co_spawn(ex, one(true, static_cast<std::uint8_t>(100 + i)), asio::detached);
  }
  asio::steady_timer t(ex);
  for (int i = 0; i < 1200 && finished < 2 * each; ++i) {
    t.expires_after(50ms);
    co_await t.async_wait(kTuple);
  }
  co_return good;
}

// VLESS (to v2ray) and Shadowsocks (to ss-server) lines, each over Sarnix
// over the same Kelmor leaf settings: the two lines share one tunnel.
TEST(KelmorSarnixLine, VlessAndShadowsocksOverSarnixOverKelmorCarryStreamsByteExact) {
  if (!testing::enter_own_network_namespace()) GTEST_SKIP() << "no network namespace";
  kelmor::set_stack_factory(kelmor::make_lwip_stack);
  testing::TempDir dir;
  testing::PeerProcess gateway({KELMOR_PEER_PATH, "-tag", std::to_string(settings::kelmor_tag), "-tun",
                                "kz0", "-user", "alice:secret:salt1"});
  const std::uint16_t gateway_port = testing::listen_port(gateway);
  ASSERT_NE(gateway_port, 0) << gateway.output();

  asio::io_context io;
  tcp::acceptor echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(io, echo_server(echo), asio::detached);
  const Address target(SocketAddr(echo.local_endpoint().address(), echo.local_endpoint().port()));

  const std::uint16_t v2ray_port = testing::free_loopback_port();
  testing::PeerProcess v2ray(
      {"v2ray", "-config", dir.write("v2ray.json", testing::v2ray_vless_config(v2ray_port, kUuid))},
      dir.file("v2ray.log"));
  ASSERT_TRUE(testing::wait_tcp_port(v2ray_port)) << testing::read_file_text(dir.file("v2ray.log"));
  shadowsocks::interop::SsServer ss;
  ASSERT_TRUE(ss.start("aes-256-gcm", "ss-secret")) << ss.log();

  KelmorLeaf leaf;
  leaf.server = Address(SocketAddr::v4({127, 0, 0, 1}, gateway_port));
  leaf.username = "alice";
  leaf.password = "secret";
  leaf.salt = "salt1";
  leaf.encrypt = kelmor::Method::Aes;
  // The chain to a Sarnix server listening at `port` on the kernel's side of
  // the gateway's TUN device.
  auto chain = [&](std::uint16_t port) {
    SarnixSpec spec;
    KelmorLeaf l = leaf;
    l.addr = Address(SocketAddr::v4({10, 0, 0, 1}, port));
    spec.inner = SarnixInner{l};
    spec.psk = kPsk;
    spec.route = {"hop-one", "hop-two"};
    return RelayConfig{spec};
  };
  struct Line {
    const char* name;
    std::uint16_t server_port;
    std::function<OutboundKind(RelayConfig)> kind;
  };
  const Line lines[] = {
      {"vless", v2ray_port, [](RelayConfig r) { return OutboundKind{OutboundKind::Vless{std::move(r), kUuid}}; }},
      {"shadowsocks", ss.port(),
       [](RelayConfig r) {
         auto codec = shadowsocks::ShadowsocksCodec::create(Address(SocketAddr::v4({127, 0, 0, 1}, 1)),
                                                            "aes-256-gcm", "ss-secret", {});
         return OutboundKind{OutboundKind::Shadowsocks{std::move(r), *codec}};
       }},
  };

  sarnix::test_support::LiteralResolver resolver;
  ContextDialer dialer(resolver, sys::DialOptions{});
  kelmor::TunnelConnector tunnels{kelmor::Dial{}};
  dialer.kelmor = &tunnels;
  constexpr int kEach = 3;
  constexpr std::size_t kBytes = 1 << 20;
  for (const Line& line : lines) {
    SCOPED_TRACE(line.name);
    testing::PeerProcess sarnix({SARNIX_PEER_PATH, "-psk", kPsk, "-route", "hop-one,hop-two",
                                 "-identity-context", std::string(settings::sarnix_identity_context),
                                 "-proof-context", std::string(settings::proof_context), "-listen",
                                 "10.0.0.1:0", "-target", "127.0.0.1:" + std::to_string(line.server_port)});
    const std::uint16_t sarnix_port = testing::listen_port(sarnix);
    ASSERT_NE(sarnix_port, 0) << sarnix.output();
    const OutboundKind kind = line.kind(chain(sarnix_port));
    ASSERT_NE(pooled_sarnix_chain(kind), nullptr);
    AsyncMutex slot_mutex;
    std::shared_ptr<sarnix::SarnixPoolState> slot;
    const std::size_t packets_before = count_of(gateway.output(), "DATA ");
    auto good = testing::run_step(io, run_streams(kind, dialer, target, slot_mutex, slot, kEach, kBytes), 90s);
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 2 * kEach) << sarnix.output();
    // One handshake per session of its own and one for the pooled session.
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->opened, static_cast<std::uint64_t>(kEach));
    EXPECT_EQ(count_of(sarnix.output(), "HANDSHAKE hops=2"), static_cast<std::size_t>(kEach + 1))
        << sarnix.output();
    EXPECT_EQ(count_of(sarnix.output(), "BAD"), 0u) << sarnix.output();
    // The bytes went through the tunnel (the gateway logs each IPv4 packet it
    // takes from the client), not past it.
    EXPECT_GT(count_of(gateway.output(), "DATA ") - packets_before, 2 * kEach * kBytes / 1400);
    slot.reset();
  }
  // Both lines, every session, through one login.
  EXPECT_EQ(count_of(gateway.output(), "LOGIN alice"), 1u) << gateway.output();
  kelmor::set_stack_factory(nullptr);
}

}  // namespace
}  // namespace zorvik

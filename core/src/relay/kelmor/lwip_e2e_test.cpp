// The tunnel with its lwIP stack against the test gateway, which hands the
// inner packets to a TUN device in a network namespace of the test's own: the
// kernel's TCP and UDP are the far end.
#include "relay/kelmor/lwip_stack.hpp"
#include "relay/kelmor/stream.hpp"

#include "tests/peers/peer_process.hpp"
#include "zorvik/build_settings.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace zorvik::kelmor {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using zorvik::testing::PeerProcess;
using zorvik::testing::run_step;

// A kernel echo server (TCP and UDP) on 10.0.0.1, in threads that end with it.
class EchoServer {
 public:
  explicit EchoServer(bool udp) : udp_(udp) {
    fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0A000001);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!udp) ::listen(fd_, 64);
    thread_ = std::thread([this] { udp_ ? serve_udp() : serve_tcp(); });
  }
  // The order matters: only the accept thread appends to `conns_`, so it is joined before the list
  // is walked, and the socket is closed once no thread polls it.
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  // Polls in 50 ms slices so that a thread notices `stop_` soon after it is set. A hangup or error
  // also counts as readable, and the following receive then reports it.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve_udp() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so an echo is never cut short.
    std::vector<char> buf(70000);
    while (wait_readable(fd_)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void serve_tcp() {
    while (wait_readable(fd_)) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        std::vector<char> buf(65536);
        while (wait_readable(c)) {
          const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          // send may take only part of the data, so the rest is offered again from `off`; an echo
          // with a gap would fail the byte comparison.
          for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::send(c, buf.data() + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      });
    }
  }
  bool udp_;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// SetUp makes lwIP the stack, starts the gateway and learns its port; leaf() then aims the
// connector at that port. The user, password and salt in leaf() repeat the gateway's -user
// argument and must change with it.
class KelmorLwipTest : public ::testing::Test {
 protected:
  // Datagram tests have the gateway split what it sends into FRAGMENTs.
  std::string fragment_over() const {
    // The choice hangs on the test's name: DatagramsUpToTheLimitPassFragmented gets 1200, the
    // stream tests get 0. Renaming a test can therefore change what it covers.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->name()).find("Datagram") != std::string::npos ? "1200" : "0";
  }
  void SetUp() override {
    // Entered before the gateway starts, so that the child process inherits the namespace and its
    // TUN device appears where the echo servers bind.
    if (!zorvik::testing::enter_own_network_namespace()) GTEST_SKIP() << "no network namespace";
    set_stack_factory(make_lwip_stack);
    peer.emplace(std::vector<std::string>{KELMOR_PEER_PATH, "-tag",
                                          std::to_string(settings::kelmor_tag), "-tun", "kz0",
                                          "-user", "alice:secret:salt1", "-fragment-over",
                                          fragment_over()});
    ASSERT_TRUE(peer->wait_for("LISTEN ")) << peer->output();
    const std::string& out = peer->output();
    // The marker is 7 characters long and stoi stops at the first non-digit, so "LISTEN 40001"
    // followed by a newline gives 40001.
    gw_port = static_cast<std::uint16_t>(std::stoi(out.substr(out.find("LISTEN ") + 7)));
  }
  void TearDown() override {
    set_stack_factory(nullptr);
    peer.reset();
  }
  KelmorLeaf leaf(std::uint16_t port, Method m = Method::Aes) {
    KelmorLeaf l;
    l.addr = Address(SocketAddr::v4({10, 0, 0, 1}, port));
    l.server = Address(SocketAddr::v4({127, 0, 0, 1}, gw_port));
    l.username = "alice";
    l.password = "secret";
    l.salt = "salt1";
    l.encrypt = m;
    return l;
  }

  asio::io_context io;
  std::optional<PeerProcess> peer;
  std::uint16_t gw_port = 0;
  TunnelConnector connector{Dial{}};
};

// Sends seeded random bytes and reads them back at the same time. Writing everything first could
// stall a large round: the echo server stops reading while its own sends are blocked, and the
// buffers between fill up. Different seeds make mixed-up streams show as a mismatch.
asio::awaitable<bool> echo_round(AnyStream s, std::size_t total, std::uint32_t seed) {
  std::vector<std::uint8_t> out(total), in(total);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  auto writer = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  auto reader = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  // Both sides return their errors as values, so a failure of one does not cancel the other; the
  // round ends when both have finished.
  auto [we, re] = co_await (writer() && reader());
  co_return !we && !re && in == out;
}

TEST_F(KelmorLwipTest, StreamsCarryBytesExactlyAndRefusedPortsFail) {
  EchoServer server(false);
  ASSERT_TRUE(server.ok());
  const KelmorLeaf l = leaf(server.port());
  std::string progress;
  std::shared_ptr<KelmorTunnel> tunnel;
  auto body = [&]() -> asio::awaitable<int> {
    int good = 0;
    auto one = [&](std::uint32_t seed, std::size_t size) -> asio::awaitable<bool> {
      auto s = co_await connector.dial_to(l, l.addr);
      if (!s) {
        ADD_FAILURE() << s.error();
        co_return false;
      }
      auto local = s->local_addr();
      EXPECT_TRUE(local && local->v4_bytes() == (Ipv4{10, 0, 0, 2}));
      // Kept from the first dial on, so that the failure branch after the run can print the state
      // of the stack.
      if (!tunnel) {
        auto t = co_await registry::acquire(Params::from(l), Dial{});
        if (t) tunnel = *t;
      }
      const bool ok = co_await echo_round(std::move(*s).into_stream(), size, seed);
      progress += " done" + std::to_string(seed);
      co_return ok;
    };
    // A single 64 MiB stream first; with the fifty of 128 KiB below, the expected count is 51.
    good += co_await one(1, 64 << 20);
    // Fifty at once.
    int finished = 0;
    const auto ex = co_await asio::this_coro::executor;
    for (std::uint32_t i = 0; i < 50; ++i) {
      asio::co_spawn(ex, one(100 + i, 128 << 10), [&](std::exception_ptr, bool ok) {
        ++finished;
        good += ok;
      });
    }
    Timer t(ex);
    // The spawned coroutines refer to `one`, `good` and `finished` in this frame, so it has to
    // outlive them; the loop waits up to 1200 times 100 ms, 120 s in all.
    for (int i = 0; i < 1200 && finished < 50; ++i) {
      t.expires_after(100ms);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return good;
  };
  auto r = run_step(io, body(), 240s);
  if (!r) {
    std::string st;
    if (tunnel) {
      // The stack's state is shared with the tunnel and is read only under its mutex.
      std::lock_guard lock(tunnel->shared().stack_mutex);
      st = tunnel->shared().stack.net->describe() + " rxq " + std::to_string(tunnel->shared().stack.device.rx.size()) + " frags " + std::to_string(tunnel->shared().stack.fragments.size());
    }
    ADD_FAILURE() << "stack: " << st << "\nprogress: " << progress << "\n" << peer->output().substr(peer->output().size() > 3000 ? peer->output().size() - 3000 : 0);
  }
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 51);

  // Nothing listens on port 1, so the kernel answers with a reset. The outer result below says
  // that the step ended in time, the inner one is the dial's own.
  KelmorLeaf closed = leaf(1);
  auto refused = run_step(io, connector.dial_to(closed, closed.addr), 30s);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), ErrorKind::connection_refused);
  EXPECT_EQ(refused->error().to_string(), "kelmor: connect to 10.0.0.1:1 failed (tcp state CLOSED)");
}

TEST_F(KelmorLwipTest, DatagramsUpToTheLimitPassFragmented) {
  EchoServer server(true);
  ASSERT_TRUE(server.ok());
  const KelmorLeaf l = leaf(server.port(), Method::Xor);
  auto body = [&]() -> asio::awaitable<bool> {
    auto d = co_await connector.connect_udp(l, l.addr);
    if (!d) {
      ADD_FAILURE() << d.error();
      co_return false;
    }
    // The smallest payload, one just over the gateway's 1200-byte split, and the largest that the
    // tunnel takes.
    for (std::size_t size : {std::size_t{1}, std::size_t{1300}, std::size_t{16356}}) {
      std::vector<std::uint8_t> out(size), in(20000);
      // The size shifts the pattern, so an echo of another round does not match: the first byte is
      // 20 for 1300 bytes and 228 for 16356.
      for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + size);
      auto sent = co_await d->send(out);
      if (!sent) {
        ADD_FAILURE() << sent.error();
        co_return false;
      }
      Timer t(co_await asio::this_coro::executor);
      t.expires_after(10s);
      auto got = co_await (d->recv(in) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      // Index 1 means the 10 s ran out. A failed receive also comes back as index 0, so the result
      // itself is checked too.
      if (got.index() != 0 || !std::get<0>(got)) {
        ADD_FAILURE() << "no echo of " << size << " bytes; the gateway:\n" << peer->output();
        co_return false;
      }
      auto& n = std::get<0>(got);
      EXPECT_EQ(*n, size);
      in.resize(*n);
      EXPECT_EQ(in, out);
    }
    // One byte over the limit, which send itself has to refuse with an error naming both numbers.
    std::vector<std::uint8_t> over(16357);
    auto big = co_await d->send(over);
    EXPECT_FALSE(big.has_value());
    if (!big) {
      EXPECT_EQ(big.error().to_string(),
                "kelmor: 16357-byte datagram exceeds the tunnel's 16356-byte limit");
    }
    co_return true;
  };
  auto r = run_step(io, body(), 60s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

// The user time-out on the tunnel's clock: a connection that sits idle for
// longer than 120 s lives on, one whose sent data stays unacknowledged (the
// gateway's TUN is down, so the kernel sees nothing and answers nothing) is
// aborted after 120 s: a waiting read then fails with a reset, a write finds
// the connection closed, and the tunnel itself stays up.
TEST_F(KelmorLwipTest, UnacknowledgedDataEndsTheConnectionAfterTheUserTimeout) {
  // Set before the tunnel is opened, so that its deadlines are taken from the manual clock from
  // the start.
  Clock::use_manual();
  EchoServer server(false);
  ASSERT_TRUE(server.ok());
  const KelmorLeaf l = leaf(server.port());
  // Moves the tunnel's clock on in 1 s steps, letting the tunnel run (and
  // answer its ECHOs) between them, until `done` or `limit` has passed.
  auto advance = [](Clock::duration limit, const std::function<bool()>& done) -> asio::awaitable<void> {
    // A steady_timer counts real time, which goes on while Clock stands still between the steps.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (auto moved = Clock::duration::zero(); moved < limit && !done(); moved += 1s) {
      Clock::advance(1s);
      pause.expires_after(3ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  };
  // Collects what the coroutine saw for checks after the run; the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  struct Outcome {
    bool idle_survived = false;
    std::optional<Clock::duration> read_failed_after;
    boost::system::error_code read_error, write_error;
    bool still_pending_at_115s = false;
    bool tunnel_alive = false;
  };
  auto body = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    auto dialled = co_await connector.dial_to(l, l.addr);
    if (!dialled) {
      ADD_FAILURE() << dialled.error();
      co_return out;
    }
    AnyStream s = std::move(*dialled).into_stream();
    // Longer than the 120 s time-out, but with no data outstanding, so the echo afterwards must
    // still work. echo_round takes the stream over, which is why a second connection is dialled
    // below.
    co_await advance(130s, [] { return false; });
    out.idle_survived = co_await echo_round(std::move(s), 4096, 7);

    auto again = co_await connector.dial_to(l, l.addr);
    if (!again) {
      ADD_FAILURE() << again.error();
      co_return out;
    }
    s = std::move(*again).into_stream();
    if (!zorvik::testing::run_command("ip link set kz0 down")) {
      ADD_FAILURE() << "could not take kz0 down";
      co_return out;
    }
    // Small enough for the send buffer: the write succeeds although no acknowledgement can arrive
    // any more.
    const std::string data(3000, 'x');
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (wec) {
      ADD_FAILURE() << "write before the time-out: " << wec.message();
      co_return out;
    }
    const auto sent_at = Clock::now();
    std::array<char, 64> buf{};
    bool read_done = false;
    // Started with a callback rather than awaited, so that the clock can move while the read is
    // pending. The buffer and the flag live in this coroutine's frame, which must last until the
    // callback has run.
    s.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
      out.read_error = ec;
      out.read_failed_after = Clock::now() - sent_at;
      read_done = true;
    });
    // The read must still wait after 115 s; up to 20 s more then carry the clock past the 120 s
    // mark, stopping as soon as the read ends.
    co_await advance(115s, [&] { return read_done; });
    out.still_pending_at_115s = !read_done;
    co_await advance(20s, [&] { return read_done; });
    auto [ec2, n2] = co_await s.async_write_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    out.write_error = ec2;
    auto t = co_await registry::acquire(Params::from(l), Dial{});
    out.tunnel_alive = t && (*t)->is_alive();
    co_return out;
  };
  auto r = run_step(io, body(), 120s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->idle_survived);
  EXPECT_TRUE(r->still_pending_at_115s);
  ASSERT_TRUE(r->read_failed_after.has_value());
  EXPECT_GE(*r->read_failed_after, 120s);
  // The clock moves in 1 s steps, so the abort is seen a little after 120 s; four steps are
  // allowed for it.
  EXPECT_LE(*r->read_failed_after, 124s);
  EXPECT_EQ(r->read_error, make_error_code(ErrorKind::connection_reset));
  EXPECT_EQ(r->write_error, make_error_code(ErrorKind::broken_pipe));
  EXPECT_TRUE(r->tunnel_alive);
}

}  // namespace
}  // namespace zorvik::kelmor

namespace zorvik::kelmor {
namespace {

// Two tunnels to two gateways that both hand out 10.0.0.2: each lwIP
// interface keeps its own traffic.
TEST(KelmorLwipShared, TwoTunnelsWithTheSameAddressKeepTheirOwnTraffic) {
  set_stack_factory(make_lwip_stack);
  std::vector<std::unique_ptr<PeerProcess>> peers;
  std::vector<KelmorLeaf> leaves;
  // Each gateway has its own port and user, so the two leaves give different Params and thus two
  // tunnels. No TUN device is asked for and no echo server runs, so the replies come from the
  // gateway processes.
  for (const char* user : {"ann", "ben"}) {
    peers.push_back(std::make_unique<PeerProcess>(std::vector<std::string>{
        KELMOR_PEER_PATH, "-tag", std::to_string(settings::kelmor_tag), "-user",
        std::string(user) + ":pw:"}));
    ASSERT_TRUE(peers.back()->wait_for("LISTEN "));
    const std::string& out = peers.back()->output();
    KelmorLeaf l;
    l.addr = Address(SocketAddr::v4({10, 0, 0, 1}, 7));
    l.server = Address(SocketAddr::v4(
        {127, 0, 0, 1}, static_cast<std::uint16_t>(std::stoi(out.substr(out.find("LISTEN ") + 7)))));
    l.username = user;
    l.password = "pw";
    l.encrypt = Method::Xor;
    leaves.push_back(l);
  }
  asio::io_context io;
  TunnelConnector connector{Dial{}};
  auto body = [&]() -> asio::awaitable<int> {
    auto a = co_await connector.connect_udp(leaves[0], leaves[0].addr);
    auto b = co_await connector.connect_udp(leaves[1], leaves[1].addr);
    if (!a || !b) co_return -1;
    int good = 0;
    for (int round = 0; round < 20; ++round) {
      // Lengths run from 100 to 119 for one tunnel and from 200 to 219 for the other, so a
      // datagram in the wrong tunnel differs in length as well as in content. Both are sent before
      // either is read.
      const std::vector<std::uint8_t> pa(100 + round, 'a'), pb(200 + round, 'b');
      (void)co_await a->send(pa);
      (void)co_await b->send(pb);
      std::vector<std::uint8_t> ra(2000), rb(2000);
      Timer t(co_await asio::this_coro::executor);
      t.expires_after(10s);
      auto ga = co_await (a->recv(ra) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      t.expires_after(10s);
      auto gb = co_await (b->recv(rb) || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      // A round without both echoes adds nothing to `good`, so a single loss already fails the
      // final count of 20.
      if (ga.index() != 0 || gb.index() != 0 || !std::get<0>(ga) || !std::get<0>(gb)) continue;
      ra.resize(*std::get<0>(ga));
      rb.resize(*std::get<0>(gb));
      good += ra == pa && rb == pb;
    }
    co_return good;
  };
  auto r = run_step(io, body(), 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 20);
  set_stack_factory(nullptr);
}

}  // namespace
}  // namespace zorvik::kelmor

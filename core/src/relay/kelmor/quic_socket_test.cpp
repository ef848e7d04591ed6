// The QUIC datagram path over a tunnel's UDP socket, on a fake stack whose
// UDP send room and receive queue the tests set: limits, waiting for room and
// for datagrams, close, and the tunnel going down.
#include "relay/kelmor/quic_socket.hpp"

#include "relay/kelmor/kelmor_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace zorvik::kelmor {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

const SessionId kSid{1, 2, 3, 4, 5, 6};
const Ipv4 kIp{10, 0, 0, 2};
const Endpoint4 kPeer{{10, 9, 9, 9}, 443};

struct UdpState {
  std::size_t room = 65536;
  std::deque<std::pair<Bytes, Endpoint4>> rx;
  std::vector<std::pair<Bytes, Endpoint4>> sent;
};

// The fake stack with a UDP send buffer of `room` bytes and a receive queue.
class UdpFakeStack : public FakeStack {
 public:
  UdpFakeStack(std::shared_ptr<FakeStackState> s, std::shared_ptr<UdpState> u)
      : FakeStack(std::move(s)), u_(std::move(u)) {}
  bool udp_can_send(SocketHandle, std::size_t len) override { return len <= u_->room; }
  bool udp_send(SocketHandle, std::span<const std::uint8_t> d, Endpoint4 to) override {
    if (d.size() > u_->room) return false;
    u_->room -= d.size();
    u_->sent.emplace_back(Bytes(d.begin(), d.end()), to);
    return true;
  }
  std::optional<std::pair<std::size_t, Endpoint4>> udp_peek(SocketHandle) override {
    if (u_->rx.empty()) return std::nullopt;
    return std::make_pair(u_->rx.front().first.size(), u_->rx.front().second);
  }
  std::size_t udp_recv(SocketHandle, std::span<std::uint8_t> out) override {
    auto d = std::move(u_->rx.front().first);
    u_->rx.pop_front();
    std::copy_n(d.begin(), std::min(d.size(), out.size()), out.begin());
    return d.size();
  }

 private:
  std::shared_ptr<UdpState> u_;
};


class KelmorQuicSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::use_manual();
    stack = std::make_shared<FakeStackState>();
    udp = std::make_shared<UdpState>();
    set_stack_factory([s = stack, u = udp](const TunnelLogin&) {
      return std::make_unique<UdpFakeStack>(s, u);
    });
    tunnel = login_to_scripted(io, gw, kSid, kIp);
    ASSERT_TRUE(tunnel);
  }
  void TearDown() override { set_stack_factory(nullptr); }

  std::unique_ptr<KelmorDatagram> bind() {
    auto d = KelmorDatagram::bind(tunnel, kPeer);
    EXPECT_TRUE(d);
    return d ? std::move(*d) : nullptr;
  }
  std::shared_ptr<KelmorQuicSocket> socket() {
    return std::make_shared<KelmorQuicSocket>(bind(), io.get_executor());
  }
  // The stack socket's handle (the fake stack's only UDP socket).
  SocketHandle handle() {
    for (auto& [h, k] : stack->sockets) {
      if (k.udp) return h;
    }
    return 0;
  }
  void wake() { FakeStack(stack).wake_both(handle()); }

  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [out](std::exception_ptr, T v) { out->emplace(std::move(v)); });
    return out;
  }
  static asio::awaitable<Result<void>> send(std::shared_ptr<KelmorQuicSocket> s, Bytes d) {
    co_return co_await s->send(d);
  }
  static asio::awaitable<Result<Bytes>> receive(std::shared_ptr<KelmorQuicSocket> s,
                                                std::size_t size) {
    Bytes buf(size);
    auto n = co_await s->receive(buf);
    if (!n) co_return n.error();
    buf.resize(*n);
    co_return buf;
  }
  void run_a_little() {
    for (int i = 0; i < 5; ++i) {
      io.restart();
      io.run_for(2ms);
    }
  }

  asio::io_context io;
  ScriptedGateway gw;
  std::shared_ptr<FakeStackState> stack;
  std::shared_ptr<UdpState> udp;
  std::shared_ptr<KelmorTunnel> tunnel;
};

TEST_F(KelmorQuicSocketTest, AddressesAndSizeLimits) {
  auto s = socket();
  EXPECT_EQ(s->local_address().v4_bytes(), kIp);
  EXPECT_GE(s->local_address().port(), 49152);
  EXPECT_EQ(s->peer_address(), kPeer.to_socket_addr());
  EXPECT_EQ(s->max_payload(), 16356u);
  EXPECT_EQ(s->describe(), "KelmorQuicSocket { local: Some(" + s->local_address().to_string() + ") }");

  auto max = start(send(s, Bytes(16356, 1)));
  auto over = start(send(s, Bytes(16357, 2)));
  ASSERT_TRUE(step_until(io, [&] { return max->has_value() && over->has_value(); }, 1s));
  EXPECT_TRUE(**max);
  ASSERT_FALSE(**over);
  EXPECT_EQ((*over)->error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ((*over)->error().to_string(),
            "kelmor: 16357-byte datagram exceeds the tunnel's 16356-byte limit");
  ASSERT_EQ(udp->sent.size(), 1u);
  EXPECT_EQ(udp->sent[0].first.size(), 16356u);
  EXPECT_EQ(udp->sent[0].second, kPeer);
}

// The endpoint takes the peer as its server; an MTU that leaves no 1200-byte
// packet fails and releases the tunnel's socket.
TEST_F(KelmorQuicSocketTest, EndpointMtuChecks) {
  struct Case {
    std::optional<std::uint16_t> mtu;
    std::optional<std::uint16_t> payload;  // nothing: refused
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{1400, 1372}, Case{1228, 1200},
                        Case{1227, std::nullopt}, Case{20, std::nullopt}}) {
    SCOPED_TRACE(c.mtu ? *c.mtu : 0);
    auto ep = quic::path_endpoint(std::make_shared<KelmorQuicSocket>(bind(), io.get_executor()),
                                  c.mtu);
    const bool refused = c.mtu && !c.payload;
    if (refused) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().kind(), ErrorKind::invalid_input);
      EXPECT_EQ(ep.error().to_string(), "quic mtu " + std::to_string(*c.mtu) +
                                            " leaves no room for a 1200-byte QUIC packet to " +
                                            kPeer.to_socket_addr().to_string());
    } else {
      ASSERT_TRUE(ep) << ep.error();
      EXPECT_EQ(ep->server, kPeer.to_socket_addr());
      EXPECT_EQ(ep->max_udp_payload, c.payload);
      EXPECT_EQ(ep->endpoint->config().max_udp_payload_size, c.payload ? *c.payload : 1472);
      auto local = ep->endpoint->local_address();
      ASSERT_TRUE(local);
      EXPECT_EQ(local->v4_bytes(), kIp);
      ep->endpoint.reset();
    }
    std::lock_guard lock(tunnel->shared().stack_mutex);
    EXPECT_TRUE(tunnel->shared().stack.udp.empty());
  }
}

// A full send buffer holds the send until the drive task has made room and
// woken it; a buffer with less than 3000 bytes free counts as full.
TEST_F(KelmorQuicSocketTest, SendWaitsForRoom) {
  auto s = socket();
  udp->room = 2999;
  auto first = start(send(s, Bytes(1200, 3)));  // fits: goes at once
  ASSERT_TRUE(step_until(io, [&] { return first->has_value(); }, 1s));
  EXPECT_TRUE(**first);
  auto second = start(send(s, Bytes(1900, 4)));  // 1799 bytes left
  run_a_little();
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(udp->sent.size(), 1u);
  udp->room = 65536;
  wake();
  ASSERT_TRUE(step_until(io, [&] { return second->has_value(); }, 1s));
  EXPECT_TRUE(**second);
  ASSERT_EQ(udp->sent.size(), 2u);
  EXPECT_EQ(udp->sent[1].first, Bytes(1900, 4));
}

// Only the peer's datagrams come through; one longer than the buffer is
// dropped and the next is delivered.
TEST_F(KelmorQuicSocketTest, ReceiveTakesThePeersDatagramsInOrder) {
  auto s = socket();
  auto got = start(receive(s, 1500));
  run_a_little();
  EXPECT_FALSE(got->has_value());
  udp->rx.emplace_back(Bytes(10, 'x'), Endpoint4{{10, 9, 9, 8}, 443});
  udp->rx.emplace_back(Bytes(1501, 'y'), kPeer);
  udp->rx.emplace_back(Bytes(1500, 'z'), kPeer);
  udp->rx.emplace_back(Bytes(7, 'w'), kPeer);
  wake();
  ASSERT_TRUE(step_until(io, [&] { return got->has_value(); }, 1s));
  ASSERT_TRUE(**got) << (*got)->error();
  EXPECT_EQ(***got, Bytes(1500, 'z'));
  auto next = start(receive(s, 1500));
  ASSERT_TRUE(step_until(io, [&] { return next->has_value(); }, 1s));
  ASSERT_TRUE(**next);
  EXPECT_EQ(***next, Bytes(7, 'w'));
}

// close() ends a waiting receive and a waiting send; later ones fail at once.
TEST_F(KelmorQuicSocketTest, CloseEndsWaitingOperations) {
  auto s = socket();
  udp->room = 0;
  auto got = start(receive(s, 1500));
  auto sent = start(send(s, Bytes(100, 1)));
  run_a_little();
  EXPECT_FALSE(got->has_value() || sent->has_value());
  s->close();
  ASSERT_TRUE(step_until(io, [&] { return got->has_value() && sent->has_value(); }, 1s));
  EXPECT_FALSE(**got);
  EXPECT_FALSE(**sent);
  auto later = start(send(s, Bytes(1, 1)));
  ASSERT_TRUE(step_until(io, [&] { return later->has_value(); }, 1s));
  ASSERT_FALSE(**later);
  EXPECT_EQ((*later)->error().kind(), ErrorKind::not_connected);
}

// The tunnel going down fails waiting and later operations with its reason;
// the local address is still reported.
TEST_F(KelmorQuicSocketTest, TunnelDownFailsOperations) {
  auto s = socket();
  const SocketAddr local = s->local_address();
  udp->room = 0;
  auto got = start(receive(s, 1500));
  auto sent = start(send(s, Bytes(100, 1)));
  run_a_little();
  tunnel->shared().kill(TunnelDown::shutdown());
  ASSERT_TRUE(step_until(io, [&] { return got->has_value() && sent->has_value(); }, 5s));
  const std::string reason = TunnelDown::shutdown().to_error().to_string();
  ASSERT_FALSE(**got);
  EXPECT_EQ((*got)->error().to_string(), reason);
  ASSERT_FALSE(**sent);
  EXPECT_EQ((*sent)->error().to_string(), reason);
  EXPECT_EQ(s->local_address(), local);
}

// The stack wakes the socket from its own thread (under the stack mutex, as
// the drive task does) while the receive waits on the connection's loop:
// every datagram arrives, in order.
TEST_F(KelmorQuicSocketTest, WakeUpsFromAnotherThread) {
  auto s = socket();
  const SocketHandle h = handle();
  constexpr int kCount = 200;
  auto got = std::make_shared<std::vector<Bytes>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      io,
      [s, got, done]() -> asio::awaitable<void> {
        Bytes buf(100);
        while (got->size() < kCount) {
          auto n = co_await s->receive(buf);
          if (!n) break;
          got->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        done->store(true);
      },
      asio::detached);
  auto guard = asio::make_work_guard(io);
  std::thread loop([this] {
    io.restart();
    io.run();
  });
  for (int i = 0; i < kCount; ++i) {
    std::lock_guard lock(tunnel->shared().stack_mutex);
    udp->rx.emplace_back(Bytes(1 + i % 50, static_cast<std::uint8_t>(i)), kPeer);
    FakeStack(stack).wake_both(h);
  }
  // Bounded: the socket also looks again every second by itself.
  for (int i = 0; i < 3000 && !done->load(); ++i) std::this_thread::sleep_for(10ms);
  guard.reset();
  io.stop();
  loop.join();
  ASSERT_TRUE(done->load());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ((*got)[i], Bytes(1 + i % 50, static_cast<std::uint8_t>(i)));
  }
}

}  // namespace
}  // namespace zorvik::kelmor

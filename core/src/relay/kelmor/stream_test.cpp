/*
 * Checks connects, stream reads and writes, release, datagram limits and address resolution
 * against a fake network stack behind a scripted gateway. The fixture logs a tunnel in, and the
 * tests then play the peer by editing the fake sockets' state and buffers. Such an edit goes
 * unnoticed by an operation that already waits until wake_both is called. step_until drives the
 * io_context until a condition holds or its time limit passes.
 */
#include "relay/kelmor/stream.hpp"

#include "relay/kelmor/kelmor_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace zorvik::kelmor {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

const SessionId kSid{1, 2, 3, 4, 5, 6};
const Ipv4 kIp{10, 0, 0, 2};
const Endpoint4 kTarget{{10, 9, 9, 9}, 443};

asio::awaitable<Result<KelmorStreamConnect>> connect_owned(std::shared_ptr<KelmorTunnel> t,
                                                           Endpoint4 to) {
  co_return co_await connect_stream(std::move(t), to);
}

class KelmorStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the stack factory are set before the login, so that the tunnel is built on
    // both. The factory captures the shared state, which lets the tests reach the sockets of the
    // tunnel's own stack.
    Clock::use_manual();
    stack = std::make_shared<FakeStackState>();
    set_stack_factory([s = stack](const TunnelLogin&) { return std::make_unique<FakeStack>(s); });
    tunnel = login_to_scripted(io, gw, kSid, kIp);
    ASSERT_TRUE(tunnel);
  }
  // The factory is set outside the fixture object, so it would otherwise carry over into later
  // tests.
  void TearDown() override { set_stack_factory(nullptr); }

  // Starts a connect; `settle` moves the fake socket on once the SYN is out.
  std::optional<Result<KelmorStreamConnect>> connect(std::optional<TcpState> settle,
                                                     Clock::duration limit = 2s) {
    std::optional<Result<KelmorStreamConnect>> r;
    asio::co_spawn(io, connect_owned(tunnel, kTarget),
                   [&](std::exception_ptr, auto v) { r.emplace(std::move(v)); });
    step_until(io, [&] {
      if (settle && !stack->sockets.empty()) {
        // Takes the socket with the highest handle as the one just opened. The SynSent check makes
        // the change happen once and leaves sockets that have already moved on alone.
        auto& [h, k] = *stack->sockets.rbegin();
        if (k.state == TcpState::SynSent) {
          k.state = *settle;
          // Runs the waker that connect_stream registered; without it the connect would sleep on
          // until its deadline.
          FakeStack(stack).wake_both(h);
        }
      }
      return r.has_value();
    }, limit);
    return r;
  }

  // Declared first and so destroyed last, after the tunnel and whatever in it still refers to the
  // context.
  asio::io_context io;
  ScriptedGateway gw;
  std::shared_ptr<FakeStackState> stack;
  std::shared_ptr<KelmorTunnel> tunnel;
};

TEST_F(KelmorStreamTest, ConnectOutcomes) {
  auto ok = connect(TcpState::Established);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->local.v4_bytes(), kIp);
  EXPECT_GE((*ok)->local.port(), 49152);

  auto refused = connect(TcpState::Closed);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), ErrorKind::connection_refused);
  EXPECT_EQ(refused->error().to_string(), "kelmor: connect to 10.9.9.9:443 failed (tcp state CLOSED)");

  // The counter covers the whole fake stack, so the test compares against its value before this
  // connect.
  const int aborts = stack->aborts;
  const auto t0 = Clock::now();
  // The limit has to exceed the 10-second connect timeout; with the default of 2 seconds the
  // helper would return empty before the error came.
  auto silent = connect(std::nullopt, 12s);
  ASSERT_TRUE(silent && !*silent);
  EXPECT_GE(Clock::now() - t0, 10s);
  EXPECT_EQ(silent->error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(silent->error().to_string(), "kelmor: connect to 10.9.9.9:443 timed out");
  // The half-open socket was aborted and given up.
  EXPECT_EQ(stack->aborts, aborts + 1);
}

TEST_F(KelmorStreamTest, ReadWriteEndAndReset) {
  auto c = connect(TcpState::Established);
  ASSERT_TRUE(c && *c);
  AnyStream s = std::move((*c)->stream);
  // Stays valid while the entry is in the table, so the test can go on editing the socket through
  // it.
  auto& sock = stack->sockets.rbegin()->second;
  // Write goes into the socket's buffer; read takes what arrived.
  std::optional<std::pair<boost::system::error_code, std::size_t>> w, r;
  const std::string hello = "hello";
  s.async_write_some(asio::buffer(hello), [&](auto ec, std::size_t n) { w.emplace(ec, n); });
  std::array<char, 16> buf{};
  s.async_read_some(asio::buffer(buf), [&](auto ec, std::size_t n) { r.emplace(ec, n); });
  ASSERT_TRUE(step_until(io, [&] { return w.has_value(); }, 1s));
  EXPECT_EQ(w->second, 5u);
  EXPECT_EQ(std::string(sock.tx.begin(), sock.tx.end()), "hello");
  // Nothing has arrived yet, so the read is parked on its waker while the write has already
  // completed.
  EXPECT_FALSE(r.has_value());
  sock.rx = {'w', 'o', 'r', 'l', 'd'};
  FakeStack(stack).wake_both(stack->sockets.rbegin()->first);
  ASSERT_TRUE(step_until(io, [&] { return r.has_value(); }, 1s));
  EXPECT_EQ(std::string(buf.data(), r->second), "world");
  // Peer FIN: end of stream.
  sock.state = TcpState::CloseWait;
  sock.fin = true;
  r.reset();
  // No wake_both is needed here: the state was changed before the read started, and start_read
  // looks at the socket straight away.
  s.async_read_some(asio::buffer(buf), [&](auto ec, std::size_t n) { r.emplace(ec, n); });
  ASSERT_TRUE(step_until(io, [&] { return r.has_value(); }, 1s));
  EXPECT_EQ(r->first, asio::error::eof);
  // A reset: the read fails with connection reset, the write with broken pipe.
  sock.state = TcpState::Closed;
  sock.fin = false;
  r.reset();
  w.reset();
  // Closed with no FIN and nothing queued is what pump_read reports as a reset, in contrast to the
  // eof above.
  s.async_read_some(asio::buffer(buf), [&](auto ec, std::size_t n) { r.emplace(ec, n); });
  s.async_write_some(asio::buffer(hello), [&](auto ec, std::size_t n) { w.emplace(ec, n); });
  ASSERT_TRUE(step_until(io, [&] { return r.has_value() && w.has_value(); }, 1s));
  EXPECT_EQ(r->first, make_error_code(ErrorKind::connection_reset));
  EXPECT_EQ(w->first, make_error_code(ErrorKind::broken_pipe));
}

TEST_F(KelmorStreamTest, ReleaseWithUnreadDataAbortsAndTunnelDownFailsOperations) {
  auto c = connect(TcpState::Established);
  ASSERT_TRUE(c && *c);
  const SocketHandle h = stack->sockets.rbegin()->first;
  // Three unread bytes are what turn the release into an abort; with an empty queue an established
  // socket would be closed normally.
  stack->sockets[h].rx = {1, 2, 3};
  {
    AnyStream s = std::move((*c)->stream);
  }
  EXPECT_EQ(stack->sockets[h].aborts, 1);
  {
    std::lock_guard lock(tunnel->shared().stack_mutex);
    // The entry outlives the stream: release only stamps it, and the drive task removes it on a
    // later pass.
    EXPECT_TRUE(tunnel->shared().stack.tcp.at(h).released.has_value());
  }
  // The next pass frees the aborted socket.
  tunnel->shared().notifier.notify();
  ASSERT_TRUE(step_until(io, [&] { return stack->sockets.count(h) == 0; }, 1s));

  auto c2 = connect(TcpState::Established);
  ASSERT_TRUE(c2 && *c2);
  AnyStream s2 = std::move((*c2)->stream);
  tunnel->shared().kill(TunnelDown::shutdown());
  std::optional<boost::system::error_code> e;
  std::array<char, 4> buf{};
  s2.async_read_some(asio::buffer(buf), [&](auto ec, std::size_t) { e = ec; });
  ASSERT_TRUE(step_until(io, [&] { return e.has_value(); }, 1s));
  EXPECT_EQ(*e, make_error_code(ErrorKind::not_connected));
  std::optional<boost::system::error_code> sd;
  s2.async_shutdown([&](auto ec) { sd = ec; });
  ASSERT_TRUE(step_until(io, [&] { return sd.has_value(); }, 1s));
  // Shutdown skips the stack when the tunnel is down and still reports success, unlike the read
  // above.
  EXPECT_FALSE(*sd);
}

TEST_F(KelmorStreamTest, DatagramLimitsAndPorts) {
  auto d1 = KelmorDatagram::bind(tunnel, {{10, 9, 9, 9}, 53});
  auto d2 = KelmorDatagram::bind(tunnel, {{10, 9, 9, 9}, 53});
  ASSERT_TRUE(d1 && d2);
  EXPECT_GE((*d1)->local_port(), 49152);
  EXPECT_NE((*d1)->local_port(), (*d2)->local_port());
  // The two sizes sit on either side of the limit: 16356 bytes pass and 16357 fail.
  const Bytes max(16356, 7), over(16357, 7);
  auto ok = (*d1)->send_locked(max, {{10, 9, 9, 9}, 53});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 16356u);
  auto big = (*d1)->send_locked(over, {{10, 9, 9, 9}, 53});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), ErrorKind::invalid_input);
  EXPECT_EQ(big.error().to_string(), "kelmor: 16357-byte datagram exceeds the tunnel's 16356-byte limit");
  // The size is legal here, so send_locked gets past its length check and reaches the one for
  // address and port.
  for (Endpoint4 bad : {Endpoint4{{0, 0, 0, 0}, 53}, Endpoint4{{10, 9, 9, 9}, 0}}) {
    auto r = (*d1)->send_locked(max, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "kelmor: cannot send to " + bad.to_socket_addr().to_string());
  }
  d1->reset();
  d2->reset();
  // Locked after both sockets are gone, as their destructors take the same mutex.
  std::lock_guard lock(tunnel->shared().stack_mutex);
  EXPECT_TRUE(tunnel->shared().stack.udp.empty());
}

// Owns the address for the whole coroutine, because resolve_v4 takes it by reference. An empty
// Dial will do, since literal addresses are answered before a resolver is needed.
asio::awaitable<Result<Endpoint4>> resolve_owned(Address a) { co_return co_await resolve_v4(Dial{}, a); }

TEST(KelmorResolve, Ipv4Only) {
  asio::io_context io;
  std::optional<Result<Endpoint4>> v6, v4;
  asio::co_spawn(io, resolve_owned(Address(SocketAddr::v6({}, 443))),
                 [&](std::exception_ptr, auto r) { v6.emplace(std::move(r)); });
  asio::co_spawn(io, resolve_owned(Address(SocketAddr::v4({1, 2, 3, 4}, 80))),
                 [&](std::exception_ptr, auto r) { v4.emplace(std::move(r)); });
  io.run_for(2s);
  ASSERT_TRUE(v6 && !*v6);
  EXPECT_EQ(v6->error().kind(), ErrorKind::unsupported);
  EXPECT_EQ(v6->error().to_string(), "kelmor: tunnel is IPv4-only, cannot reach [::]:443");
  ASSERT_TRUE(v4 && *v4);
  EXPECT_EQ((*v4)->ip, (Ipv4{1, 2, 3, 4}));
}

}  // namespace
}  // namespace zorvik::kelmor

#include "relay/kelmor/registry.hpp"
#include "relay/kelmor/tunnel.hpp"

#include "relay/kelmor/kelmor_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

namespace zorvik::kelmor {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;

// Both identities share their middle four bytes and differ in the first and last, so a comparison
// that skips either end of the six bytes could mix them up.
const SessionId kSid{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
const SessionId kSid2{0x77, 0x22, 0x33, 0x44, 0x55, 0x99};
const Ipv4 kIp{10, 0, 0, 2};

// Coroutines that own their arguments, for spawning.
asio::awaitable<Result<TunnelLogin>> login_owned(Params p, Dial d) {
  // The parameters live in this coroutine's frame, so they stay valid across suspension even
  // though the test's temporaries are gone by then.
  co_return co_await login(p, d);
}
asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> open_owned(Params p, Dial d) {
  co_return co_await KelmorTunnel::open(p, d);
}
asio::awaitable<Result<std::shared_ptr<KelmorTunnel>>> acquire_owned(Params p, Dial d) {
  co_return co_await registry::acquire(p, d);
}

class KelmorTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::use_manual();
    stack = std::make_shared<FakeStackState>();
    // The lambda holds its own shared_ptr, so every FakeStack it makes reports into the one state
    // that the test inspects through `stack`, also when a tunnel builds a second interface.
    set_stack_factory([s = stack](const TunnelLogin&) { return std::make_unique<FakeStack>(s); });
  }
  // Drops the factory together with the state pointer captured in it, so the next test does not
  // start with this test's stack.
  void TearDown() override { set_stack_factory(nullptr); }

  // The last value, 1400, is the MTU the client asks for; the login cases below rely on it as the
  // upper bound.
  Params params(Method m = Method::Xor, std::string user = "alice") {
    return Params{Address(SocketAddr::v4({127, 0, 0, 1}, gw.port())), std::move(user), "secret",
                  "salt", m, 1400};
  }

  // `out` is captured by reference and has to outlive the operation. Its has_value() is the signal
  // tests wait on.
  template <class T>
  void spawn(asio::awaitable<T> op, std::optional<T>& out) {
    asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T v) {
      if (e) ADD_FAILURE() << "the operation threw";
      // Filled even after an exception, so the waiting step_until ends at once and the failure
      // shown is the throw, not a timeout.
      out.emplace(std::move(v));
    });
  }

  // Answers the next OPEN with `reply` (made for the session identity kSid
  // unless given); false when no OPEN came.
  bool answer_open(const Bytes& reply) {
    // Packets queued ahead of the OPEN are consumed and lost here, while those behind it stay
    // queued for the next reader.
    return step_until(io, [&] {
      while (auto p = gw.try_recv()) {
        if ((*p)[0] == wire::kOpen) {
          gw.send(reply);
          return true;
        }
      }
      return false;
    }, 5s);
  }

  // Performs a whole login: spawn, wait for the OPEN, acknowledge it, wait for the result. Failure
  // gives null, which callers must check before using the tunnel.
  std::shared_ptr<KelmorTunnel> open(Ipv4 ip = kIp, Method m = Method::Xor,
                                     const SessionId& sid = kSid) {
    std::optional<Result<std::shared_ptr<KelmorTunnel>>> r;
    spawn(open_owned(params(m), Dial{}), r);
    EXPECT_TRUE(answer_open(gw_packet(wire::kOpenAck, sid,
                                      ScriptedGateway::ack_body(ip, {}, method_wire(m)))));
    EXPECT_TRUE(step_until(io, [&] { return r.has_value(); }, 1s));
    if (!r || !*r) return nullptr;
    return **r;
  }

  // Every packet the gateway gets until `limit` of virtual time has passed.
  std::vector<Bytes> collect(Clock::duration limit, Clock::duration step = 50ms) {
    std::vector<Bytes> got;
    // The predicate never succeeds, so step_until runs for the full limit; the return value
    // carries nothing.
    step_until(io, [&] {
      while (auto p = gw.try_recv()) got.push_back(*p);
      return false;
    }, limit, step);
    return got;
  }
  // Steps until a packet of `type` arrives; returns it.
  std::optional<Bytes> await_type(std::uint8_t type, Clock::duration limit) {
    std::optional<Bytes> found;
    step_until(io, [&] {
      while (auto p = gw.try_recv()) {
        if ((*p)[0] == type) {
          found = *p;
          return true;
        }
      }
      return false;
    }, limit);
    return found;
  }

  asio::io_context io;
  ScriptedGateway gw;
  std::shared_ptr<FakeStackState> stack;
};

// Reads n little-endian bytes by starting at the highest one: 40 4B 4C 00 gives 0x004C4B40, which
// is 5000000. There is no bounds check, so callers verify the packet size first.
std::uint64_t le(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

TEST_F(KelmorTunnelTest, SilentGatewayGetsFiveOpensAndTheLoginTimesOutAt13s) {
  std::optional<Result<TunnelLogin>> r;
  const auto t0 = Clock::now();
  spawn(login_owned(params(), Dial{}), r);
  std::vector<Clock::duration> opens;
  // The login ends with an error, yet has_value() still becomes true, because the optional holds a
  // Result whichever way it went.
  ASSERT_TRUE(step_until(io, [&] {
    while (auto p = gw.try_recv()) {
      EXPECT_EQ((*p)[0], wire::kOpen);
      opens.push_back(Clock::now() - t0);
    }
    return r.has_value();
  }, 20s));
  ASSERT_EQ(opens.size(), 5u);
  for (std::size_t i = 0; i < opens.size(); ++i) {
    // OPENs are due at 0, 3, 6, 9 and 12 s, and the login gives up at 13 s, one second after the
    // last. The 200 ms of slack covers the steps in which virtual time moves.
    EXPECT_GE(opens[i], std::chrono::seconds(3 * i));
    EXPECT_LT(opens[i], std::chrono::seconds(3 * i) + 200ms);
  }
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 13s);
  EXPECT_LT(took, 13s + 200ms);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
  EXPECT_EQ(r->error().to_string(),
            "kelmor: no OPENACK from 127.0.0.1:" + std::to_string(gw.port()) + " within 13s");
}

// Runs one login per row against the same gateway, with noise sent before the real reply, and
// checks either the error or the negotiated values.
TEST_F(KelmorTunnelTest, LoginOutcomes) {
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<ErrorKind> kind;
    std::string text;  // error text, after the gateway's name when it starts with ':'
    std::uint16_t mtu = 0;
    Method method = Method::None;
    Ipv4 route{};
  };
  const auto ack = [](Bytes body) { return gw_packet(wire::kOpenAck, kSid, std::move(body)); };
  // The reason goes out as bare text without a type and length. For "account expired" the parser
  // reads 'c' (99) as a length, finds it larger than the 15 bytes present, and falls back to
  // taking the whole printable body.
  const auto rej = [](std::string_view t) {
    return gw_packet(wire::kOpenRej, kSid, Bytes(t.begin(), t.end()));
  };
  // The MTU rows show the bounds: 1200 is taken as offered, 1600 is held to the 1400 asked for,
  // 500 is raised to 576, and a missing value leaves 1400. A missing method means Method::None,
  // although the client asked for Xor.
  const std::vector<Case> cases = {
      {"credential", rej("account expired"), ErrorKind::permission_denied,
       ": account expired (2104: account expired)"},
      {"other", rej("resource pool full or empty"), ErrorKind::connection_refused,
       ": resource pool full or empty (2115: resource pool full or empty)"},
      {"no tunnel ip", ack({8, 3, 1}), ErrorKind::invalid_data,
       "kelmor: OPENACK carries no tunnel IP"},
      {"smaller mtu", ack(ScriptedGateway::ack_body(kIp, Ipv4{10, 0, 0, 1}, 2, 1200)), {}, "",
       1200, Method::Aes, {10, 0, 0, 1}},
      {"larger mtu", ack(ScriptedGateway::ack_body(kIp, {}, 1, 1600)), {}, "", 1400, Method::Xor,
       kIp},
      {"tiny mtu", ack(ScriptedGateway::ack_body(kIp, {}, 0, 500)), {}, "", 576, Method::None,
       kIp},
      {"no method", ack({4, 6, 10, 0, 0, 2}), {}, "", 1400, Method::None, kIp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<TunnelLogin>> r;
    spawn(login_owned(params(Method::Xor), Dial{}), r);
    // Noise first: a bad tag, an unknown type and a malformed OPENACK are ignored.
    ASSERT_TRUE(step_until(io, [&] { return gw.try_recv().has_value(); }, 2s));
    Bytes bad = c.reply;
    // Byte 9 lies inside the tag, which fills bytes 8 to 23, so the head and body stay intact and
    // the packet fails on its signature alone.
    bad[9] ^= 1;
    gw.send(bad);
    gw.send(gw_packet(99, kSid, {}));
    gw.send(ack({4, 6, 1, 1, 1, 1, 8, 3, 7}));
    gw.send(c.reply);
    ASSERT_TRUE(step_until(io, [&] { return r.has_value(); }, 2s));
    if (c.kind) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind(), *c.kind);
      // A leading ':' marks a gateway rejection, whose message names the address and port; the
      // port is known at run time, so the text is put together here.
      const std::string want = c.text[0] == ':' ? "kelmor: gateway 127.0.0.1:" +
                                                      std::to_string(gw.port()) +
                                                      " rejected login" + c.text
                                                : c.text;
      EXPECT_EQ(r->error().to_string(), want);
    } else {
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->mtu, c.mtu);
      EXPECT_EQ((*r)->cipher->method(), c.method);
      EXPECT_EQ((*r)->tunnel_ip, kIp);
      EXPECT_EQ((*r)->route_gateway, c.route);
      EXPECT_EQ((*r)->session, kSid);
    }
  }
}

TEST_F(KelmorTunnelTest, EchoCadenceAndRoundTripStatistics) {
  auto t = open();
  ASSERT_TRUE(t);
  const auto start = Clock::now();
  // Three unanswered ECHOs, one per 2 s tick.
  std::vector<Bytes> echoes;
  // Three seconds are enough for the next 2 s tick but too short for two of them, so a skipped
  // ECHO fails the test.
  for (int i = 0; i < 3; ++i) {
    auto e = await_type(wire::kEcho, 3s);
    ASSERT_TRUE(e);
    echoes.push_back(*e);
  }
  for (const Bytes& e : echoes) {
    // 44 bytes are 24 of head and tag, an 8-byte time stamp at offset 24, and three 4-byte
    // statistics at 32, 36 and 40.
    ASSERT_EQ(e.size(), 44u);
    EXPECT_EQ(Bytes(e.begin() + 2, e.begin() + 8), Bytes(kSid.begin(), kSid.end()));
    EXPECT_EQ(e[1], 1);  // xor
  }
  EXPECT_EQ(le(echoes[0], 36, 4), 5000000u);
  // The stamps count microseconds, so ECHOs one tick apart differ by at least 2000000.
  EXPECT_EQ(le(echoes[2], 24, 8) - le(echoes[1], 24, 8) >= 2000000, true);
  (void)start;
  // After the third unanswered ECHO: 0, 5000000, 0. Answer the fourth after 30 ms.
  auto fourth = await_type(wire::kEcho, 3s);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(le(*fourth, 32, 4), 0u);
  EXPECT_EQ(le(*fourth, 36, 4), 5000000u);
  EXPECT_EQ(le(*fourth, 40, 4), 0u);
  Clock::advance(30ms);
  // The reply returns the ECHO's own stamp unchanged; the round trip is worked out from it, so any
  // other value would give a false time.
  Bytes body(fourth->begin() + 24, fourth->begin() + 32);
  gw.send(gw_packet(wire::kEchoReply, kSid, body));
  auto fifth = await_type(wire::kEcho, 3s);
  ASSERT_TRUE(fifth);
  // At least the 30 ms advanced above, in microseconds. The upper bound leaves room for the
  // stepping before the reply is handled.
  const auto rtt = le(*fifth, 32, 4);
  EXPECT_GE(rtt, 30000u);
  EXPECT_LT(rtt, 200000u);
  // With one sample taken, the three statistics agree, and the initial 5000000 in the second field
  // has been replaced.
  EXPECT_EQ(le(*fifth, 36, 4), rtt);
  EXPECT_EQ(le(*fifth, 40, 4), rtt);
}

// A gateway that sends nothing that counts as traffic is given up after about 20 s. The tunnel
// then closes the old session, logs in again and goes on under the new identity.
TEST_F(KelmorTunnelTest, SilenceThenReloginWithAClosePerAttempt) {
  auto t = open();
  ASSERT_TRUE(t);
  const auto opened = Clock::now();
  // FRAGMENTs alone do not count as traffic.
  std::optional<Bytes> close;
  ASSERT_TRUE(step_until(io, [&] {
    while (auto p = gw.try_recv()) {
      if ((*p)[0] == wire::kClose) close = *p;
    }
    // The length word is little-endian: 00 00 08 00 reads as 0x00080000, and shifting it right by
    // 15 gives 16.
    Bytes frag{0, 0, 0, 1, 0, 0, 0x08, 0};  // id 1, half 0, length 16
    frag.resize(8 + 16, 0);
    gw.send(gw_packet(wire::kFragment, kSid, frag, false));
    return close.has_value();
  }, 30s, 200ms));
  const auto silent_for = Clock::now() - opened;
  // The limit is 20 s; the 3 s above it allow for the tick at which silence is noticed and for the
  // 200 ms steps used here.
  EXPECT_GT(silent_for, 20s);
  EXPECT_LE(silent_for, 23s);
  EXPECT_EQ(Bytes(close->begin() + 2, close->begin() + 8), Bytes(kSid.begin(), kSid.end()));
  // The new session has the same tunnel address as the old one, so the tunnel carries on after a
  // single relogin.
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenAck, kSid2, ScriptedGateway::ack_body(kIp))));
  // The next ECHO carries the new session.
  auto e = await_type(wire::kEcho, 3s);
  ASSERT_TRUE(e);
  EXPECT_EQ(Bytes(e->begin() + 2, e->begin() + 8), Bytes(kSid2.begin(), kSid2.end()));
  EXPECT_TRUE(t->is_alive());
}

TEST_F(KelmorTunnelTest, GatewayCloseOfTheCurrentSessionStartsARelogin) {
  auto t = open();
  ASSERT_TRUE(t);
  gw.send(gw_packet(wire::kClose, kSid2, {}, false));  // another session: ignored
  // Half a second of stepping gives a wrongly triggered relogin time to show its OPEN.
  const auto got = collect(500ms);
  for (const Bytes& p : got) EXPECT_NE(p[0], wire::kOpen);
  // This CLOSE is the bare 8-byte head, a form the parser accepts without a tag.
  gw.send(gw_packet(wire::kClose, kSid, {}, false));
  auto open_again = await_type(wire::kOpen, 2s);
  ASSERT_TRUE(open_again);
}

TEST_F(KelmorTunnelTest, DataBothWaysAndOnlyPacketsForTheTunnelAddress) {
  for (Method m : {Method::None, Method::Xor, Method::Aes}) {
    SCOPED_TRACE(static_cast<int>(m));
    // The three tunnels report into one shared state, so packets received in the previous round
    // have to go first.
    stack->received.clear();
    auto t = open(kIp, m);
    ASSERT_TRUE(t);
    const DataCipher cipher(m, "alice", "secret");
    // Client to gateway.
    const Bytes out_packet = ipv4_packet({10, 9, 9, 9}, 13);
    stack->to_send.push_back(out_packet);
    // Queuing a packet in the fake stack wakes nobody; the notifier makes the tunnel look for
    // outgoing data.
    t->shared().notifier.notify();
    auto d = await_type(m == Method::None ? wire::kDataPlain : wire::kDataSealed, 1s);
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)[1], method_wire(m));
    Bytes payload(d->begin() + 8, d->end());
    // The packet has 20 header and 13 payload bytes, 33 in all. Xor keeps that length, while AES
    // pads to the next multiple of 16, which is 48.
    EXPECT_EQ(payload.size(), m == Method::Aes ? 48u : 33u);
    ASSERT_TRUE(cipher.open_in_place(payload));
    // Opening leaves the AES padding in place, so the comparison stops at the original 33 bytes.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 33), out_packet);
    // Gateway to client: one for the tunnel address, one for another.
    for (Ipv4 dst : {kIp, Ipv4{10, 0, 0, 3}}) {
      Bytes in = ipv4_packet(dst, 7);
      const bool sealed = m != Method::None;
      cipher.seal_in_place(in);
      gw.send(gw_packet(sealed ? wire::kDataSealedIn : wire::kDataPlainIn, kSid, in, false));
    }
    ASSERT_TRUE(step_until(io, [&] { return !stack->received.empty(); }, 1s));
    collect(200ms);
    ASSERT_EQ(stack->received.size(), 1u);
    EXPECT_EQ(stack->received[0], ipv4_packet(kIp, 7));  // padding cut at the total length
    // Gives up the test's reference, then steps on, so the old tunnel can wind down and its last
    // packets are drained before the next login.
    t.reset();
    collect(100ms);
  }
}

TEST_F(KelmorTunnelTest, FragmentsJoinWithinTheirLifetime) {
  auto t = open(kIp, Method::Xor);
  ASSERT_TRUE(t);
  const DataCipher cipher(Method::Xor, "alice", "secret");
  // Builds one half of a split packet: a big-endian id, then a little-endian word with the half
  // number in bit 0 and the length from bit 15 up. Half 1 with 20 bytes gives 0x000A0001, sent as
  // 01 00 0A 00.
  const auto frag = [](std::uint32_t id, std::uint8_t half, const Bytes& part) {
    Bytes b{static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    const std::uint32_t word = half | (static_cast<std::uint32_t>(part.size()) << 15);
    b.insert(b.end(), {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                       static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)});
    b.insert(b.end(), part.begin(), part.end());
    return gw_packet(wire::kFragment, kSid, b, false);
  };
  const Bytes plain = ipv4_packet(kIp, 30);
  Bytes sealed = plain;
  cipher.seal_in_place(sealed);
  // Cuts after 20 bytes, so the 50-byte packet becomes parts of 20 and 30 bytes; unequal parts
  // reveal a join in the wrong order.
  const auto half = [](const Bytes& b, int i) {
    return i == 0 ? Bytes(b.begin(), b.begin() + 20) : Bytes(b.begin() + 20, b.end());
  };
  struct Case {
    const char* name;
    const Bytes* whole;
    bool second_first;
    Clock::duration gap;
    bool joined;
  };
  // A plain pair must join on an Xor tunnel too, since the joined bytes may be plaintext or
  // sealed. The two gaps, 150 and 250 ms, lie on either side of the fragment lifetime.
  const std::vector<Case> cases = {
      {"plain, in order", &plain, false, 0ms, true},
      {"sealed, second half first", &sealed, true, 0ms, true},
      {"150 ms apart", &sealed, false, 150ms, true},
      {"250 ms apart", &sealed, false, 250ms, false},
  };
  std::uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack->received.clear();
    // A fresh id per case keeps a half left over from an earlier case from pairing with a new one.
    ++id;
    const int a = c.second_first ? 1 : 0;
    gw.send(frag(id, static_cast<std::uint8_t>(a), half(*c.whole, a)));
    // The first half must be taken in before the clock jumps; otherwise both halves would arrive
    // at the same virtual time and the gap would not be tested.
    collect(10ms, 10ms);
    Clock::advance(c.gap);
    gw.send(frag(id, static_cast<std::uint8_t>(1 - a), half(*c.whole, 1 - a)));
    collect(100ms);
    if (c.joined) {
      ASSERT_EQ(stack->received.size(), 1u);
      EXPECT_EQ(stack->received[0], plain);
    } else {
      EXPECT_TRUE(stack->received.empty());
    }
  }
  // A seventeenth pending fragment pushes out the first.
  {
    // Halves that never joined may still be held and would upset the count below. The inner scope
    // releases the mutex before the io loop is stepped again.
    std::lock_guard lock(t->shared().stack_mutex);
    t->shared().stack.fragments.clear();
  }
  // Ids 1000 to 1016 all send half 0, so none can join. With room for 16, the oldest, 1000, is
  // pushed out and 1001 becomes the front.
  for (std::uint32_t i = 0; i < 17; ++i) gw.send(frag(1000 + i, 0, half(plain, 0)));
  collect(20ms, 10ms);
  std::lock_guard lock(t->shared().stack_mutex);
  ASSERT_EQ(t->shared().stack.fragments.size(), 16u);
  EXPECT_EQ(t->shared().stack.fragments.front().id, 1001u);
}

TEST_F(KelmorTunnelTest, IdleTunnelEndsAt120sAndTellsTheGateway) {
  auto t = open();
  ASSERT_TRUE(t);
  const auto opened = Clock::now();
  std::optional<Bytes> close;
  ASSERT_TRUE(step_until(io, [&] {
    while (auto p = gw.try_recv()) {
      if ((*p)[0] == wire::kEcho) {
        // Answering every ECHO keeps the 20 s silence rule from starting a relogin, so the idle
        // limit is what ends the tunnel. It also shows that ECHO traffic does not count as use.
        gw.send(gw_packet(wire::kEchoReply, kSid, Bytes(p->begin() + 24, p->begin() + 32)));
      }
      if ((*p)[0] == wire::kClose) close = *p;
    }
    return close.has_value();
  }, 130s, 250ms));
  const auto lived = Clock::now() - opened;
  EXPECT_GE(lived, 120s);
  EXPECT_LE(lived, 123s);
  EXPECT_FALSE(t->is_alive());
  std::lock_guard lock(t->shared().stack_mutex);
  // A connection attempt after the end must report why the tunnel is gone instead of a general
  // failure.
  auto s = t->shared().stack.open({{10, 9, 9, 9}, 80});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::not_connected);
  EXPECT_EQ(s.error().to_string(), "kelmor: tunnel closed after idling");
}

TEST_F(KelmorTunnelTest, ReloginWithANewAddressTriesOnceMoreThenAbortsConnections) {
  auto t = open();
  ASSERT_TRUE(t);
  std::vector<SocketHandle> handles;
  {
    std::lock_guard lock(t->shared().stack_mutex);
    for (int i = 0; i < 2; ++i) {
      auto o = t->shared().stack.open({{10, 9, 9, 9}, 80});
      ASSERT_TRUE(o);
      // 49152 is the start of the dynamic port range, from which local ports are drawn.
      EXPECT_GE(o->local_port, 49152);
      EXPECT_EQ(o->local_ip, kIp);
      handles.push_back(o->handle);
    }
    auto bad = t->shared().stack.open({{10, 9, 9, 9}, 0});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string(), "kelmor: connect to 10.9.9.9:0: unaddressable destination");
  }
  gw.send(gw_packet(wire::kClose, kSid, {}, false));
  const Ipv4 other{10, 0, 0, 9};
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenAck, kSid2, ScriptedGateway::ack_body(other))));
  // The new session is closed and the login runs again.
  auto close_new = await_type(wire::kClose, 2s);
  ASSERT_TRUE(close_new);
  EXPECT_EQ(Bytes(close_new->begin() + 2, close_new->begin() + 8), Bytes(kSid2.begin(), kSid2.end()));
  // The second answer names the new address again, and this time it is accepted.
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenAck, kSid, ScriptedGateway::ack_body(other))));
  // A second interface means the stack was rebuilt for the new address. Connections bound to the
  // old one cannot continue, so each handle must have been aborted exactly once.
  ASSERT_TRUE(step_until(io, [&] { return stack->interfaces.size() == 2; }, 3s));
  EXPECT_EQ(stack->interfaces.back().first, other);
  for (SocketHandle h : handles) EXPECT_EQ(stack->sockets[h].aborts, 1);
  EXPECT_TRUE(t->is_alive());
}

TEST_F(KelmorTunnelTest, CredentialRejectionDuringReloginTakesTheTunnelDown) {
  auto t = open();
  ASSERT_TRUE(t);
  gw.send(gw_packet(wire::kClose, kSid, {}, false));
  const std::string reason = "invalid password";
  // "PASS" in the text maps to code 2105, a credential error, so the tunnel ends instead of trying
  // the login again.
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenRej, kSid, Bytes(reason.begin(), reason.end()))));
  ASSERT_TRUE(step_until(io, [&] { return !t->is_alive(); }, 2s));
  std::lock_guard lock(t->shared().stack_mutex);
  const Error e = t->shared().stack.down->to_error();
  EXPECT_EQ(e.kind(), ErrorKind::permission_denied);
  EXPECT_NE(e.to_string().find("rejected login: invalid password (2105"), std::string::npos);
}

TEST_F(KelmorTunnelTest, KillSendsOneCloseAndKeepsTheFirstReason) {
  auto t = open();
  ASSERT_TRUE(t);
  t->shared().kill(TunnelDown::shutdown());
  // A later reason must not replace the first one, nor lead to a second CLOSE.
  t->shared().kill(TunnelDown::idle());
  Dial d;
  d.resolver = std::shared_ptr<sys::RemoteResolver>(nullptr);
  // A tunnel that has ended must not take up a new dial, or it would hold on to it for no use.
  t->refresh_dial(d);
  EXPECT_FALSE(t->shared().dial_present());
  int closes = 0;
  for (const Bytes& p : collect(300ms)) closes += p[0] == wire::kClose;
  EXPECT_EQ(closes, 1);
  std::lock_guard lock(t->shared().stack_mutex);
  EXPECT_EQ(t->shared().stack.down->display(), "kelmor: tunnel shut down");
}

TEST(KelmorDevice, MtuAndPacketChecks) {
  // The expected values are 20 header bytes plus a multiple of 8, the unit of IPv4 fragment
  // offsets: 1400 - 20 = 1380 goes down to 1376, giving 1396, while 1404 - 20 = 1384 already fits.
  EXPECT_EQ(QueueDevice::device_mtu(1400), 1396u);
  EXPECT_EQ(QueueDevice::device_mtu(1404), 1404u);
  EXPECT_EQ(QueueDevice::device_mtu(1500), 1500u);
  EXPECT_EQ(QueueDevice::device_mtu(576), 572u);
  Stack s;
  s.login.tunnel_ip = kIp;
  Bytes p = ipv4_packet(kIp, 1370);
  p[2] = 0x05, p[3] = 0x6E;  // total length 1390 of 1390+? bytes
  // Adds ten bytes past the stated total length of 1390. They stand for cipher padding and must be
  // cut, not cause a drop.
  p.resize(1400, 0);
  s.deliver(p);
  Bytes too_long = ipv4_packet(kIp, 10);
  // States 31 bytes where 30 are present, so the packet is dropped as malformed.
  too_long[3] += 1;
  s.deliver(too_long);
  Bytes v6(40, 0);
  v6[0] = 0x60;
  s.deliver(v6);
  ASSERT_EQ(s.device.rx.size(), 1u);
  EXPECT_EQ(s.device.rx[0].length, 1390u);
  // Malformed packets do not count as foreign; that counter is for valid ones sent to another
  // address.
  EXPECT_EQ(s.foreign_dropped, 0u);
  // Well-formed packets for another address (another tunnel's, the host's)
  // never reach the stack; they are counted.
  for (const Ipv4 other : {Ipv4{10, 0, 0, 130}, Ipv4{127, 0, 0, 1}}) s.deliver(ipv4_packet(other));
  EXPECT_EQ(s.device.rx.size(), 1u);
  EXPECT_EQ(s.foreign_dropped, 2u);
  const DataCipher none(Method::None, "", "");
  EXPECT_TRUE(fragment_plaintext(ipv4_packet(kIp), none).has_value());
  Bytes broken = ipv4_packet(kIp);
  // Byte 10 belongs to the IPv4 header checksum, which is what tells a plaintext packet from
  // noise.
  broken[10] ^= 1;
  EXPECT_FALSE(fragment_plaintext(broken, none).has_value());
}

// A port the stack still holds for a connection the table has let go (lwIP
// keeps it through TIME-WAIT) is taken like one in the table: open draws
// another, up to its 64 draws.
TEST(KelmorStackOpen, PortsTheStackStillHoldsAreDrawnAgain) {
  struct Case {
    int in_use;
    bool opens;
  };
  // With 63 ports held, the 64th and last draw succeeds; with 64 held, every draw fails and
  // nothing may be left in the table.
  for (const Case c : {Case{0, true}, Case{3, true}, Case{63, true}, Case{64, false}}) {
    auto state = std::make_shared<FakeStackState>();
    state->ports_in_use = c.in_use;
    Stack s;
    s.net = std::make_unique<FakeStack>(state);
    s.login.tunnel_ip = kIp;
    auto o = s.open({{10, 9, 9, 9}, 80});
    ASSERT_EQ(o.has_value(), c.opens) << c.in_use;
    if (o) {
      EXPECT_GE(o->local_port, 49152);
      EXPECT_EQ(s.tcp.size(), 1u);
      EXPECT_EQ(state->connects, c.in_use + 1);
    } else {
      EXPECT_EQ(o.error().kind(), ErrorKind::addr_in_use);
      EXPECT_EQ(o.error().to_string(), "kelmor: no free local port");
      EXPECT_TRUE(s.tcp.empty());
    }
  }
}

// ---- registry ----

TEST_F(KelmorTunnelTest, RegistryBuildsOnceForTenCallers) {
  const Params p = params();
  // Sized up front, because the completion handlers keep references to the elements and growing
  // the vector would move them.
  std::vector<std::optional<Result<std::shared_ptr<KelmorTunnel>>>> r(10);
  // All ten calls are queued before the loop runs, so they overlap and have to share one build.
  for (auto& one : r) spawn(acquire_owned(p, Dial{}), one);
  int opens = 0;
  ASSERT_TRUE(step_until(io, [&] {
    while (auto pk = gw.try_recv()) {
      if ((*pk)[0] == wire::kOpen) {
        // Answers every OPEN instead of the first alone, so a second build would be counted and
        // not just hang.
        ++opens;
        gw.send(gw_packet(wire::kOpenAck, kSid, ScriptedGateway::ack_body(kIp)));
      }
    }
    return std::all_of(r.begin(), r.end(), [](auto& x) { return x.has_value(); });
  }, 5s));
  EXPECT_EQ(opens, 1);
  for (auto& one : r) {
    ASSERT_TRUE(*one);
    EXPECT_EQ(one->value().get(), r[0]->value().get());
  }
  // A second key (another salt) gets a tunnel of its own.
  Params q = p;
  q.salt = "other";
  std::optional<Result<std::shared_ptr<KelmorTunnel>>> r2;
  spawn(acquire_owned(q, Dial{}), r2);
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenAck, kSid2, ScriptedGateway::ack_body(kIp))));
  ASSERT_TRUE(step_until(io, [&] { return r2.has_value(); }, 2s));
  ASSERT_TRUE(*r2);
  EXPECT_NE(r2->value().get(), r[0]->value().get());
}

TEST_F(KelmorTunnelTest, RegistryRemembersACredentialRejectionFor30s) {
  const Params p = params(Method::Xor, "bob");
  // Runs one acquire to its end and counts the OPENs the gateway saw, which tells a remembered
  // failure from a real login.
  const auto attempt = [&](bool expect_open) {
    std::optional<Result<std::shared_ptr<KelmorTunnel>>> r;
    spawn(acquire_owned(p, Dial{}), r);
    int opens = 0;
    EXPECT_TRUE(step_until(io, [&] {
      while (auto pk = gw.try_recv()) {
        if ((*pk)[0] == wire::kOpen) {
          ++opens;
          // Here the reason is a proper element: type 16, then length 18, which is 2 header bytes
          // plus 16 characters.
          gw.send(gw_packet(wire::kOpenRej, kSid, {16, 18, 'i', 'n', 'v', 'a', 'l', 'i', 'd', ' ',
                                                   'p', 'a', 's', 's', 'w', 'o', 'r', 'd'}));
        }
      }
      return r.has_value();
    }, 3s));
    EXPECT_EQ(opens, expect_open ? 1 : 0);
    return *r;
  };
  const auto first = attempt(true);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), ErrorKind::permission_denied);
  // 29 s after the rejection the stored error is still returned without an OPEN; 2 s more passes
  // the 30 s limit and the gateway is asked again.
  Clock::advance(29s);
  const auto second = attempt(false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), first.error());
  Clock::advance(2s);
  const auto third = attempt(true);
  EXPECT_FALSE(third);
}

TEST_F(KelmorTunnelTest, RegistryRemembersOtherFailuresFor3sAndDropsDeadTunnels) {
  const Params p = params(Method::Xor, "carol");
  std::optional<Result<std::shared_ptr<KelmorTunnel>>> r;
  spawn(acquire_owned(p, Dial{}), r);
  // "BUSY" matches no reject keyword and no credential phrase, so the failure counts as a refusal
  // and is kept for the short time.
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenRej, kSid, {'B', 'U', 'S', 'Y'})));
  ASSERT_TRUE(step_until(io, [&] { return r.has_value(); }, 2s));
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::connection_refused);
  Clock::advance(3s);
  // Without the reset, has_value() would still be true from the last call and the wait would end
  // at once.
  r.reset();
  spawn(acquire_owned(p, Dial{}), r);
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenAck, kSid, ScriptedGateway::ack_body(kIp))));
  ASSERT_TRUE(step_until(io, [&] { return r.has_value(); }, 2s));
  ASSERT_TRUE(*r);
  auto first = r->value();
  // The registry still knows this tunnel, but the next acquire must see that it is dead and log in
  // anew.
  first->shared().kill(TunnelDown::shutdown());
  r.reset();
  spawn(acquire_owned(p, Dial{}), r);
  ASSERT_TRUE(answer_open(gw_packet(wire::kOpenAck, kSid2, ScriptedGateway::ack_body(kIp))));
  ASSERT_TRUE(step_until(io, [&] { return r.has_value(); }, 2s));
  ASSERT_TRUE(*r);
  EXPECT_NE(r->value().get(), first.get());
  // When every user is gone and the tunnel ended, its entry goes.
  first.reset();
  // The registry is reached through free functions and may hold entries of other tests, so the
  // size is compared with its earlier value, not a fixed number.
  const auto entries = registry::size();
  r->value()->shared().kill(TunnelDown::shutdown());
  r.reset();
  // The entry goes once the tunnel has wound down, which needs the io loop to run for a moment.
  collect(200ms);
  EXPECT_LT(registry::size(), entries);
}

}  // namespace
}  // namespace zorvik::kelmor

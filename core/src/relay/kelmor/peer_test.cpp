// The tunnel client against the independent test gateway (tests/peers/kelmor):
// the gateway's own vectors for the tag, the credential block and the data
// ciphers, logins and their rejections, and packets both ways.
#include "relay/kelmor/tunnel.hpp"

#include "relay/kelmor/kelmor_test_support.hpp"
#include "tests/peers/peer_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace zorvik::kelmor {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace asio = boost::asio;
using zorvik::testing::PeerProcess;

// A lone "-" stands for an empty field, since reading words with >> would skip an empty one and
// shift the rest. "0a1f" gives the bytes 0A and 1F.
Bytes unhex(const std::string& h) {
  Bytes out;
  if (h == "-") return out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The gateway is started with the client's own tag, so both sides sign with the same value.
std::vector<std::string> peer_args(std::vector<std::string> extra) {
  std::vector<std::string> a{KELMOR_PEER_PATH, "-tag", std::to_string(settings::kelmor_tag)};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(KelmorPeer, VectorsFromTheGatewayMatchTheClient) {
  PeerProcess peer(peer_args({"-vectors"}));
  ASSERT_TRUE(peer.wait_for("data 2 "));
  // The first wait can end in the middle of a line; this one waits for the newline that completes
  // it.
  peer.wait_for("\n", peer.output().rfind("data 2 "));
  // Allows 500 * 10 ms = 5 s for the process to exit, so that the output is complete before it is
  // parsed.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500 && peer.running(); ++i) std::this_thread::sleep_for(10ms);
    return !peer.running();
  }());
  std::istringstream in(peer.output());
  std::string kind;
  int tags = 0, creds = 0, datas = 0;
  while (in >> kind) {
    if (kind == "tag") {
      std::string head, tag;
      in >> head >> tag;
      const Bytes h = unhex(head);
      const Tag t = wire::sign(std::span<const std::uint8_t, 8>(h.data(), 8));
      EXPECT_EQ(Bytes(t.begin(), t.end()), unhex(tag));
      ++tags;
    } else if (kind == "credential") {
      std::string u, p, s, block;
      in >> u >> p >> s >> block;
      const auto b = wire::credential_block(text_of(unhex(u)), text_of(unhex(p)), text_of(unhex(s)));
      EXPECT_EQ(Bytes(b.begin(), b.end()), unhex(block));
      ++creds;
    } else if (kind == "data") {
      int m = 0;
      std::string plain, sealed;
      in >> m >> plain >> sealed;
      // The data vectors carry no credentials, so the names here must be the ones the gateway used
      // to make them.
      const DataCipher c(static_cast<Method>(m), "alice", "secret");
      Bytes buf = unhex(plain);
      c.seal_in_place(buf);
      EXPECT_EQ(buf, unhex(sealed)) << "method " << m << " length " << unhex(plain).size();
      Bytes back = unhex(sealed);
      ASSERT_TRUE(c.open_in_place(back));
      // Opening may leave bytes beyond the plain text, so the buffer is cut to the expected length
      // and only that part is compared.
      back.resize(unhex(plain).size());
      EXPECT_EQ(back, unhex(plain));
      ++datas;
    }
  }
  // The loop skips words it does not know, so without these counts an output with missing or
  // renamed vectors would pass unnoticed.
  EXPECT_EQ(tags, 1);
  EXPECT_EQ(creds, 2);
  EXPECT_EQ(datas, 18);
}

// Runs the real tunnel client against a gateway process, with a fake stack in place of lwIP. The
// factory hands each tunnel a stack that shares one state object, through which a test injects
// outgoing packets and reads what arrived.
class KelmorPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::use_manual();
    stack = std::make_shared<FakeStackState>();
    set_stack_factory([s = stack](const TunnelLogin&) { return std::make_unique<FakeStack>(s); });
  }
  // The factory holds this test's state, so it is taken out before another test can use it.
  void TearDown() override { set_stack_factory(nullptr); }

  // Starts a new gateway, replacing any earlier one, and returns the port it printed: "LISTEN
  // 40123" gives 40123, because stoi stops at the first character that is no digit.
  std::uint16_t start(std::vector<std::string> extra) {
    peer.emplace(peer_args(std::move(extra)));
    EXPECT_TRUE(peer->wait_for("LISTEN "));
    const std::string& out = peer->output();
    return static_cast<std::uint16_t>(std::stoi(out.substr(out.find("LISTEN ") + 7)));
  }
  // The salt is always "salt1", so a gateway user registered with another salt cannot log in
  // through these parameters.
  Params params(std::uint16_t port, std::string user, std::string password, Method m) {
    return Params{Address(SocketAddr::v4({127, 0, 0, 1}, port)), std::move(user),
                  std::move(password), "salt1", m, 1400};
  }
  // The outer optional is empty if the attempt never finished; the Result inside tells whether the
  // login worked. The 15 s limit leaves room for the client's own 13 s time-out to be reported
  // first.
  std::optional<Result<std::shared_ptr<KelmorTunnel>>> open(const Params& p) {
    std::optional<Result<std::shared_ptr<KelmorTunnel>>> r;
    asio::co_spawn(io, open_tunnel_owned(p), [&r](std::exception_ptr, auto v) { r.emplace(std::move(v)); });
    step_until(io, [&] { return r.has_value(); }, 15s, 100ms);
    return r;
  }

  // Sends a 300-byte UDP datagram from the tunnel address to 10.0.0.1:7 and
  // expects the gateway's echo of it back, addresses and ports swapped.
  void expect_udp_round(KelmorTunnel& t) {
    // Packets from an earlier round would otherwise be taken for this round's echo.
    stack->received.clear();
    Ipv4 me;
    {
      // The lock covers only this read. It must be released before step_until runs the tunnel's
      // tasks on this same thread, since they use the same mutex.
      std::lock_guard lock(t.shared().stack_mutex);
      me = t.shared().stack.login.tunnel_ip;
    }
    Bytes pkt = ipv4_packet({10, 0, 0, 1}, 8 + 300);
    // Writing the assigned address into the source field invalidates the header checksum, so it is
    // computed again over the 20 bytes, with its own field zeroed first.
    std::copy(me.begin(), me.end(), pkt.begin() + 12);
    pkt[10] = pkt[11] = 0;
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (pkt[i] << 8) | pkt[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    pkt[10] = static_cast<std::uint8_t>(~sum >> 8);
    pkt[11] = static_cast<std::uint8_t>(~sum);
    pkt[20] = 0x30, pkt[21] = 0x39;  // source port 12345
    pkt[22] = 0, pkt[23] = 7;
    pkt[24] = 0x01, pkt[25] = 0x34;  // UDP length 308
    // A zero UDP checksum means "not computed" in IPv4, so no pseudo-header sum is needed.
    pkt[26] = pkt[27] = 0;
    stack->to_send.push_back(pkt);
    // Adding to the fake stack's queue tells the tunnel nothing; the notification makes it look.
    t.shared().notifier.notify();
    ASSERT_TRUE(step_until(io, [&] { return !stack->received.empty(); }, 3s)) << peer->output();
    const Bytes& back = stack->received[0];
    // The size is 20 + 8 + 300 = 328 bytes. When the gateway splits its reply, this also proves
    // that the pieces were joined before they reached the stack.
    ASSERT_EQ(back.size(), pkt.size());
    EXPECT_EQ(Bytes(back.begin() + 12, back.begin() + 16), (Bytes{10, 0, 0, 1}));
    EXPECT_EQ(Bytes(back.begin() + 16, back.begin() + 20), Bytes(me.begin(), me.end()));
    // The destination port's high byte now holds that of the old source port, 12345 = 0x3039.
    EXPECT_EQ(back[22], 0x30);
    // The payload starts at byte 28, after both headers; the headers themselves differ because of
    // the swap.
    EXPECT_EQ(Bytes(back.begin() + 28, back.end()), Bytes(pkt.begin() + 28, pkt.end()));
    EXPECT_EQ(peer->output().find("BAD"), std::string::npos) << peer->output();
  }

  asio::io_context io;
  std::optional<PeerProcess> peer;
  std::shared_ptr<FakeStackState> stack;
};

TEST_F(KelmorPeerTest, LoginAcceptedAndEachRejectionKind) {
  // dave is registered with the salt "other", so even his right password is refused as an invalid
  // one.
  const auto port = start({"-user", "alice:secret:salt1", "-user", "dave:pw:other",
                           "-reject", "bob=account expired", "-reject",
                           "carol=resource pool full or empty", "-reject",
                           "eve=\x1b[31mRED\nFAKE LOG LINE"});
  struct Case {
    const char* user;
    const char* password;
    // Empty means the login must succeed.
    std::optional<ErrorKind> kind;
    std::string reason;
  };
  // The reason text decides the error kind: credential and account problems give
  // permission_denied, while a full pool gives connection_refused. A text the client does not
  // know, as for eve, also gives connection_refused, carries no code, and has its control
  // characters written out as \x1b and \x0a, so it cannot start a line of its own in a log.
  const std::vector<Case> cases = {
      {"alice", "secret", {}, ""},
      {"alice", "wrong", ErrorKind::permission_denied, "invalid password (2105: invalid password)"},
      {"dave", "pw", ErrorKind::permission_denied, "invalid password (2105: invalid password)"},
      {"mallory", "x", ErrorKind::permission_denied, "invalid username (2102: invalid username)"},
      {"bob", "x", ErrorKind::permission_denied, "account expired (2104: account expired)"},
      {"carol", "x", ErrorKind::connection_refused,
       "resource pool full or empty (2115: resource pool full or empty)"},
      {"eve", "x", ErrorKind::connection_refused, "\\x1b[31mRED\\x0aFAKE LOG LINE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    auto r = open(params(port, c.user, c.password, Method::Aes));
    ASSERT_TRUE(r.has_value());
    if (!c.kind) {
      ASSERT_TRUE(*r) << r->error();
      auto& s = (*r).value()->shared();
      std::lock_guard lock(s.stack_mutex);
      EXPECT_EQ(s.stack.login.cipher->method(), Method::Aes);
      EXPECT_EQ(s.stack.login.route_gateway, (Ipv4{10, 0, 0, 1}));
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind(), *c.kind);
      EXPECT_EQ(r->error().to_string(), "kelmor: gateway 127.0.0.1:" + std::to_string(port) +
                                            " rejected login: " + c.reason);
    }
  }
  EXPECT_EQ(peer->output().find("BAD"), std::string::npos) << peer->output();
}

TEST_F(KelmorPeerTest, SilentGatewayTimesOut) {
  const auto port = start({"-silent"});
  const auto t0 = Clock::now();
  auto r = open(params(port, "alice", "secret", Method::Xor));
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind(), ErrorKind::timed_out);
  // Both readings come from the manual clock set in SetUp, so the 13 s are counted on that clock.
  EXPECT_GE(Clock::now() - t0, 13s);
  EXPECT_EQ(r->error().to_string(),
            "kelmor: no OPENACK from 127.0.0.1:" + std::to_string(port) + " within 13s");
}

// A UDP packet from the tunnel address to 10.0.0.1:7 comes back swapped; with
// -fragment-over it comes back as two FRAGMENTs.
TEST_F(KelmorPeerTest, PacketsBothWaysWithEveryMethodAndFragments) {
  // Six runs, each with its own gateway and login. The value 0 leaves replies whole, and 100 is
  // well below the 328-byte echo.
  for (const char* frag : {"0", "100"}) {
    for (Method m : {Method::None, Method::Xor, Method::Aes}) {
      SCOPED_TRACE(std::string("fragment-over ") + frag + " method " +
                   std::to_string(static_cast<int>(m)));
      const auto port = start({"-user", "alice:secret:salt1", "-fragment-over", frag});
      auto r = open(params(port, "alice", "secret", m));
      ASSERT_TRUE(r && *r);
      auto t = **r;
      // A failed ASSERT inside the helper only returns from the helper; this wrapper makes it end
      // the test too.
      ASSERT_NO_FATAL_FAILURE(expect_udp_round(*t));
      // Both t and r own the tunnel, so both must go before it is destroyed. The loop then runs
      // for 100 ms to let its remaining tasks finish while the gateway is still up.
      t.reset();
      r.reset();
      step_until(io, [] { return false; }, 100ms);
      peer.reset();
    }
  }
}

// An OPENACK slower than the client's 3-second wait: the client sends OPEN
// again and keeps the first answer that comes. The gateway takes the second
// OPEN for what it is, the same login sent again, so the session the client
// keeps is the one the gateway serves: the first datagram comes back.
TEST_F(KelmorPeerTest, LateOpenAckAfterARepeatedOpenLeavesAWorkingSession) {
  const auto port = start({"-user", "alice:secret:salt1", "-late-ack"});
  auto r = open(params(port, "alice", "secret", Method::Xor));
  ASSERT_TRUE(r && *r) << peer->output();
  EXPECT_NE(peer->output().find("HELD 10.0.0.2"), std::string::npos) << peer->output();
  // The same address as in the HELD line shows that the repeated OPEN did not receive a second
  // one.
  EXPECT_NE(peer->output().find("REPEAT alice 10.0.0.2"), std::string::npos) << peer->output();
  ASSERT_NO_FATAL_FAILURE(expect_udp_round(***r));
}

}  // namespace
}  // namespace zorvik::kelmor

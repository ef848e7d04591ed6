/*
 * Talks to running proxy servers over loopback sockets in raw bytes and checks what comes back.
 * One group sends whole, broken and cut requests and compares the answers; another leaves many
 * requests unfinished while good clients open tunnels, then checks both. The last test calls the
 * codec directly, without sockets. The socket tests start the servers before they dial, and they
 * must select an outbound for a request to get beyond the lookup of one.
 */
#include "inbound/socks/proxy_test_support.hpp"
#include "inbound/socks/socks_codec.hpp"

#include <gtest/gtest.h>

#include <poll.h>

namespace zorvik::proxy_test {
namespace {

// Lets a case be written as a greeting followed by a request, joined in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// High byte first, as ports travel on the wire: 1086 becomes 0x04, 0x3E.
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

class SocksReplies : public ServersFixture {};

// Every exchange: the client sends its bytes and half-closes; the server's
// whole answer until it closes must be exactly `reply` (or begin with
// `prefix`, for answers that carry the client's own port).
TEST_F(SocksReplies, EveryReplyByteForByte) {
  // Comes before the table, because the UDP ASSOCIATE case puts socks_port into its expected
  // reply.
  start_servers();
  // Without a selected outbound, CONNECT requests would be closed unanswered, as the next test
  // shows.
  select_socks5_outbound(testing::free_loopback_port());
  // A port with no listener, so that a direct connection to it is refused.
  const std::uint16_t closed = testing::free_loopback_port();
  const Bytes hello = {5, 1, 0};
  const Bytes to_loop80 = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  const std::string long_name(300, 'a');
  Bytes socks4a_long = {4, 1, 0, 80, 0, 0, 0, 1, 'u', 0};
  socks4a_long.insert(socks4a_long.end(), long_name.begin(), long_name.end());
  socks4a_long.push_back(0);
  // Here the long field is the user id. That is a read error for the server, so it closes without
  // any reply.
  Bytes socks4_long_user = {4, 1, 0, 80, 127, 0, 0, 1};
  socks4_long_user.insert(socks4_long_user.end(), long_name.begin(), long_name.end());
  socks4_long_user.push_back(0);

  struct Case {
    const char* name;
    Bytes sent;
    Bytes reply;
    bool prefix_only = false;
  };
  // In most SOCKS5 replies the first two bytes are the method choice and the rest answers the
  // request. For a cut request, 5, 0 accepts the method, then 5, 1, 0 reports a general failure
  // and 1, 127, 0, 0, 1 is the client's own IPv4 address; its port is not compared. The SOCKS4
  // codes 0x5B and 0x5C are 91 and 92. An empty reply means that the server closes without a word.
  const std::vector<Case> cases = {
      {"no auth offered, request cut", {5, 1, 0}, {5, 0, 5, 1, 0, 1, 127, 0, 0, 1}, true},
      {"02 before 00 picks 00", {5, 2, 2, 0}, {5, 0, 5, 1, 0, 1, 127, 0, 0, 1}, true},
      {"only 02 with no users", {5, 1, 2}, {5, 0xFF}},
      {"unknown method", {5, 1, 0x80}, {5, 0xFF}},
      {"no methods", {5, 0}, {5, 0xFF}},
      {"command 4", cat({hello, {5, 4, 0, 1, 127, 0, 0, 1, 0, 80}}),
       {5, 0, 5, 7, 0, 1, 127, 0, 0, 1}, true},
      {"address type 2", cat({hello, {5, 1, 0, 2}}), {5, 0, 5, 1, 0, 1, 127, 0, 0, 1}, true},
      {"bad request version", cat({hello, {4, 1, 0, 1}}), {5, 0, 5, 1, 0, 1, 127, 0, 0, 1}, true},
      {"cut request", cat({hello, {5, 1}}), {5, 0, 5, 1, 0, 1, 127, 0, 0, 1}, true},
      {"rejected target", cat({hello, {5, 1, 0, 1, 127, 0, 0, 2, 0, 80}}),
       {5, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"refused direct", cat({hello, {5, 1, 0, 1, 127, 0, 0, 1}, be16(closed)}),
       {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"bind", cat({hello, {5, 2, 0, 1, 127, 0, 0, 1, 0, 80}}),
       {5, 0, 5, 7, 0, 1, 127, 0, 0, 1, 0, 80}},
      {"udp associate", cat({hello, {5, 3, 0, 1, 0, 0, 0, 0, 0, 0}}),
       cat({{5, 0, 5, 0, 0, 1, 127, 0, 0, 1}, be16(socks_port)})},
      {"socks4 bind", {4, 2, 0, 80, 127, 0, 0, 1, 0}, {0, 0x5B, 0, 0, 0, 0, 0, 0}},
      {"socks4 rejected target", {4, 1, 0, 80, 127, 0, 0, 2, 0}, {0, 0x5B, 0, 0, 0, 0, 0, 0}},
      {"socks4a rejected name",
       cat({{4, 1, 0, 80, 0, 0, 0, 1, 0}, Bytes{'b', 'l', 'o', 'c', 'k', 'e', 'd', '.', 't', 'e', 's', 't', 0}}),
       {0, 0x5B, 0, 0, 0, 0, 0, 0}},
      {"socks4 refused", cat({{4, 1}, be16(closed), {127, 0, 0, 1, 0}}), {0, 0x5C, 0, 0, 0, 0, 0, 0}},
      {"socks4a name over 255 bytes", socks4a_long, {0, 0x5B, 0, 0, 0, 0, 0, 0}},
      {"socks4 user id over 255 bytes", socks4_long_user, {}},
      {"socks4 cut request", {4, 1, 0, 80, 127}, {}},
      {"tls record", {0x16, 3, 1}, {}},
      {"closed at once", {}, {}},
  };
  for (const auto& c : cases) {
    // Names the case in the failure message, since all cases share the same checks.
    SCOPED_TRACE(c.name);
    const int fd = dial(socks_port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.sent);
    ::shutdown(fd, SHUT_WR);
    // The half-close has to come before this read. The server would otherwise wait for the rest of
    // a cut request, or hold the UDP ASSOCIATE connection open, while the client waits here for
    // the end.
    const Bytes got = read_to_end(fd);
    ::close(fd);
    if (c.prefix_only) {
      // This must stop the test on failure, because the next line takes that many bytes from the
      // answer.
      ASSERT_GE(got.size(), c.reply.size());
      EXPECT_EQ(Bytes(got.begin(), got.begin() + c.reply.size()), c.reply);
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
}

TEST_F(SocksReplies, NoOutboundClosesWithoutReply) {
  start_servers();
  // Greeting and request go out together, without waiting for the method choice; the server reads
  // exact lengths, so the request stays in the stream for its next read.
  for (const Bytes& sent : {Bytes{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80},
                            Bytes{4, 1, 0, 80, 127, 0, 0, 1, 0}}) {
    const int fd = dial(socks_port);
    ASSERT_GE(fd, 0);
    send_all(fd, sent);
    // There is no half-close here, so the read ends because the server closes.
    const Bytes got = read_to_end(fd);
    ::close(fd);
    // Only the method choice of SOCKS5, no reply to the request.
    EXPECT_EQ(got, sent[0] == 5 ? Bytes({5, 0}) : Bytes{});
  }
}

// A listening socket the direct tunnels go to (blocking, accepts on demand).
struct Origin {
  // The port is left at 0, so the system picks a free one and getsockname reads it back.
  Origin() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 64);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Origin() { ::close(fd); }
  int accept_one() const {
    pollfd p{fd, POLLIN, 0};
    // A timeout after 20 s and a poll error both give -1, so a missing connection fails the test
    // instead of hanging it. The caller owns the returned descriptor.
    if (::poll(&p, 1, 20000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// True when the server closes the connection (after whatever it still sends) within a
// generous bound; false when the connection is still open then.
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  std::uint8_t buf[512];
  // Up to 100 reads throw away what the server still sends, such as the 5, 0 that a client with
  // only a greeting has not read yet.
  for (int i = 0; i < 100; ++i) {
    if (::poll(&p, 1, 30000) != 1) return false;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close gives 0 and a reset gives -1; both count as closed.
    if (n <= 0) return true;
  }
  return false;
}

class RequestTimeLimit : public ServersFixture {};

// Clients that connect and never finish their request hold no descriptor past the request
// time limit, and do not keep a good client from being served meanwhile; a tunnel, once open,
// keeps no idle limit.
TEST_F(RequestTimeLimit, UnfinishedRequestsAreClosedAndGoodClientsServed) {
  // The idle pause near the end follows from this value: 2 * 1000 ms.
  request_timeout = std::chrono::milliseconds(1000);
  start_servers();
  // A line must be selected for tunnels to open; mode 2 sends these targets direct.
  select_socks5_outbound(testing::free_loopback_port());
  Origin origin;
  struct Stuck {
    const char* name;
    bool http_port;
    std::string sent;
  };
  // Each entry stops at a different point: before the first byte, inside the greeting, after it,
  // or inside the address or the HTTP head. Strings with zero bytes give their length, because a
  // plain literal would stop at the first zero and "\x05\x01\x00" would shrink to two bytes.
  const std::vector<Stuck> stuck = {
      {"socks: nothing", false, ""},
      {"socks5: half a greeting", false, std::string("\x05", 1)},
      {"socks5: greeting only", false, std::string("\x05\x01\x00", 3)},
      {"socks5: half a request", false, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f", 8)},
      {"socks4: half a request", false, std::string("\x04\x01\x00\x50\x7f\x00", 6)},
      {"http on the socks port: half a head", false, "CONNECT 127.0.0.1:80 HTTP/1.1\r\nHo"},
      {"http: nothing", true, ""},
      {"http: half a head", true, "GET http://origin.test/ HTTP/1.1\r\nHost: ori"},
  };
  // The pointers stay valid because the table is const and never grows. Eight entries with 20
  // connections each keep 160 sockets open.
  std::vector<std::pair<const Stuck*, int>> open;
  for (const Stuck& s : stuck) {
    for (int i = 0; i < 20; ++i) {
      const int fd = dial(s.http_port ? http_port : socks_port);
      ASSERT_GE(fd, 0) << s.name;
      send_all(fd, Bytes(s.sent.begin(), s.sent.end()));
      open.emplace_back(&s, fd);
    }
  }

  // Good clients are served while the others hang on.
  const int socks_client = dial(socks_port);
  ASSERT_GE(socks_client, 0);
  send_all(socks_client, cat({{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1}, be16(origin.port)}));
  // Twelve bytes are the 2 of the method choice and the 10 of an IPv4 reply. Only the first six
  // are compared, since the bound address and port after them can vary.
  const Bytes reply = read_n(socks_client, 12);
  ASSERT_EQ(reply.size(), 12u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{5, 0, 5, 0, 0, 1}));
  // A connection arriving at the origin shows that the tunnel really reached its target.
  const int socks_far = origin.accept_one();
  ASSERT_GE(socks_far, 0);
  const int http_client = dial(http_port);
  ASSERT_GE(http_client, 0);
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(origin.port) + " HTTP/1.1\r\n\r\n";
  send_all(http_client, Bytes(connect.begin(), connect.end()));
  std::string head;
  // Reads one byte at a time so that nothing after the blank line is taken from the tunnel, and
  // gives up after 1000 bytes.
  for (int i = 0; i < 1000 && !head.ends_with("\r\n\r\n"); ++i) {
    const Bytes one = read_n(http_client, 1);
    if (one.empty()) break;
    head.push_back(static_cast<char>(one[0]));
  }
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  const int http_far = origin.accept_one();
  ASSERT_GE(http_far, 0);

  for (auto& [s, fd] : open) {
    EXPECT_TRUE(closed_by_server(fd)) << s->name;
    ::close(fd);
  }

  // Idle for twice the limit, the tunnels still carry data.
  std::this_thread::sleep_for(2 * request_timeout);
  // Each tunnel is tested in both directions, since one direction could stop while the other still
  // works.
  for (auto [near, far] : {std::pair{socks_client, socks_far}, std::pair{http_client, http_far}}) {
    send_all(near, {'p', 'i', 'n', 'g'});
    EXPECT_EQ(read_n(far, 4), (Bytes{'p', 'i', 'n', 'g'}));
    send_all(far, {'p', 'o', 'n', 'g'});
    EXPECT_EQ(read_n(near, 4), (Bytes{'p', 'o', 'n', 'g'}));
    ::close(near);
    ::close(far);
  }
}

TEST(SocksCodec, ReplyCodesOfErrors) {
  using socks5::Error;
  EXPECT_EQ(socks::as_reply(Error::with_byte(Error::Kind::UnsupportedCommand, 4)), 0x07);
  EXPECT_EQ(socks::as_reply(Error::io(zorvik::Error(ErrorKind::connection_refused))), 0x05);
  // An unknown address type reaches as_reply as an I/O error and so gives 1, not the 8 that Reply
  // has for it.
  EXPECT_EQ(socks::as_reply(Error::io(zorvik::Error(ErrorKind::other, "address typr not support"))),
            0x01);
  EXPECT_EQ(socks::as_reply(Error::reply(0x04)), 0x04);
  EXPECT_EQ(socks::tcp_response(0, Address(SocketAddr::v4({127, 0, 0, 1}, 1086))),
            (Bytes{5, 0, 0, 1, 0x7F, 0, 0, 1, 0x04, 0x3E}));
}

}  // namespace
}  // namespace zorvik::proxy_test

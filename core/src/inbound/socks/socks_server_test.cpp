#include "inbound/socks/proxy_test_support.hpp"
#include "inbound/socks/socks_codec.hpp"

#include <gtest/gtest.h>

namespace zorvik::proxy_test {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

class SocksReplies : public ServersFixture {};

// Every exchange: the client sends its bytes and half-closes; the server's
// whole answer until it closes must be exactly `reply` (or begin with
// `prefix`, for answers that carry the client's own port).
TEST_F(SocksReplies, EveryReplyByteForByte) {
  start_servers();
  select_socks5_outbound(testing::free_loopback_port());
  const std::uint16_t closed = testing::free_loopback_port();
  const Bytes hello = {5, 1, 0};
  const Bytes to_loop80 = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  const std::string long_name(300, 'a');
  Bytes socks4a_long = {4, 1, 0, 80, 0, 0, 0, 1, 'u', 0};
  socks4a_long.insert(socks4a_long.end(), long_name.begin(), long_name.end());
  socks4a_long.push_back(0);
  Bytes socks4_long_user = {4, 1, 0, 80, 127, 0, 0, 1};
  socks4_long_user.insert(socks4_long_user.end(), long_name.begin(), long_name.end());
  socks4_long_user.push_back(0);

  struct Case {
    const char* name;
    Bytes sent;
    Bytes reply;
    bool prefix_only = false;
  };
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
    SCOPED_TRACE(c.name);
    const int fd = dial(socks_port);
    ASSERT_GE(fd, 0);
    send_all(fd, c.sent);
    ::shutdown(fd, SHUT_WR);
    const Bytes got = read_to_end(fd);
    ::close(fd);
    if (c.prefix_only) {
      ASSERT_GE(got.size(), c.reply.size());
      EXPECT_EQ(Bytes(got.begin(), got.begin() + c.reply.size()), c.reply);
    } else {
      EXPECT_EQ(got, c.reply);
    }
  }
}

TEST_F(SocksReplies, NoOutboundClosesWithoutReply) {
  start_servers();
  for (const Bytes& sent : {Bytes{5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80},
                            Bytes{4, 1, 0, 80, 127, 0, 0, 1, 0}}) {
    const int fd = dial(socks_port);
    ASSERT_GE(fd, 0);
    send_all(fd, sent);
    const Bytes got = read_to_end(fd);
    ::close(fd);
    // Only the method choice of SOCKS5, no reply to the request.
    EXPECT_EQ(got, sent[0] == 5 ? Bytes({5, 0}) : Bytes{});
  }
}

TEST(SocksCodec, ReplyCodesOfErrors) {
  using socks5::Error;
  EXPECT_EQ(socks::as_reply(Error::with_byte(Error::Kind::UnsupportedCommand, 4)), 0x07);
  EXPECT_EQ(socks::as_reply(Error::io(zorvik::Error(ErrorKind::connection_refused))), 0x05);
  EXPECT_EQ(socks::as_reply(Error::io(zorvik::Error(ErrorKind::other, "address typr not support"))),
            0x01);
  EXPECT_EQ(socks::as_reply(Error::reply(0x04)), 0x04);
  EXPECT_EQ(socks::tcp_response(0, Address(SocketAddr::v4({127, 0, 0, 1}, 1086))),
            (Bytes{5, 0, 0, 1, 0x7F, 0, 0, 1, 0x04, 0x3E}));
}

}  // namespace
}  // namespace zorvik::proxy_test

// The direct connection of the routed stream: a name is looked up with the
// plain resolver (a local unbound serving a fixed zone) and the first IPv4
// address is connected, the first IPv6 address only when there is none; a
// name with no address fails with its own text.
#include "proxy/auto_proxy_stream.hpp"

#include "app/routing_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace zorvik {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;

class BypassedConnect : public routing_test::RoutingFixture {
 protected:
  void SetUp() override {
    RoutingFixture::SetUp();
    unbound = std::make_unique<routing_test::LocalUnbound>(
        dir, std::vector<std::string>{
                 "both.test. 300 IN AAAA ::1",
                 "both.test. 300 IN A 127.0.0.1",
                 "only6.test. 300 IN AAAA ::1",
                 "empty.test. 300 IN TXT nothing",
             });
    ASSERT_TRUE(unbound->ready) << testing::read_file_text(dir.file("unbound.log"));
    write_rule("default.conf", "[Rule]\n");
    auto c = base_config();
    c.dns.platform.bare = unbound->upstream();
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    context = std::make_shared<const Context>(std::move(*built));
  }

  Result<AutoProxyStream> connect(Address target) {
    auto out = testing::run_step(io, AutoProxyStream::connect_bypassed(context, std::move(target)));
    if (!out) return Error(ErrorKind::timed_out, "the connect did not finish");
    return std::move(*out);
  }

  asio::io_context io;
  std::unique_ptr<routing_test::LocalUnbound> unbound;
  std::shared_ptr<const Context> context;
};

TEST_F(BypassedConnect, FirstIpv4AddressElseFirstIpv6ElseItsOwnError) {
  // Listeners on one family each: only the expected address answers.
  ip::tcp::acceptor v4(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::tcp::acceptor v6(io);
  boost::system::error_code ec;
  v6.open(ip::tcp::v6(), ec);
  if (!ec) v6.set_option(ip::v6_only(true), ec);
  if (!ec) v6.bind(ip::tcp::endpoint(ip::make_address("::1"), 0), ec);
  if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  const std::uint16_t p4 = v4.local_endpoint().port();
  const std::uint16_t p6 = v6.local_endpoint().port();

  struct Case {
    const char* name;
    Address target;
    const char* local;  // the family the stream connects from; empty: fails
    std::string error;
  };
  const Case cases[] = {
      {"IPv4 and IPv6: the IPv4 one", Address::domain("both.test", p4), "v4", ""},
      {"only IPv6", Address::domain("only6.test", p6), "v6", ""},
      {"socket address as given", Address(ip::make_address("::1"), p6), "v6", ""},
      {"no address", Address::domain("empty.test", p4), "",
       "[DNS] lookup empty.test failed, no IP found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(c.target);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_TRUE(s->is_direct());
      auto local = s->local_addr();
      ASSERT_TRUE(local) << local.error();
      EXPECT_EQ(local->is_ipv4() ? "v4" : "v6", std::string(c.local));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), ErrorKind::other);
      EXPECT_EQ(s.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace zorvik

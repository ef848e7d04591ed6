/*
 * Checks parse_upstream against a table of texts, pairing the accepted forms with near misses that
 * differ in one detail, such as a missing port, a missing fragment or a changed letter case. One
 * loop runs the rows and compares the fields of each accepted result, so a new form needs only a
 * new row.
 */
#include "app/dns/upstream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace zorvik::dns {
namespace {

TEST(UpstreamGrammar, EveryFormAndItsNearMisses) {
  using P = UpstreamProtocol;
  // For a rejected row only text and accepted matter; the loop skips the other columns. An
  // accepted row with an empty tls_name still checks that the name is empty.
  struct Case {
    const char* text;
    bool accepted;
    P protocol;
    const char* addr;  // SocketAddr text
    const char* tls_name;
  } cases[] = {
      {"dot://192.0.2.53:853#resolver", true, P::tls, "192.0.2.53:853", "resolver"},
      {"DOT://192.0.2.53:853#resolver", true, P::tls, "192.0.2.53:853", "resolver"},
      {"dots://192.0.2.53:853#resolver", true, P::tls, "192.0.2.53:853", "resolver"},
      {"doh://192.0.2.53:443#dns.example", true, P::https, "192.0.2.53:443", "dns.example"},
      {"DoHs://192.0.2.53:443#dns.example", true, P::https, "192.0.2.53:443", "dns.example"},
      {"dot://192.0.2.53:853#", true, P::tls, "192.0.2.53:853", ""},
      {"dot://user:pw@192.0.2.53:853/path?q=1#name", true, P::tls, "192.0.2.53:853", "name"},
      {"dot://192.0.2.53#resolver", false, P::udp, "", ""},          // no port
      {"dot://192.0.2.53:853", false, P::udp, "", ""},               // no fragment
      {"dot://dns.example:853#resolver", false, P::udp, "", ""},     // host is a name
      {"dot://[2001:db8::53]:853#resolver", false, P::udp, "", ""},  // bracketed IPv6
      {"dot://192.0.2.53:99999#resolver", false, P::udp, "", ""},
      {"https://192.0.2.53:443#dns.example", false, P::udp, "", ""},
      {"192.0.2.53", true, P::udp, "192.0.2.53:53", ""},
      {"192.0.2.53:5353", true, P::udp, "192.0.2.53:5353", ""},
      {"2001:db8::53", true, P::udp, "[2001:db8::53]:53", ""},
      {"[2001:db8::53]:5353", true, P::udp, "[2001:db8::53]:5353", ""},
      {"2001:db8::53:5353", true, P::udp, "[2001:db8::53:5353]:53", ""},  // an address, no port
      {"192.0.2.53:", false, P::udp, "", ""},
      {"192.0.2.53:65536", false, P::udp, "", ""},
      {"[192.0.2.53]:53", false, P::udp, "", ""},
      {"fe80::1%eth0", false, P::udp, "", ""},
      {"alidns", true, P::udp, "223.5.5.5:53", ""},
      {"ali_tls", true, P::tls, "223.5.5.5:853", "dns.alidns.com"},
      {"ALIDNS", false, P::udp, "", ""},
      {"Ali_Tls", false, P::udp, "", ""},
      {" alidns", false, P::udp, "", ""},
      {"", false, P::udp, "", ""},
      {"dns.example", false, P::udp, "", ""},
  };
  for (const auto& c : cases) {
    auto ns = parse_upstream(c.text);
    // ASSERT ends the test at the first row whose acceptance is wrong, so later rows are not run;
    // the EXPECT checks below let the loop continue. The text is printed to show which row failed.
    ASSERT_EQ(ns.has_value(), c.accepted) << c.text;
    if (!ns) continue;
    EXPECT_EQ(ns->protocol, c.protocol) << c.text;
    // The text form covers address and port together and shows how a colon was read:
    // "2001:db8::53:5353" must give "[2001:db8::53:5353]:53", with the default port.
    EXPECT_EQ(ns->addr.to_string(), c.addr) << c.text;
    EXPECT_EQ(ns->tls_name, c.tls_name) << c.text;
    // Negative answers are final only from plain servers.
    EXPECT_EQ(ns->trust_negative, c.protocol == P::udp) << c.text;
  }
}

}  // namespace
}  // namespace zorvik::dns

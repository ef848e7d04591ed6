// Shared by the local DNS tests: queries, and a routing context over a local
// unbound serving the zone "test." with rule files and the test GeoIP
// database (1.0.1.0/24 and 1.0.2.0/24 "CN", 8.8.8.0/24 "US").
#pragma once

#include "app/dns/message/builders.hpp"
#include "app/dns/message/message.hpp"
#include "app/dns/resolver.hpp"
#include "app/routing_test_support.hpp"
#include "inbound/dns/local_resolver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zorvik::local_dns::test {

inline dns::Message query(const std::string& name, dns::RecordType type = dns::RecordType::a,
                          std::uint16_t id = 0x1234) {
  auto n = dns::Name::from_text(name);
  EXPECT_TRUE(n) << name;
  return dns::make_query(id, n ? *n : dns::Name(), type);
}

inline std::vector<std::string> answer_texts(const dns::Message& m) {
  std::vector<std::string> out;
  for (const auto& r : m.answers) {
    if (const auto* a = std::get_if<dns::A>(&r.data)) out.push_back("A " + a->address.to_string());
    else if (const auto* a6 = std::get_if<dns::Aaaa>(&r.data)) out.push_back("AAAA " + a6->address.to_string());
    else if (const auto* mx = std::get_if<dns::Mx>(&r.data))
      out.push_back("MX " + std::to_string(mx->preference) + " " + mx->exchange.to_text());
    else if (const auto* t = std::get_if<dns::Txt>(&r.data)) out.push_back("TXT " + t->strings.at(0));
    else if (const auto* d = std::get_if<dns::DomainName>(&r.data)) out.push_back("NAME " + d->name.to_text());
    else out.push_back("type " + std::to_string(static_cast<unsigned>(r.type)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The zone of the strategy tests.
inline std::vector<std::string> zone() {
  return {
      "cn.test. 300 IN A 1.0.1.5",
      "far.test. 300 IN A 8.8.8.8",
      "proxyfirst.test. 300 IN A 9.9.9.9",
      "proxyfirst.test. 300 IN A 1.0.2.7",
      "blocked.test. 300 IN A 1.0.1.70",
      "ruledirect.test. 300 IN A 8.8.8.8",
      "ruleproxy.test. 300 IN A 1.0.1.5",
      "rulereject.test. 300 IN A 1.0.1.5",
      "mail.test. 300 IN A 8.8.4.4",
      "mail.test. 300 IN MX 10 mx.test.",
      "mail.test. 300 IN TXT hello",
      "six.test. 300 IN AAAA 2001:db8:2::1",
  };
}

inline const char* kRules =
    "[Rule]\n"
    "DOMAIN,ruledirect.test,DIRECT\n"
    "DOMAIN,ruleproxy.test,PROXY\n"
    "DOMAIN,rulereject.test,REJECT\n"
    "IP-CIDR,9.9.9.0/24,PROXY\n"
    "IP-CIDR,1.0.1.64/26,REJECT\n";

class LocalDnsFixture : public routing_test::RoutingFixture {
 protected:
  // A context with the rules above (and the GeoIP database when asked),
  // and a resolver asking the local unbound.
  void start(bool geoip = true, bool rules = true) {
    write_rule("default.conf", rules ? kRules : "[Rule]\n");
    auto c = base_config();
    if (geoip) {
      ASSERT_NO_FATAL_FAILURE(make_geoip());
      c.acl.geoip_name = "geo.mmdb";
    }
    if (!unbound) {
      for (int attempt = 0; attempt < 3 && !(unbound && unbound->ready); ++attempt) {
        unbound = std::make_unique<routing_test::LocalUnbound>(dir, zone());
      }
      ASSERT_TRUE(unbound->ready);
    }
    auto built = build(c);
    ASSERT_TRUE(built) << built.error();
    context = std::make_shared<const Context>(std::move(*built));
    local = upstream_resolver(unbound->upstream());
  }

  // A resolver asking one server, once, with a short time limit.
  std::shared_ptr<dns::Resolver> upstream_resolver(const std::string& upstream) const {
    dns::ResolverOptions o;
    o.timeout = std::chrono::milliseconds(500);
    o.attempts = 1;
    return dns::build_zorvik_dns_resolve({upstream}, context->dial_options(), nullptr, o);
  }

  std::unique_ptr<routing_test::LocalUnbound> unbound;
  std::shared_ptr<const Context> context;
  std::shared_ptr<dns::Resolver> local;
};

}  // namespace zorvik::local_dns::test

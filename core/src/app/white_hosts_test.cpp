// White-host URLs: which texts give a target, the host forms of the special
// and the other schemes, and the default ports.
#include "app/white_hosts.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace zorvik {
namespace {

TEST(WhiteHosts, UrlsToTargets) {
  struct Case {
    const char* url;
    const char* want;  // Address text, or nullptr for "skipped"
    bool socket = false;
  };
  const Case cases[] = {
      // Default ports by scheme, explicit ports as given.
      {"https://api.example.com", "api.example.com:443"},
      {"https://api.example.com:8443/path?q=1", "api.example.com:8443"},
      {"http://api.example.com/", "api.example.com:80"},
      {"ws://chat.example", "chat.example:80"},
      {"wss://chat.example", "chat.example:443"},
      {"ftp://files.example", "files.example:21"},
      {"gopher://hole.example", "hole.example:80"},
      {"http://h.example:", "h.example:80"},          // empty port: the default
      {"http://h.example:0080", "h.example:80"},      // leading zeros
      {"http://user:pw@h.example:81", "h.example:81"},
      // Special schemes: host lower-cased (and percent-decoded), scheme in
      // any case.
      {"HTTPS://API.Example.COM", "api.example.com:443"},
      {"http://%41pi.example", "api.example:80"},
      {"Wss://X.Example", "x.example:443"},
      // Other schemes keep the host as written.
      {"custom://Mixed.Case:9", "Mixed.Case:9"},
      {"custom://1.2.3.4:9", "1.2.3.4:9"},
      // IP hosts.
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"https://192.0.2.1", "192.0.2.1:443", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"wss://[2001:DB8::1]", "[2001:db8::1]:443", true},
      {"custom://[::1]", "[::1]:80", true},
      // Skipped.
      {"not a url", nullptr},
      {"api.example.com", nullptr},      // no scheme
      {"api.example.com:443", nullptr},  // a scheme but no host
      {"mailto:someone@example.com", nullptr},
      {"http://", nullptr},
      {"http:///path", nullptr},
      {"http://h.example:65536", nullptr},
      {"http://h.example:8x", nullptr},
      {"http://[v1.fe]/", nullptr},
      {"", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    auto got = parse_white_host(k.url);
    if (k.want == nullptr) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), k.want);
    EXPECT_EQ(got->is_socket(), k.socket);
  }
}

TEST(WhiteHosts, SetSkipsBadEntriesAndMatchesWholeTargets) {
  const auto set = parse_white_hosts(
      {"https://api.example.com", "not a url", "http://[::1]:8080", "https://API.example.com"});
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Address::domain("api.example.com", 443)));
  EXPECT_FALSE(set.contains(Address::domain("api.example.com", 80)));
  EXPECT_TRUE(set.contains(Address(boost::asio::ip::make_address("::1"), 8080)));
}

}  // namespace
}  // namespace zorvik

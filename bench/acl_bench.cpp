// Rule matching runs for every new connection that misses the decision cache,
// so a miss through every matcher is the figure that matters; rule files are
// read once per set-up. Rule sets are generated: 10k DOMAIN-SUFFIX, 2k DOMAIN,
// 200 DOMAIN-KEYWORD and 10k IP-CIDR rules (half IPv4, half IPv6).
#include "acl/access_control.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace {

using zorvik::Address;
using zorvik::SocketAddr;
using zorvik::acl::AccessControl;
using zorvik::acl::AccessControlLoader;

const char* policy(std::mt19937& rng) {
  static const char* const names[] = {"PROXY", "DIRECT", "REJECT"};
  return names[rng() % 3];
}

// `scale` multiplies every rule count (1 gives the 22.2k-rule set); `seed`
// varies the networks and policies.
std::string make_rules(int scale, unsigned seed = 12345) {
  std::mt19937 rng(seed);
  std::string text = "# generated\n[Rule]\n";
  for (int i = 0; i < 10000 * scale; ++i) {
    text += "DOMAIN-SUFFIX,svc" + std::to_string(i) + ".example" + std::to_string(i % 97) +
            ".com," + policy(rng) + "\n";
  }
  for (int i = 0; i < 2000 * scale; ++i) {
    text += "DOMAIN,host" + std::to_string(i) + ".example.net," + policy(rng) + "\n";
  }
  for (int i = 0; i < 200 * scale; ++i) {
    text += "DOMAIN-KEYWORD,kw" + std::to_string(100000 + i) + "z," + policy(rng) + "\n";
  }
  for (int i = 0; i < 5000 * scale; ++i) {
    const unsigned prefix = 16 + rng() % 13;  // /16 .. /28
    std::uint32_t a = static_cast<std::uint32_t>(rng()) & (~0u << (32 - prefix));
    if ((a >> 24) == 10) a ^= 0x01000000;  // keep 10/8 free for misses
    text += "IP-CIDR," + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
            std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
            std::to_string(prefix) + "," + policy(rng) + "\n";
  }
  for (int i = 0; i < 5000 * scale; ++i) {
    char buf[64];
    const unsigned prefix = 32 + rng() % 33;  // /32 .. /64
    unsigned g[4];
    for (unsigned& x : g) x = static_cast<unsigned>(rng() & 0xffffu);
    g[0] = 0x2400u | (g[0] & 0xffu);
    // Clear the bits below the prefix in the four leading groups.
    for (unsigned bit = prefix; bit < 64; ++bit) g[bit / 16] &= ~(0x8000u >> (bit % 16));
    std::snprintf(buf, sizeof(buf), "%x:%x:%x:%x::/%u", g[0], g[1], g[2], g[3], prefix);
    text += std::string("IP-CIDR,") + buf + "," + policy(rng) + "\n";
  }
  return text;
}

const AccessControl& rules() {
  static const AccessControl acl = [] {
    AccessControlLoader loader;
    loader.load_rule_text(make_rules(1));
    return std::move(loader).build();
  }();
  return acl;
}

Address target(int kind) {
  switch (kind) {
    case 0:
      return Address::domain("www.nothing-listed.example.org", 443);
    case 1:
      return Address(SocketAddr::v4({10, 20, 30, 40}, 443));
    default:
      return Address(SocketAddr::v6(
          boost::asio::ip::make_address_v6("2001:db8:85a3::8a2e:370:7334").to_bytes(), 443));
  }
}

// A target no rule covers: every matcher of its form is asked and says no.
void BM_MissAllMatchers(benchmark::State& state) {
  const AccessControl& acl = rules();
  const Address t = target(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(acl.match_rules(t));
  state.SetLabel(state.range(0) == 0 ? "domain" : state.range(0) == 1 ? "ipv4" : "ipv6");
}
BENCHMARK(BM_MissAllMatchers)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_MissAllMatchers)->Arg(0)->Arg(1)->Threads(4)->UseRealTime();

// A four-label name whose listed suffix is found on the second lookup.
void BM_SuffixLookup(benchmark::State& state) {
  const AccessControl& acl = rules();
  const Address t =
      Address::domain("cdn.svc4242.example" + std::to_string(4242 % 97) + ".com", 443);
  if (!acl.domain_suffix().apply(t)) state.SkipWithError("suffix rule not found");
  for (auto _ : state) benchmark::DoNotOptimize(acl.domain_suffix().apply(t));
}
BENCHMARK(BM_SuffixLookup);

void BM_KeywordMiss(benchmark::State& state) {
  const AccessControl& acl = rules();
  for (auto _ : state) {
    benchmark::DoNotOptimize(acl.keywords().match_name("www.nothing-listed.example.org"));
  }
}
BENCHMARK(BM_KeywordMiss);

// Reading and indexing a rule file of about 100k lines from disk.
void BM_Load100kLines(benchmark::State& state) {
  // 4.5 times the matcher set: about 100k lines.
  // The second part goes without its header: a second "[Rule]" would end the
  // section.
  const std::string second = make_rules(1, 999);
  const std::string text = make_rules(4) + second.substr(second.find("[Rule]\n") + 7, 480000);
  const auto path = std::filesystem::temp_directory_path() /
                    ("acl-bench-" + std::to_string(::getpid()) + ".conf");
  std::ofstream(path, std::ios::binary) << text;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  for (auto _ : state) {
    AccessControlLoader loader;
    if (!loader.load_rule_file(path)) state.SkipWithError("cannot open the rule file");
    if (loader.suffixes().size() != 40000) state.SkipWithError("rules missing");
    benchmark::DoNotOptimize(std::move(loader).build());
  }
  std::filesystem::remove(path);
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Load100kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

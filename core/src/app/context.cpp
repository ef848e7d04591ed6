#include "app/context.hpp"

#include "acl/geoip.hpp"
#include "acl/rule_path.hpp"
#include "app/dns/resolver.hpp"
#include "app/white_hosts.hpp"
#include "relay/tls/client_config.hpp"

#include <filesystem>
#include <unordered_set>

namespace zorvik {

namespace asio = boost::asio;

Context::Context(config::Dns dns, sys::DialOptions dial, sys::ListenOptions listen,
                 std::shared_ptr<RoutingAcl> acl, std::shared_ptr<DnsClient> dns_client,
                 std::shared_ptr<const LocalDnsState> local_dns,
                 std::shared_ptr<TrafficCounters> traffic, std::shared_ptr<ControlPanel> control)
    : dns_(std::move(dns)),
      dial_(std::move(dial)),
      listen_(std::move(listen)),
      acl_(std::move(acl)),
      dns_client_(std::move(dns_client)),
      local_dns_(std::move(local_dns)),
      traffic_(std::move(traffic)),
      control_(std::move(control)),
      pools_(std::make_shared<ConnPools>()) {}

Context Context::with_fresh_pools() const {
  Context copy = *this;
  copy.pools_ = std::make_shared<ConnPools>();
  return copy;
}

asio::awaitable<AclPolicy> Context::check_branch(Address target) const {
  // White hosts first and without the lock: the interface's own connections
  // never queue behind other decisions.
  if (const acl::WhiteHostMatcher* white = acl_->rules.white_hosts()) {
    if (white->apply(target)) co_return AclPolicy::Direct;
  }

  const std::optional<AclPolicy> decided = acl_->cache.get_or_decide(
      target, [this](const Address& t) { return acl_->rules.match_rules(t); });

  // Read once: the host may change it at any moment.
  const std::int8_t mode = control_->proxy_mode();
  if (decided) {
    if (mode == 0 && *decided != AclPolicy::Reject) co_return AclPolicy::Proxy;
    co_return *decided;
  }
  co_return co_await fallback(target, mode);
}

asio::awaitable<AclPolicy> Context::fallback(const Address& target, std::int8_t mode) const {
  switch (static_cast<std::uint8_t>(mode)) {
    case 2:
    case 4:
      co_return AclPolicy::Direct;
    case 3:
      break;
    default:  // 0, 1, and every byte without a meaning of its own
      co_return AclPolicy::Proxy;
  }

  // Mode 3: a name goes direct only when every address it resolves to lies
  // in China by GeoIP. Without a database no address can pass, so the lookup
  // is not made at all.
  const Address::Domain* domain = target.as_domain();
  const acl::GeoIpMatcher* geoip = acl_->rules.geoip();
  if (domain == nullptr || geoip == nullptr) co_return AclPolicy::Proxy;
  auto addresses = co_await dns_client_->bare_resolve(domain->name);
  if (!addresses || addresses->empty()) co_return AclPolicy::Proxy;
  for (const auto& ip : *addresses) {
    if (!geoip->ip_is_china(ip)) co_return AclPolicy::Proxy;
  }
  co_return AclPolicy::Direct;
}

namespace {

// A resolver over the upstream texts, or null when none of them names a
// server.
std::shared_ptr<dns::Resolver> resolver_over(const std::unordered_set<std::string>& upstreams,
                                             const sys::DialOptions& options,
                                             std::shared_ptr<asio::ssl::context> tls) {
  auto resolver = dns::build_zorvik_dns_resolve(upstreams, options, std::move(tls));
  if (!resolver || resolver->name_servers().empty()) return nullptr;
  return resolver;
}

// The TLS client configuration of DNS over TLS and over HTTPS: the trust and
// client identity of the line TLS layer, plus the service's root. Null when
// it cannot be built (queries to such servers then fail; none goes out
// unverified).
std::shared_ptr<asio::ssl::context> secure_dns_tls() {
  auto config = tls::build_dns_client_config();
  if (!config) return nullptr;
  std::shared_ptr<tls::ClientConfig> owner = std::move(*config);
  return std::shared_ptr<asio::ssl::context>(owner, &owner->context());
}

// A rule file that is optional: skipped without a word when it cannot be
// opened (or its name is refused).
void load_optional(acl::AccessControlLoader& loader, const std::filesystem::path& folder,
                   const std::optional<std::string>& name) {
  if (!name) return;
  if (auto path = acl::rule_file_path(folder, *name)) (void)loader.load_rule_file(*path);
}

}  // namespace

Result<Context> ContextBuilder::builder(std::pair<sys::DialOptions, sys::ListenOptions> options,
                                        std::string rpath, const config::Config& config) {
  auto& [dial, listen] = options;

  auto control = std::make_shared<ControlPanel>(config.ctl.report_log, config.ctl.proxy_mode);

  // Resolvers. Equal texts count once.
  std::unordered_set<std::string> secure_set;
  std::unordered_set<std::string> bare_set;
  if (config.dns.setting) {
    secure_set.insert(config.dns.setting->secure);
    bare_set.insert(config.dns.setting->bare);
  }
  secure_set.insert(config.dns.platform.secure);
  bare_set.insert(config.dns.platform.bare);
  auto dns_tls = secure_dns_tls();
  auto secure = resolver_over(secure_set, dial, dns_tls);
  // A bare set with nothing usable still gives a resolver, one without name
  // servers whose every lookup fails: the user's choice of servers is never
  // replaced by a public resolver behind their back. The default stands in
  // only where the builder gives no resolver at all.
  auto bare = dns::build_zorvik_dns_resolve(bare_set, dial, dns_tls);
  if (!bare) bare = dns::default_zorvik_dns_resolve(dial);

  FakeDns::Settings fake_settings;
  fake_settings.v4_net = kFakeDnsV4Net;
  fake_settings.v6_net = kFakeDnsV6Net;
  fake_settings.capacity = 10240;
  fake_settings.idle_ttl = std::chrono::seconds(3600);
  auto fake = FakeDns::create(std::move(fake_settings));
  if (!fake) return fake.error();

  auto local_dns = std::make_shared<LocalDnsState>(LocalDnsState{
      .strategy = config.dns.local_dns.strategy,
      .direct_dns = config.dns.local_dns.direct_dns,
      .proxy_dns = config.dns.local_dns.proxy_dns,
      .fake_dns = std::move(*fake),
      .dns_tls = dns_tls,
  });
  auto dns_client = std::make_shared<DnsClient>(std::move(bare), std::move(secure));
  auto traffic = std::make_shared<TrafficCounters>();

  // Rules. Names keep the first rule seen and networks the last, so loading
  // manual, platform, modules, main gives names that precedence and networks
  // the reverse.
  const std::filesystem::path folder = std::filesystem::path(std::move(rpath)) / "acl";
  const config::Acl& acl = config.acl;
  std::optional<acl::AccessControlLoader> loader;
  if (acl.geoip_name) {
    loader.emplace(acl::GeoIpMatcherBuilder::for_name(folder, *acl.geoip_name));
  } else {
    loader.emplace();
  }
  load_optional(*loader, folder, acl.manual_rule_name);
  load_optional(*loader, folder, acl.platform_rule_name);
  if (acl.module) {
    const std::filesystem::path modules = folder / "module";
    for (const auto& name : *acl.module) load_optional(*loader, modules, name);
  }
  auto main_path = acl::rule_file_path(folder, acl.main_rule_name);
  if (!main_path || !loader->load_rule_file(*main_path)) {
    return Error(ErrorKind::other, "load main rule failed!");
  }

  std::optional<std::unordered_set<Address>> white_hosts;
  if (acl.white_host) white_hosts = parse_white_hosts(*acl.white_host);

  auto routing = std::make_shared<RoutingAcl>();
  routing->rules = std::move(*loader).build(std::move(white_hosts));

  return Context(config.dns.clone(), std::move(dial), std::move(listen), std::move(routing),
                 std::move(dns_client), std::move(local_dns), std::move(traffic),
                 std::move(control));
}

}  // namespace zorvik

// The routing context: everything the engine needs to decide and carry
// connections that stays fixed while it runs (rules, GeoIP, white hosts,
// resolvers, local-DNS settings with the fake-DNS allocator, socket options),
// plus the few shared cells that do change (routing mode, decision cache,
// traffic counters, connection pools).
//
// One Context is built per set-up. Every engine run and every ping works on a
// copy from with_fresh_pools(), which shares everything but the pools; plain
// copies share the pools too (all tasks of one run see the same registry).
#pragma once

#include "acl/access_control.hpp"
#include "acl/acl_policy.hpp"
#include "app/conn_pools.hpp"
#include "app/dns/dns_client.hpp"
#include "app/fake_dns/fake_dns.hpp"
#include "app/traffic_counters.hpp"
#include "common/address/address.hpp"
#include "common/error.hpp"
#include "common/io/lru_cache.hpp"
#include "config/config.hpp"
#include "relay/sys/options.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvik {

using acl::AclPolicy;

// The `ctl` section as the engine keeps it. The routing mode is written by the
// host's proxy-mode call on one thread and read by every routing decision on
// the others, hence an atomic; relaxed order is enough, as it guards no other
// data.
class ControlPanel {
 public:
  ControlPanel(bool report_log, std::int8_t proxy_mode) noexcept
      : report_log_(report_log), proxy_mode_(proxy_mode) {}
  ControlPanel(const ControlPanel&) = delete;
  ControlPanel& operator=(const ControlPanel&) = delete;

  bool report_log() const noexcept { return report_log_; }
  std::int8_t proxy_mode() const noexcept { return proxy_mode_.load(std::memory_order_relaxed); }
  void set_proxy_mode(std::int8_t mode) noexcept {
    proxy_mode_.store(mode, std::memory_order_relaxed);
  }

 private:
  const bool report_log_;
  std::atomic<std::int8_t> proxy_mode_;
};

// The local-DNS settings kept beside the resolvers: the strategy and the two
// upstream texts as configured, the fake-IP allocator, and the TLS client
// configuration a DNS-over-TLS or -HTTPS `direct_dns` server is checked with
// (null when it could not be built).
struct LocalDnsState {
  std::string strategy;
  std::optional<std::string> direct_dns;
  std::optional<std::string> proxy_dns;
  std::shared_ptr<FakeDns> fake_dns;
  std::shared_ptr<boost::asio::ssl::context> dns_tls;
};

// The most recent rule decisions (before the routing mode is applied), so a
// target seen again skips the matchers. Shared by every copy of a context;
// emptied only by the next set-up.
//
// One lock covers the lookup, the matchers on a miss and the store, so
// decisions queue on it one at a time. It is a plain mutex: nothing inside
// the section waits (the matchers do no I/O and name lookups happen after
// it), and handing an asynchronous lock from one worker thread to the next
// through their executors costs many times the section itself.
class DecisionCache {
 public:
  static constexpr std::size_t kCapacity = 32;

  DecisionCache() : entries_(kCapacity) {}
  DecisionCache(const DecisionCache&) = delete;
  DecisionCache& operator=(const DecisionCache&) = delete;

  // The cached decision for `target` (now the most recently used entry), or
  // else decide(target); a decision is stored, dropping the least recently
  // used entry when the cache is full, and no decision leaves the cache as
  // it was. `decide` runs under the lock and must not wait.
  template <class Decide>
  std::optional<AclPolicy> get_or_decide(const Address& target, Decide&& decide) {
    std::lock_guard lock(mutex_);
    if (const AclPolicy* hit = entries_.get(target)) return *hit;
    std::optional<AclPolicy> decided = std::forward<Decide>(decide)(target);
    if (decided) entries_.put(target, *decided);
    return decided;
  }

  // Inspection, without changing the order of use.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  bool contains(const Address& target) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(target);
  }
  // Least recently used first.
  std::vector<std::pair<Address, AclPolicy>> snapshot() const {
    std::vector<std::pair<Address, AclPolicy>> out;
    std::lock_guard lock(mutex_);
    entries_.for_each([&](const Address& a, AclPolicy p) { out.emplace_back(a, p); });
    return out;
  }

 private:
  mutable std::mutex mutex_;
  LruCache<Address, AclPolicy> entries_;
};

// The rule set with its decision cache.
struct RoutingAcl {
  acl::AccessControl rules;
  DecisionCache cache;
};

class Context {
 public:
  // Assembles a context from its parts; ContextBuilder::builder is the usual
  // way. The pools are new and empty.
  Context(config::Dns dns, sys::DialOptions dial, sys::ListenOptions listen,
          std::shared_ptr<RoutingAcl> acl, std::shared_ptr<DnsClient> dns_client,
          std::shared_ptr<const LocalDnsState> local_dns,
          std::shared_ptr<TrafficCounters> traffic, std::shared_ptr<ControlPanel> control);

  // A copy for one engine run or one ping: the same rules, resolvers,
  // counters and control panel, new and empty pools.
  Context with_fresh_pools() const;

  // The routing decision for one target: Direct, Proxy or Reject. Never
  // fails; a failed name lookup in mode 3 becomes Proxy.
  //
  // Order: white hosts (no lock, every mode); then, under the decision
  // cache's lock, the cached rule decision or the matchers (CIDR, DOMAIN,
  // DOMAIN-SUFFIX, DOMAIN-KEYWORD, GEOIP/IP-ASN), whose answer is cached;
  // after the lock, the routing mode. Mode 0 turns every rule decision but
  // Reject into Proxy. Without a rule decision (never cached) the mode
  // decides: 0 and 1 Proxy, 2 and 4 Direct, 3 Direct only for a name whose
  // every address lies in China by GeoIP, looked up after the lock is
  // released; any other byte acts as 1.
  //
  // The target is taken by value: the operation is lazy, and a reference
  // could dangle by the time it first runs. The context must outlive it.
  boost::asio::awaitable<AclPolicy> check_branch(Address target) const;

  const config::Dns& dns() const noexcept { return dns_; }
  const sys::DialOptions& dial_options() const noexcept { return dial_; }
  const sys::ListenOptions& listen_options() const noexcept { return listen_; }
  const acl::AccessControl& acl() const noexcept { return acl_->rules; }
  DecisionCache& decision_cache() const noexcept { return acl_->cache; }
  const std::shared_ptr<DnsClient>& dns_client() const noexcept { return dns_client_; }
  // The configured local-DNS section, and what was built from it.
  const config::LocalDns& local_dns() const noexcept { return dns_.local_dns; }
  const LocalDnsState& local_dns_state() const noexcept { return *local_dns_; }
  const std::shared_ptr<FakeDns>& fake_dns() const noexcept { return local_dns_->fake_dns; }
  TrafficCounters& traffic() const noexcept { return *traffic_; }
  ControlPanel& control() const noexcept { return *control_; }
  ConnPools& pools() const noexcept { return *pools_; }

  std::int8_t proxy_mode() const noexcept { return control_->proxy_mode(); }
  void set_proxy_mode(std::int8_t mode) const noexcept { control_->set_proxy_mode(mode); }
  std::shared_ptr<TrafficCounters> counters() const noexcept { return traffic_; }
  // Empties this copy's pools (the end of an engine run).
  void clear_pools() const { pools_->clear(); }

  const std::shared_ptr<RoutingAcl>& shared_acl() const noexcept { return acl_; }
  const std::shared_ptr<ControlPanel>& shared_control() const noexcept { return control_; }
  const std::shared_ptr<ConnPools>& shared_pools() const noexcept { return pools_; }

 private:
  // What check_branch decides when no rule did, for this target and mode.
  boost::asio::awaitable<AclPolicy> fallback(const Address& target, std::int8_t mode) const;

  config::Dns dns_;
  sys::DialOptions dial_;
  sys::ListenOptions listen_;
  std::shared_ptr<RoutingAcl> acl_;
  std::shared_ptr<DnsClient> dns_client_;
  std::shared_ptr<const LocalDnsState> local_dns_;
  std::shared_ptr<TrafficCounters> traffic_;
  std::shared_ptr<ControlPanel> control_;
  std::shared_ptr<ConnPools> pools_;
};

// Builds the context of one set-up.
struct ContextBuilder {
  // The fake-DNS networks of the engine.
  static constexpr const char* kFakeDnsV4Net = "198.18.1.1/16";
  static constexpr const char* kFakeDnsV6Net = "fc00::/8";

  // From the socket options, the environment record's rpath (rule files live
  // in rpath/acl, module files in rpath/acl/module) and the configuration.
  // Reads the rule files and the GeoIP database directly; waits on nothing
  // else.
  //
  // Rule-file names must be plain file names: a name with '/' or '\', or "",
  // "." or "..", counts as a file that cannot be opened, so the configuration
  // can never make the engine read outside the rule folder. Manual, platform
  // and module files that cannot be opened are skipped; a main file that
  // cannot be opened fails the build with "load main rule failed!". A GeoIP
  // database that is missing, empty or not a MaxMind DB leaves the context
  // without one.
  static Result<Context> builder(std::pair<sys::DialOptions, sys::ListenOptions> options,
                                 std::string rpath, const config::Config& config);
};

}  // namespace zorvik

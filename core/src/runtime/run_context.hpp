// What an engine run and a ping need of the routing context built at set-up:
// the traffic counters, the control panel's proxy mode, the local-DNS section,
// the listener options and the per-run connection pools. The full routing
// context implements this; until then BasicRunContext stands in for it.
#pragma once

#include "common/error.hpp"
#include "config/config.hpp"
#include "relay/sys/options.hpp"
#include "runtime/runtime_msg.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace zorvik {

class RunContext {
 public:
  virtual ~RunContext() = default;

  // A copy sharing everything but the connection pools, which are new.
  virtual std::shared_ptr<RunContext> with_fresh_pools() const = 0;
  // A copy sharing everything but the traffic counters, which are new and 0.
  virtual std::shared_ptr<RunContext> with_fresh_counters() const = 0;

  virtual std::shared_ptr<TrafficCounters> counters() const = 0;
  // The proxy-mode byte of the control panel, shared by every copy.
  virtual void set_proxy_mode(std::int8_t mode) = 0;
  virtual std::int8_t proxy_mode() const = 0;
  virtual const config::LocalDns& local_dns() const = 0;
  virtual const sys::ListenOptions& listen_options() const = 0;
  // Empties this copy's connection pools (end of a run).
  virtual void clear_pools() = 0;
};

// Builds the context of a set-up from the rule folder's parent and the
// configuration.
using ContextFactory =
    std::function<Result<std::shared_ptr<RunContext>>(std::string rpath, config::Config config)>;

// The stand-in context: counters, control panel and the settings the run
// reads. Its build fails like the full one when the main rule file cannot be
// opened ("load main rule failed!"); it holds no rules and no pools.
class BasicRunContext final : public RunContext {
 public:
  static Result<std::shared_ptr<RunContext>> build(std::string rpath, config::Config config);

  std::shared_ptr<RunContext> with_fresh_pools() const override;
  std::shared_ptr<RunContext> with_fresh_counters() const override;
  std::shared_ptr<TrafficCounters> counters() const override { return counters_; }
  void set_proxy_mode(std::int8_t mode) override {
    panel_->store(mode, std::memory_order_relaxed);
  }
  std::int8_t proxy_mode() const override { return panel_->load(std::memory_order_relaxed); }
  const config::LocalDns& local_dns() const override { return local_dns_; }
  const sys::ListenOptions& listen_options() const override { return listen_options_; }
  void clear_pools() override {}

 private:
  std::shared_ptr<TrafficCounters> counters_ = std::make_shared<TrafficCounters>();
  std::shared_ptr<std::atomic<std::int8_t>> panel_ =
      std::make_shared<std::atomic<std::int8_t>>(0);
  config::LocalDns local_dns_;
  sys::ListenOptions listen_options_ = sys::ListenOptions::engine_defaults();
};

}  // namespace zorvik

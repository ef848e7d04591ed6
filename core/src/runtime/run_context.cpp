/*
 * Builds the basic run context from a rule folder and a configuration, and makes the copies a run
 * works on. Copies share the counters and the proxy-mode byte through shared pointers.
 */
#include "runtime/run_context.hpp"

#include <filesystem>
#include <fstream>

namespace zorvik {

Result<std::shared_ptr<RunContext>> BasicRunContext::build(std::string rpath,
                                                           config::Config config) {
  const auto main_rule = std::filesystem::path(rpath) / "acl" / config.acl.main_rule_name;
  std::ifstream file(main_rule, std::ios::binary);
  // An empty name would leave the path at the acl folder itself, and opening a directory for
  // reading can succeed on Linux, hence the separate check.
  if (config.acl.main_rule_name.empty() || !file.is_open() ||
      std::filesystem::is_directory(main_rule)) {
    return Error(ErrorKind::other, "load main rule failed!");
  }
  auto ctx = std::make_shared<BasicRunContext>();
  ctx->panel_->store(config.ctl.proxy_mode, std::memory_order_relaxed);
  ctx->local_dns_ = std::move(config.dns.local_dns);
  return std::shared_ptr<RunContext>(std::move(ctx));
}

std::shared_ptr<RunContext> BasicRunContext::with_fresh_pools() const {
  return std::make_shared<BasicRunContext>(*this);
}

std::shared_ptr<RunContext> BasicRunContext::with_fresh_counters() const {
  // The member-wise copy still points at the old counters until the next line replaces them.
  auto copy = std::make_shared<BasicRunContext>(*this);
  copy->counters_ = std::make_shared<TrafficCounters>();
  return copy;
}

}  // namespace zorvik

// The engine's process-wide runtime: worker threads, the routing context of
// the last set-up, the registered output and reporting interface, the current
// outbound, and the one live run with its exit channel.
//
// Locks, always taken in this order: the runtime lock (set-up and the two
// registrations write; start, stop, ping and the proxy mode read), then the
// exit lock around the current run's exit sender. Neither is held across a
// wait on the network.
#pragma once

#include "app/context.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "outbound/outbound_conf.hpp"
#include "runtime/control_loop.hpp"
#include "runtime/listeners.hpp"
#include "runtime/runtime_msg.hpp"
#include "common/io/event_loops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvik {

class OutboundManager;

// Measures one line: connects through the outbound's relay chain and protocol
// (never through the routing decision) and returns the round trip.
class OutboundProbe {
 public:
  virtual ~OutboundProbe() = default;
  virtual boost::asio::awaitable<Result<std::chrono::nanoseconds>> ping(
      OutboundConf conf, std::shared_ptr<const Context> context) = 0;
};

// The engine's probe: a timed request to the connectivity-check server
// through the line (ping::ping_tcp_with_context).
std::shared_ptr<OutboundProbe> make_context_probe();

struct EngineOptions {
  unsigned threads = 4;
  std::shared_ptr<ListenerFactory> listeners = make_listener_factory();
  std::shared_ptr<OutboundProbe> probe = make_context_probe();
  std::chrono::steady_clock::duration control_period = kControlPeriod;
  std::chrono::steady_clock::duration started_delay = std::chrono::seconds(1);
  std::chrono::steady_clock::duration ping_limit = std::chrono::seconds(10);
  // How long a new run waits for the previous run to release its sockets.
  std::chrono::steady_clock::duration rebind_wait = std::chrono::seconds(2);
};

class RuntimeEngin {
 public:
  explicit RuntimeEngin(EngineOptions options = {});
  // Stops the worker threads and waits for them (never from one of them).
  ~RuntimeEngin();
  RuntimeEngin(const RuntimeEngin&) = delete;
  RuntimeEngin& operator=(const RuntimeEngin&) = delete;

  // Builds the routing context and stores it; a failed build keeps the
  // previous one.
  Result<void> setup(std::string rpath, config::Config config);
  // Replaces the output and runs its start operation on a worker.
  Result<void> regist_output_tx(std::shared_ptr<RuntimeMsgOutput> output);
  // Replaces the reporting interface; the stored context continues with new,
  // zero traffic counters so the new interface accounts from zero.
  Result<void> regist_external_interface(std::shared_ptr<RuntimeInterface> interface);

  // Checks the new outbound, then ends the previous run and spawns a new one.
  // A rejected start leaves the running engine as it was. Never call it from
  // a worker thread.
  Result<void> start(std::vector<Inbound> inbounds, config::Outbound outbound);
  // Ends the current run (if any) and announces "Terminal|" (when an output
  // is registered).
  Result<void> stop();
  // Pings every line concurrently; one Ping message per line (delay -2 for
  // settings that do not read). The settings texts must already be plain.
  Result<void> ping_tcp_outbounds(std::vector<config::Outbound> outbounds);
  // Writes the proxy-mode byte of the stored context (nothing without one).
  void set_proxy_mode(std::int8_t mode);

  // Delivers a message from a task of its own; returns at once.
  void out_msg(RuntimeMsg msg, std::shared_ptr<RuntimeMsgOutput> output);
  void out_delay_msg(RuntimeMsg msg, std::chrono::steady_clock::duration delay,
                     std::shared_ptr<RuntimeMsgOutput> output);

  std::shared_ptr<OutboundManager> outbound_manager() const { return outbounds_; }
  std::shared_ptr<const Context> context() const;
  // A worker's event loop: the loops in turn.
  boost::asio::any_io_executor executor() { return loops_.next(); }

  // True on a worker thread of any engine runtime.
  static bool on_worker_thread() noexcept;

  // Stops the workers and joins them; later calls do nothing.
  void shutdown();

 private:
  struct RunState;
  class ExitSender;

  boost::asio::awaitable<void> run(std::vector<Inbound> inbounds,
                                   std::shared_ptr<ExitSender> exit_rx,
                                   std::shared_ptr<const Context> context,
                                   std::shared_ptr<RuntimeMsgOutput> output,
                                   std::shared_ptr<RuntimeInterface> interface,
                                   std::int64_t line_id, std::shared_ptr<RunState> state,
                                   std::shared_ptr<RunState> previous);
  boost::asio::awaitable<void> announce_started(std::shared_ptr<RuntimeMsgOutput> output,
                                                std::shared_ptr<RunState> state);
  // Ends the live state of `generation` (if still live); true when it was.
  bool retire(std::uint64_t generation) noexcept;

  EngineOptions options_;
  io::EventLoops loops_;

  mutable std::shared_mutex lock_;  // the runtime lock
  std::shared_ptr<const Context> context_;
  std::shared_ptr<RuntimeMsgOutput> output_;
  std::shared_ptr<RuntimeInterface> interface_;
  std::shared_ptr<OutboundManager> outbounds_;

  std::mutex exit_lock_;
  std::shared_ptr<ExitSender> exit_tx_;
  std::shared_ptr<RunState> last_run_;
  std::uint64_t generations_ = 0;

  // The generation of the run that may still announce itself (0: none), and
  // the number of "Started|" deliveries under way, so that a stop's
  // "Terminal|" never overtakes one.
  std::atomic<std::uint64_t> live_generation_{0};
  std::atomic<int> announcing_{0};
};

// The process-wide runtime, made on first use and never destroyed; its worker
// threads are stopped and joined at process exit, before static objects go.
RuntimeEngin& RUNTIME();

Result<void> zorvi_setup(std::string rpath, config::Config config);
Result<void> zorvi_regist_output_tx(std::shared_ptr<RuntimeMsgOutput> output);
Result<void> zorvi_regist_external_interface(std::shared_ptr<RuntimeInterface> interface);
Result<void> zorvi_start(std::vector<Inbound> inbounds, config::Outbound outbound);
Result<void> zorvi_stop();
Result<void> zorvi_ping_tcp_outbound_in_runtime(std::vector<config::Outbound> outbounds);

}  // namespace zorvik

#include "runtime/engine.hpp"

#include "common/log.hpp"

#include "outbound/manager.hpp"
#include "outbound/rate_limit.hpp"
#include "proxy/ping.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdlib>

namespace zorvik {
namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

using ExitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                std::int8_t)>;

awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A copy of `context` sharing everything but the traffic counters, which are
// new and zero (and the pools, which every run and ping replaces anyway).
std::shared_ptr<const Context> with_fresh_counters(const Context& c) {
  return std::make_shared<const Context>(
      c.dns(), c.dial_options(), c.listen_options(), c.shared_acl(), c.dns_client(),
      std::make_shared<const LocalDnsState>(c.local_dns_state()),
      std::make_shared<TrafficCounters>(), c.shared_control());
}

class ContextProbe final : public OutboundProbe {
 public:
  awaitable<Result<std::chrono::nanoseconds>> ping(OutboundConf conf,
                                                   std::shared_ptr<const Context> context) override {
    co_return co_await ping::ping_tcp_with_context(std::move(context), conf);
  }
};

}  // namespace

std::shared_ptr<OutboundProbe> make_context_probe() { return std::make_shared<ContextProbe>(); }

// Both ends of one run's exit channel. The run holds the receiving end; the
// engine keeps the sending end until a stop or the next start takes it.
// Dropping the sending end also ends the run.
class RuntimeEngin::ExitSender {
 public:
  explicit ExitSender(asio::any_io_executor ex) : channel_(std::make_shared<ExitChannel>(ex, 1)) {}
  ~ExitSender() { send(); }

  // Never waits: the channel has room for the one value ever sent, and a
  // channel whose run has ended refuses it, which is fine.
  void send() noexcept { (void)channel_->try_send(boost::system::error_code{}, std::int8_t{0}); }

  std::shared_ptr<ExitChannel> channel() const { return channel_; }

 private:
  std::shared_ptr<ExitChannel> channel_;
};

struct RuntimeEngin::RunState {
  explicit RunState(std::uint64_t g) : generation(g) {}
  const std::uint64_t generation;
  const Clock::time_point started_at = Clock::now();
  std::atomic<bool> bound{false};
  std::atomic<bool> finished{false};
};

RuntimeEngin::RuntimeEngin(EngineOptions options)
    : options_(std::move(options)),
      loops_(options_.threads),
      outbounds_(std::make_shared<OutboundManager>()) {
  if (!options_.listeners) options_.listeners = make_listener_factory();
}

RuntimeEngin::~RuntimeEngin() { shutdown(); }

void RuntimeEngin::shutdown() { loops_.shutdown(); }

bool RuntimeEngin::on_worker_thread() noexcept { return io::EventLoops::current() != nullptr; }

std::shared_ptr<const Context> RuntimeEngin::context() const {
  std::shared_lock lock(lock_);
  return context_;
}

Result<void> RuntimeEngin::setup(std::string rpath, config::Config config) {
  auto built = ContextBuilder::builder(
      {sys::DialOptions::engine_defaults(), sys::ListenOptions::engine_defaults()},
      std::move(rpath), config);
  if (!built) {
    log::error(log::Category::core, "engine set-up failed: " + built.error().to_string());
    return built.error();
  }
  log::info(log::Category::core, "engine set up");
  auto context = std::make_shared<const Context>(std::move(*built));
  std::shared_ptr<const Context> previous;
  {
    std::unique_lock lock(lock_);
    previous = std::exchange(context_, std::move(context));
  }
  return {};
}

Result<void> RuntimeEngin::regist_output_tx(std::shared_ptr<RuntimeMsgOutput> output) {
  if (!output) return Error(ErrorKind::invalid_input, "no output");
  std::shared_ptr<RuntimeMsgOutput> previous;
  {
    std::unique_lock lock(lock_);
    previous = std::exchange(output_, output);
  }
  asio::co_spawn(
      loops_.next(), [output]() -> awaitable<void> { (void)co_await output->start(); }, asio::detached);
  return {};
}

Result<void> RuntimeEngin::regist_external_interface(
    std::shared_ptr<RuntimeInterface> interface) {
  std::shared_ptr<RuntimeInterface> previous;
  std::shared_ptr<const Context> previous_context;
  {
    std::unique_lock lock(lock_);
    previous = std::exchange(interface_, std::move(interface));
    if (context_) previous_context = std::exchange(context_, with_fresh_counters(*context_));
  }
  return {};
}

void RuntimeEngin::set_proxy_mode(std::int8_t mode) {
  std::shared_lock lock(lock_);
  if (context_) context_->set_proxy_mode(mode);
}

void RuntimeEngin::out_msg(RuntimeMsg msg, std::shared_ptr<RuntimeMsgOutput> output) {
  if (!output) return;
  asio::co_spawn(
      loops_.next(),
      [msg = std::move(msg), output = std::move(output)]() mutable -> awaitable<void> {
        (void)co_await output->output(std::move(msg));
      },
      asio::detached);
}

void RuntimeEngin::out_delay_msg(RuntimeMsg msg, Clock::duration delay,
                                 std::shared_ptr<RuntimeMsgOutput> output) {
  if (!output) return;
  asio::co_spawn(
      loops_.next(),
      [msg = std::move(msg), delay, output = std::move(output)]() mutable -> awaitable<void> {
        co_await sleep_for(delay);
        (void)co_await output->output(std::move(msg));
      },
      asio::detached);
}

bool RuntimeEngin::retire(std::uint64_t generation) noexcept {
  return live_generation_.compare_exchange_strong(generation, 0);
}

Result<void> RuntimeEngin::start(std::vector<Inbound> inbounds, config::Outbound outbound) {
  std::shared_lock lock(lock_);
  // Everything that can reject the start is checked before the running
  // engine is touched.
  auto refuse = [](Error e) {
    log::error(log::Category::core, "engine start refused: " + e.to_string());
    return e;
  };
  if (!context_) return refuse(Error(ErrorKind::other, "runtime start,but context not set"));
  if (!output_) return refuse(Error(ErrorKind::other, "runtime start,but output not set"));
  if (!interface_) return refuse(Error(ErrorKind::other, "runtime start,but flow not set"));
  auto conf = OutboundConf::from_settings_json(outbound.settings);
  if (!conf) {
    // The JSON reader's message may quote a value of the settings (a key
    // given where a list belongs): the log gets only that the text is bad.
    if (conf.error().kind() == OutBoundError::Kind::SpecParseError) {
      log::error(log::Category::core, "engine start refused: the line settings are not valid");
      return conf.error().to_error();
    }
    return refuse(conf.error().to_error());
  }
  conf->rate_limit = OutboundRateLimit::from_ratelimit(outbound.ratelimit);
  auto context = std::make_shared<const Context>(context_->with_fresh_pools());

  std::lock_guard exit_guard(exit_lock_);
  const std::string line =
      "line " + outbound.tag + " (id " + std::to_string(outbound.id) + ")";
  // A run that was stopped, failed to bind or ended by itself has retired.
  const bool running = last_run_ && live_generation_.load() == last_run_->generation;
  if (auto previous = std::exchange(exit_tx_, nullptr)) {
    retire(last_run_ ? last_run_->generation : 0);
    previous->send();
  }
  log::info(log::Category::core, running ? "line switch: " + line + " replaces the running line"
                                         : "engine start: " + line);
  outbounds_->store(outbound.tag, std::move(*conf));

  // The run, its listeners and their accept loops live on one worker; the
  // connections they accept are dealt out to every worker.
  const auto loop = loops_.next();
  auto sender = std::make_shared<ExitSender>(loop);
  auto state = std::make_shared<RunState>(++generations_);
  auto previous_run = std::exchange(last_run_, state);
  live_generation_.store(state->generation);
  asio::co_spawn(loop,
                 run(std::move(inbounds), sender, std::move(context), output_, interface_,
                     outbound.id, state, std::move(previous_run)),
                 asio::detached);
  exit_tx_ = std::move(sender);
  return {};
}

Result<void> RuntimeEngin::stop() {
  log::info(log::Category::core, "engine stop");
  std::shared_lock lock(lock_);
  std::shared_ptr<RunState> run;
  {
    std::lock_guard exit_guard(exit_lock_);
    run = last_run_;
    if (run) retire(run->generation);
    if (auto sender = std::exchange(exit_tx_, nullptr)) sender->send();
  }
  if (auto output = output_) {
    const auto limit = options_.rebind_wait;
    asio::co_spawn(
        loops_.next(),
        [this, output, run, limit]() -> awaitable<void> {
          // The run's own last messages and a "Started|" already being
          // delivered go first, so the host's last word is this one.
          const auto until = Clock::now() + limit;
          while ((announcing_.load() > 0 || (run && !run->finished.load())) &&
                 Clock::now() < until) {
            co_await sleep_for(std::chrono::milliseconds(1));
          }
          (void)co_await output->output(RuntimeMsg{msg::Terminal{}});
        },
        asio::detached);
  }
  return {};
}

awaitable<void> RuntimeEngin::announce_started(std::shared_ptr<RuntimeMsgOutput> output,
                                               std::shared_ptr<RunState> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           state->started_at + options_.started_delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ++announcing_;
  if (live_generation_.load() == state->generation && state->bound.load() &&
      !state->finished.load()) {
    (void)co_await output->output(RuntimeMsg{msg::Started{}});
  }
  --announcing_;
}

awaitable<void> RuntimeEngin::run(std::vector<Inbound> inbounds,
                                  std::shared_ptr<ExitSender> exit_rx,
                                  std::shared_ptr<const Context> context,
                                  std::shared_ptr<RuntimeMsgOutput> output,
                                  std::shared_ptr<RuntimeInterface> interface,
                                  std::int64_t line_id, std::shared_ptr<RunState> state,
                                  std::shared_ptr<RunState> previous) {
  auto ex = co_await asio::this_coro::executor;

  // Which of the run's three tasks ended first: 0 exit waiter, 1 listeners,
  // 2 control loop.
  struct Race {
    explicit Race(asio::any_io_executor e) : wake(e, Clock::time_point::max()) {}
    asio::steady_timer wake;
    int first = -1;
    std::array<asio::cancellation_signal, 3> signals;
    std::array<bool, 3> done{};
  };
  auto race = std::make_shared<Race>(ex);
  auto spawn = [&](int index, awaitable<void> task) {
    asio::co_spawn(ex, std::move(task),
                   asio::bind_cancellation_slot(race->signals[index].slot(),
                                                [race, index](std::exception_ptr) {
                                                  race->done[index] = true;
                                                  if (race->first < 0) race->first = index;
                                                  race->wake.cancel();
                                                }));
  };
  auto abort_all = [&] {
    for (int i = 0; i < 3; ++i) {
      if (!race->done[i]) race->signals[i].emit(asio::cancellation_type::terminal);
    }
  };

  auto channel = exit_rx->channel();
  exit_rx.reset();  // the engine holds the only sending end
  spawn(0, [](std::shared_ptr<ExitChannel> ch) -> awaitable<void> {
    boost::system::error_code ec;
    (void)co_await ch->async_receive(asio::redirect_error(asio::use_awaitable, ec));
    ch->close();
  }(channel));

  // The previous run may still hold the same local addresses; give it a
  // bounded time to let them go before binding.
  if (previous) {
    const auto until = Clock::now() + options_.rebind_wait;
    while (!previous->finished.load() && Clock::now() < until && race->first < 0) {
      co_await sleep_for(std::chrono::milliseconds(5));
    }
  }

  auto created = co_await options_.listeners->create(inbounds, context, outbounds_);
  if (!created) {
    log::error(log::Category::core,
               "engine listeners could not be created: " + created.error().to_string());
    // Only the live run has anything to tell: one that was stopped or
    // replaced meanwhile ends quietly.
    if (retire(state->generation)) (void)co_await output->output(RuntimeMsg{msg::Terminal{}});
    abort_all();
    channel->close();
    state->finished.store(true);
    co_return;
  }
  std::shared_ptr<ListenerSet> listeners = std::move(*created);
  state->bound.store(true);

  bool runner_spawned = false;
  if (race->first < 0) {
    runner_spawned = true;
    spawn(1, [](std::shared_ptr<ListenerSet> set) -> awaitable<void> {
      (void)co_await set->run();
    }(listeners));
    spawn(2, control_loop(context->counters(), interface, output, line_id,
                          options_.control_period));
    asio::co_spawn(ex, announce_started(output, state), asio::detached);
    while (race->first < 0) {
      boost::system::error_code ec;
      co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  const int first = race->first;

  abort_all();
  listeners->close();
  // The listener runner ends once its sockets are closed; the next run binds
  // the same addresses, so the run counts as finished only after that.
  const auto until = Clock::now() + options_.rebind_wait;
  while (runner_spawned && !race->done[1] && Clock::now() < until) {
    race->wake.expires_at(until);
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  channel->close();
  context->clear_pools();
  state->bound.store(false);
  const bool was_live = retire(state->generation);
  state->finished.store(true);
  // A stop or a newer start has told the host already, and a control loop
  // that ends sends its own "Terminal|". Listeners that end by themselves
  // would otherwise leave the host believing the engine still runs.
  if (first == 1) log::error(log::Category::core, "engine run ended: its listeners stopped");
  if (first == 2) log::info(log::Category::core, "engine run ended by its control loop");
  if (first == 1 && was_live) (void)co_await output->output(RuntimeMsg{msg::Terminal{}});
}

Result<void> RuntimeEngin::ping_tcp_outbounds(std::vector<config::Outbound> outbounds) {
  std::shared_lock lock(lock_);
  if (!context_) return Error(ErrorKind::other, "ping in runtime ,but runtime not set context ");
  if (!output_) return Error(ErrorKind::other, "ping in runtime ,but runtime not set output ");
  for (auto& record : outbounds) {
    auto conf = OutboundConf::from_settings_json(record.settings);
    if (!conf) {
      out_msg(RuntimeMsg{msg::Ping{std::move(record.tag), -2}}, output_);
      continue;
    }
    auto task = [](std::shared_ptr<OutboundProbe> probe, OutboundConf conf,
                   std::shared_ptr<const Context> context, std::string tag,
                   std::shared_ptr<RuntimeMsgOutput> output,
                   Clock::duration limit) -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      std::int32_t delay = -1;
      if (probe) {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto outcome = co_await (probe->ping(std::move(conf), std::move(context)) ||
                                 timer.async_wait(asio::use_awaitable));
        if (outcome.index() == 0) {
          const auto& measured = std::get<0>(outcome);
          if (measured) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*measured);
            delay = static_cast<std::int32_t>(
                std::clamp<std::int64_t>(ms.count(), 0, std::numeric_limits<std::int32_t>::max()));
          }
        } else {
          delay = 0;  // the time limit ran out
        }
      }
      // Built before the await: GCC 12 mishandles brace-initialised
      // temporaries inside a co_await expression.
      RuntimeMsg result{msg::Ping{std::move(tag), delay}};
      (void)co_await output->output(std::move(result));
    };
    asio::co_spawn(loops_.next(),
                   task(options_.probe, std::move(*conf),
                        std::make_shared<const Context>(context_->with_fresh_pools()),
                        std::move(record.tag), output_, options_.ping_limit),
                   asio::detached);
  }
  return {};
}

RuntimeEngin& RUNTIME() {
  static RuntimeEngin* engine = [] {
    auto* e = new RuntimeEngin();
    // The object itself is never destroyed, so no late delivery can touch a
    // dead engine; its workers are stopped before static objects go away.
    std::atexit([] { RUNTIME().shutdown(); });
    return e;
  }();
  return *engine;
}

Result<void> zorvi_setup(std::string rpath, config::Config config) {
  return RUNTIME().setup(std::move(rpath), std::move(config));
}
Result<void> zorvi_regist_output_tx(std::shared_ptr<RuntimeMsgOutput> output) {
  return RUNTIME().regist_output_tx(std::move(output));
}
Result<void> zorvi_regist_external_interface(std::shared_ptr<RuntimeInterface> interface) {
  return RUNTIME().regist_external_interface(std::move(interface));
}
Result<void> zorvi_start(std::vector<Inbound> inbounds, config::Outbound outbound) {
  return RUNTIME().start(std::move(inbounds), std::move(outbound));
}
Result<void> zorvi_stop() { return RUNTIME().stop(); }
Result<void> zorvi_ping_tcp_outbound_in_runtime(std::vector<config::Outbound> outbounds) {
  return RUNTIME().ping_tcp_outbounds(std::move(outbounds));
}

}  // namespace zorvik

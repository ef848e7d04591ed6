// The engine runtime: how long a start takes until its listeners accept, how
// long a stop takes until their ports can be bound again, and what one
// output message costs from the sending call to the output.
#include "runtime/engine.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using zorvik::Result;
using zorvik::RuntimeMsg;

// The engine calls output() while the benchmark waits on its own thread in wait_for(), so mutex_
// guards count_ between the two.
class CountingOutput final : public zorvik::RuntimeMsgOutput {
 public:
  boost::asio::awaitable<Result<void>> output(RuntimeMsg msg) override {
    // Building the text here puts the cost of formatting into the delivery figure, as with an
    // output that prints.
    benchmark::DoNotOptimize(msg.text());
    {
      // The inner scope releases the lock before notify_all, so a woken waiter does not run
      // straight into a held mutex.
      std::lock_guard lock(mutex_);
      ++count_;
    }
    cv_.notify_all();
    co_return Result<void>{};
  }
  boost::asio::awaitable<Result<void>> start() override { co_return Result<void>{}; }

  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // `n` is a running total since construction, not the size of a batch, because count_ is never
  // reset. The predicate is tested before sleeping, so messages delivered before the call are not
  // missed; false means the limit passed first.
  bool wait_for(std::uint64_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

// Answers every call at once with fixed values, so no outside work enters the figures.
class QuietInterface final : public zorvik::RuntimeInterface {
 public:
  std::int64_t remain_flow() override { return 100; }
  RuntimeMsg sync_flow_msg(std::uint64_t) override { return RuntimeMsg{zorvik::msg::Sync{}}; }
  boost::asio::awaitable<Result<std::string>> report_flow_consume(std::int64_t,
                                                                  std::uint64_t) override {
    co_return std::string("not need");
  }
  boost::asio::awaitable<Result<std::string>> report_trace(std::int32_t, std::string) override {
    co_return std::string("ok");
  }
};

// A port that was free on 127.0.0.1 a moment ago.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind lets the kernel pick an unused port, and getsockname writes that
  // choice back into `a`.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// On loopback a connect to a port without a listener is refused at once, so this can be polled
// tightly. A success leaves the listener with a connection that closes without sending a byte.
bool connects(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// True when a listener could bind the port now (the previous one is closed).
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections left in TIME_WAIT by connects() would otherwise make bind fail after the listener
  // has gone. On Linux a socket still listening on the port makes bind fail even with this option.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Tests `pred` before the clock, so a condition that already holds costs no wait. It yields
// instead of sleeping because a sleep would add its own length to start and stop times reported in
// microseconds. Gives up after about 5 s.
template <class Pred>
bool poll(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// An engine with an empty rule list, ready to start. Its folder name depends on the process id
// alone, so two of these must not be alive at once in one process: the first destroyed would
// remove the other's folder.
struct Engine {
  Engine() {
    rpath = std::filesystem::temp_directory_path() /
            ("zorvik-runtime-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(rpath / "acl");
    std::ofstream(rpath / "acl" / "main.acl") << "[Rule]\n";
    zorvik::config::Config config;
    config.acl.main_rule_name = "main.acl";
    zorvik::EngineOptions options;
    // An hour outlasts any run, so work repeated on this period does not recur inside a
    // measurement.
    options.control_period = std::chrono::hours(1);
    engine = std::make_unique<zorvik::RuntimeEngin>(std::move(options));
    // The chain stops at the first step that fails and leaves `ok` false; the constructor does not
    // report it otherwise, so a benchmark must check `ok` before using the engine.
    ok = engine->setup(rpath.string(), config) && engine->regist_output_tx(output) &&
         engine->regist_external_interface(std::make_shared<QuietInterface>());
  }
  // The engine goes first, while its folder still exists; `output` is a member and outlives this
  // body.
  ~Engine() {
    engine.reset();
    std::filesystem::remove_all(rpath);
  }

  std::filesystem::path rpath;
  std::shared_ptr<CountingOutput> output = std::make_shared<CountingOutput>();
  std::unique_ptr<zorvik::RuntimeEngin> engine;
  bool ok = false;
};

// The probes in connects() send no request, so no figure depends on anything answering at the
// relay address.
zorvik::config::Outbound line() {
  zorvik::config::Outbound o;
  o.id = 1;
  o.tag = "bench";
  o.settings = R"({"stream":{"type":"socks5","relay":{"type":"tcp","addr":"127.0.0.1:9"}}})";
  return o;
}

// From the start call until both TCP listeners (SOCKS and HTTP) accept, then
// from the stop call until both ports can be bound again.
void BM_StartUntilBoundStopUntilReleased(benchmark::State& state) {
  Engine e;
  if (!e.ok) {
    state.SkipWithError("engine set-up failed");
    return;
  }
  // Chosen once and reused by every iteration, so each start depends on the previous stop having
  // released both ports.
  const std::uint16_t socks = free_port();
  const std::uint16_t http = free_port();
  std::vector<zorvik::Inbound> inbounds = {
      zorvik::Inbound{"socks", "127.0.0.1", socks, std::nullopt, 3},
      zorvik::Inbound{"http", "127.0.0.1", http, std::nullopt, 1},
  };
  // Each iteration runs both phases, since a start needs the stop before it. The argument just
  // picks the span to report: 0 gives t1 - t0, 1 gives t2 - t1.
  const bool stop_phase = state.range(0) == 1;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!e.engine->start(inbounds, line()) ||
        !poll([&] { return connects(socks) && connects(http); })) {
      state.SkipWithError("listeners did not come up");
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    if (!e.engine->stop() || !poll([&] { return bindable(socks) && bindable(http); })) {
      state.SkipWithError("ports were not released");
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    const auto measured = stop_phase ? t2 - t1 : t1 - t0;
    state.SetIterationTime(std::chrono::duration<double>(measured).count());
  }
  state.SetLabel(stop_phase ? "stop until released" : "start until bound");
}
// Manual time makes the library use the span passed to SetIterationTime; otherwise the phase that
// was not asked for would be counted too.
BENCHMARK(BM_StartUntilBoundStopUntilReleased)->Arg(0)->Arg(1)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

// One message from out_msg (a task of its own) to the output, in batches.
void BM_MessageDelivery(benchmark::State& state) {
  Engine e;
  if (!e.ok) {
    state.SkipWithError("engine set-up failed");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  // Starts from the current count, in case set-up already delivered something. With a batch of 256
  // and a count of 0, the rounds wait for 256, 512, 768 and so on.
  std::uint64_t expected = e.output->count();
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < batch; ++i) {
      e.engine->out_msg(RuntimeMsg{zorvik::msg::Flow{7, i, i}}, e.output);
    }
    expected += batch;
    // Waiting for the whole batch keeps a backlog from building up between rounds and puts
    // delivery, not just the sending call, inside the timing.
    if (!e.output->wait_for(expected)) {
      state.SkipWithError("messages were not delivered");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
// A batch of 1 shows the latency of a lone message, wake-up included; 256 spreads that wake-up
// over many messages.
BENCHMARK(BM_MessageDelivery)->Arg(1)->Arg(256)->Unit(benchmark::kMicrosecond);

// Formatting alone: the text of a Flow message.
void BM_FlowText(benchmark::State& state) {
  RuntimeMsg m{zorvik::msg::Flow{123456, 9876543210ULL, 1234567890ULL}};
  for (auto _ : state) benchmark::DoNotOptimize(m.text());
}
BENCHMARK(BM_FlowText);

}  // namespace

BENCHMARK_MAIN();

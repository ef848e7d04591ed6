#include "common/io/event_loops.hpp"

#include <boost/asio/strand.hpp>

#include <signal.h>

namespace zorvik::io {

namespace {

thread_local EventLoops* t_loops = nullptr;
thread_local int t_index = -1;

}  // namespace

EventLoops::EventLoops(unsigned count) {
  const unsigned n = count == 0 ? 1 : count;
  loops_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->work.emplace(loop->context.get_executor());
    loops_.push_back(std::move(loop));
  }
  // Threads start only once every loop exists: a handler on one loop may hand
  // work to any other at once.
  for (unsigned i = 0; i < n; ++i) {
    Loop* loop = loops_[i].get();
    loop->thread = std::thread([this, loop, i] {
      t_loops = this;
      t_index = static_cast<int>(i);
      // A write to a socket whose peer has gone must fail with EPIPE, never
      // end the process: the engine lives in its host's process.
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
      for (;;) {
        try {
          loop->context.run();
          return;
        } catch (...) {
          // A task that throws ends only itself; the loop goes on.
        }
      }
    });
  }
}

EventLoops::~EventLoops() { shutdown(); }

void EventLoops::shutdown() {
  std::call_once(shutdown_once_, [this] {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->context.stop();
    }
    for (auto& loop : loops_) {
      if (loop->thread.get_id() == std::this_thread::get_id()) {
        loop->thread.detach();
      } else if (loop->thread.joinable()) {
        loop->thread.join();
      }
    }
  });
}

EventLoops::executor_type EventLoops::executor(std::size_t index) noexcept {
  return loops_[index % loops_.size()]->context.get_executor();
}

EventLoops::executor_type EventLoops::next() noexcept {
  return executor(turn_.fetch_add(1, std::memory_order_relaxed));
}

EventLoops* EventLoops::current() noexcept { return t_loops; }
int EventLoops::current_index() noexcept { return t_index; }

boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& fallback) {
  if (auto* loops = EventLoops::current()) return loops->next();
  return boost::asio::make_strand(fallback);
}

boost::asio::any_io_executor connection_executor_apart(const boost::asio::any_io_executor& fallback) {
  auto* loops = EventLoops::current();
  if (loops == nullptr) return boost::asio::make_strand(fallback);
  const int own = EventLoops::current_index();
  auto ex = loops->next();
  if (own >= 0 && loops->size() > 1 && ex == loops->executor(static_cast<std::size_t>(own))) {
    ex = loops->next();
  }
  return ex;
}

}  // namespace zorvik::io

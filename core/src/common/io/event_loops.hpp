// The engine's worker threads: a fixed set of event loops, each an io_context
// run by one thread of its own (concurrency hint 1, so a loop's own handlers
// queue without taking a lock).
//
// A connection is placed on one loop when it is accepted and lives there for
// its whole life: its sockets, layers, timers and coroutine frames are only
// ever touched by that loop's thread, so its state needs no lock and no
// handler of it wakes another thread. Work shared by connections on several
// loops (a pooled HTTP/2 connection, for example) lives on one loop and is
// reached from the others through its strand; completions go back to each
// caller's own executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zorvik::io {

class EventLoops {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // Starts `count` loops (at least one), each on a thread of its own.
  explicit EventLoops(unsigned count);
  // Stops the loops and joins their threads (see shutdown).
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const noexcept { return loops_.size(); }
  executor_type executor(std::size_t index) noexcept;
  // The loop the next new connection goes to: the loops in turn.
  executor_type next() noexcept;

  // Stops every loop and joins its thread; a loop's own thread is detached
  // instead. Later calls do nothing. Handlers still queued are dropped.
  void shutdown();

  // The set whose worker thread is calling, or null on any other thread.
  static EventLoops* current() noexcept;
  // The calling worker thread's loop index in current(), or -1.
  static int current_index() noexcept;

 private:
  struct Loop {
    boost::asio::io_context context{1};
    std::optional<boost::asio::executor_work_guard<executor_type>> work;
    std::thread thread;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
  std::once_flag shutdown_once_;
};

// The executor a newly accepted connection runs on. On a worker thread of an
// EventLoops set: the set's next loop, so connections accepted by one loop
// spread over all of them. Anywhere else (a test's own io_context, possibly
// run by several threads): a new strand of `fallback`.
boost::asio::any_io_executor connection_executor(const boost::asio::any_io_executor& fallback);

// The same, but never the calling worker's own loop while there are others: for work that a
// busy loop hands over on every packet, so the two do not share one thread.
boost::asio::any_io_executor connection_executor_apart(const boost::asio::any_io_executor& fallback);

}  // namespace zorvik::io

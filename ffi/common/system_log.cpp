/*
 * Passes log records to syslog through a bounded queue and one writer thread per sink.
 * make_syslog_sink returns a callable that formats a record and queues it; drain, on a detached
 * thread, takes the records in order and writes them. The queue's mutex guards both the records
 * and the closed flag, and Closer sets that flag when the sink's last copy goes.
 */
#include "ffi/common/system_log.hpp"

#include <syslog.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace zorvik {

namespace {

int priority_of(log::Level level) noexcept {
  switch (level) {
    case log::Level::trace:
    case log::Level::debug: return LOG_DEBUG;
    case log::Level::info: return LOG_INFO;
    case log::Level::warn: return LOG_WARNING;
    case log::Level::error: return LOG_ERR;
  }
  return LOG_INFO;
}

// The records waiting for the writer thread. The thread holds the queue too
// and ends once the last sink holding it is gone and the queue is empty.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<int, std::string>> records;
  bool closed = false;
};

void drain(SyslogApi api, std::shared_ptr<Queue> q) {
  std::unique_lock lock(q->mutex);
  for (;;) {
    q->wake.wait(lock, [&] { return q->closed || !q->records.empty(); });
    // Records left at closing are still written: the wait lets an empty queue through only once it
    // is closed, and only that ends the thread.
    if (q->records.empty()) return;
    auto [priority, text] = std::move(q->records.front());
    q->records.pop_front();
    // Unlocked during the write, so a slow system log does not block callers that are queueing.
    lock.unlock();
    api.write(priority, "%s", text.c_str());
    lock.lock();
  }
}

// Closes the queue when the last copy of the sink goes.
struct Closer {
  std::shared_ptr<Queue> q;
  ~Closer() {
    if (!q) return;
    {
      std::lock_guard lock(q->mutex);
      q->closed = true;
    }
    q->wake.notify_all();
  }
};

}  // namespace

SyslogApi SyslogApi::system() noexcept { return SyslogApi{&::openlog, &::syslog}; }

log::Sink make_syslog_sink(SyslogApi api, std::size_t queue_limit) {
  api.open(kSystemLogIdent, LOG_PID, LOG_USER);
  auto q = std::make_shared<Queue>();
  std::thread(drain, api, q).detach();
  auto closer = std::make_shared<Closer>();
  closer->q = q;
  return [closer, queue_limit](log::Category category, log::Level level, std::string_view message) {
    std::string text = "[";
    text += log::category_name(category);
    text += "] ";
    text += message;
    Queue& queue = *closer->q;
    {
      std::lock_guard lock(queue.mutex);
      // A full queue drops the new record, not an older one.
      if (queue.records.size() >= queue_limit) return;
      queue.records.emplace_back(priority_of(level), std::move(text));
    }
    queue.wake.notify_one();
  };
}

void setup_logger() {
  static std::once_flag once;
  std::call_once(once, [] { log::set_sink(make_syslog_sink()); });
}

}  // namespace zorvik

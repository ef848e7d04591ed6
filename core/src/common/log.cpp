/*
 * Keeps the process-wide log sink and passes each record to it. The mutex covers only the pointer:
 * a writer copies the shared pointer under it and calls the sink after unlocking, so a slow sink
 * does not hold up other writers, and a sink that logs does not deadlock here.
 */
#include "common/log.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace zorvik::log {

namespace {

struct Slot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

// Never destroyed: records written while the process exits find it intact.
Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

std::string_view category_name(Category c) noexcept {
  return c == Category::core ? "core" : "fficommon";
}

std::string_view level_name(Level l) noexcept {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(slot().mutex);
    previous = std::exchange(slot().sink, std::move(next));
  }
  // Another thread may still be running the old sink, so the caller gets a copy of it.
  return previous ? *previous : Sink();
}

void write(Category category, Level level, std::string_view message) noexcept {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  if (!sink) return;
  try {
    (*sink)(category, level, message);
  } catch (...) {
    // A record that cannot be written is dropped.
  }
}

}  // namespace zorvik::log

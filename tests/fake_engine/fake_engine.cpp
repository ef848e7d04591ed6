/*
 * Puts the engine's C entry points and the test controls in front of one shared Engine object,
 * created on first use. An entry point that takes strings copies their text out, frees them,
 * records the call and then looks up its scripted code; starts and stops may also queue an output
 * text. A single worker thread takes texts off that queue and passes them to out_msg, so output
 * arrives asynchronously to the call that caused it. One mutex guards the call log, codes, queue
 * and flags, while the ownership counters are separate atomics. A test that checks output or live
 * counts should drain first.
 */
#include "tests/fake_engine/fake_engine.hpp"

#include "ffi/common/zorvik_engine.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct ZorvikString {
  std::string bytes;
};

struct ZorvikStringList {
  std::vector<ZorvikString*> items;
};

namespace zorvik::fake_engine {
namespace {

// Atomic because the worker creates strings in run() without holding the engine's mutex, while
// other threads may create or free them.
std::atomic<std::ptrdiff_t> g_live_strings{0};
std::atomic<std::ptrdiff_t> g_live_lists{0};

// One worker thread hands queued texts to out_msg, one at a time and in
// order, the way the engine's runtime threads do.
class Engine {
 public:
  Engine() : worker_([this] { run(); }) {}
  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so the worker cannot miss it between testing its wait condition and
      // going to sleep. Texts still queued at this point are dropped, since run() tests stopping_
      // before the queue.
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }

  void record(std::string entry, std::vector<std::string> args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(entry), std::move(args)});
  }

  std::int32_t result(const std::string& entry) {
    std::lock_guard lock(mutex_);
    auto it = results_.find(entry);
    return it == results_.end() ? 0 : it->second;
  }

  void push(const std::vector<std::string>& texts) {
    {
      std::lock_guard lock(mutex_);
      for (const auto& t : texts) queue_.push_back(t);
    }
    wake_.notify_all();
  }

  bool drain(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the last text leaves it before out_msg is called, and busy_
    // covers that gap. Called from inside out_msg on the worker, this can only time out, because
    // busy_ stays true until that call returns.
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
  }

  void reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    results_.clear();
    queue_.clear();
    auto_output_ = true;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  void set_result(const std::string& entry, std::int32_t code) {
    // Entry names are not checked, so a misspelt one is stored but never looked up and the real
    // entry point keeps returning 0.
    std::lock_guard lock(mutex_);
    results_[entry] = code;
  }

  void set_auto_output(bool on) {
    std::lock_guard lock(mutex_);
    auto_output_ = on;
  }

  bool auto_output() {
    std::lock_guard lock(mutex_);
    return auto_output_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::string text = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // out_msg runs unlocked so that its receiver can call back into the engine, for instance to
      // stop it, without deadlocking on this mutex. busy_ was set in the same locked section as
      // the pop, so drain() never sees a false idle state.
      lock.unlock();
      // The new string is handed over to out_msg and is not freed here, so it counts as live until
      // the receiver frees it.
      out_msg(zorvik_string_new(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool auto_output_ = true;
  std::vector<Call> calls_;
  std::map<std::string, std::int32_t> results_;
  std::thread worker_;  // last: starts once everything above exists
};

Engine& engine() {
  static Engine e;
  return e;
}

// Takes ownership of an engine string, as every entry point does.
std::string take(ZorvikString* s) {
  if (s == nullptr) return {};
  std::string text = std::move(s->bytes);
  zorvik_string_free(s);
  return text;
}

}  // namespace

void reset() {
  // Lets pending texts go out first, so one test's output does not reach the next. If five seconds
  // pass, the rest of the queue is discarded.
  engine().drain(std::chrono::seconds(5));
  engine().reset();
}
std::vector<Call> calls() { return engine().calls(); }
void set_result(const std::string& entry, std::int32_t code) { engine().set_result(entry, code); }
void set_auto_output(bool on) { engine().set_auto_output(on); }
void emit_texts(const std::vector<std::string>& texts) { engine().push(texts); }
bool drain(std::chrono::milliseconds limit) { return engine().drain(limit); }
std::ptrdiff_t live_strings() { return g_live_strings.load(); }
std::ptrdiff_t live_lists() { return g_live_lists.load(); }

}  // namespace zorvik::fake_engine

using zorvik::fake_engine::engine;
using zorvik::fake_engine::take;

extern "C" {

ZorvikString* zorvik_string_new(const uint8_t* bytes, size_t len) {
  auto* s = new ZorvikString;
  // Null bytes or a zero length still give a valid, empty string that counts as live and must be
  // freed.
  if (bytes != nullptr && len > 0) s->bytes.assign(reinterpret_cast<const char*>(bytes), len);
  ++zorvik::fake_engine::g_live_strings;
  return s;
}

size_t zorvik_string_len(const ZorvikString* s) { return s == nullptr ? 0 : s->bytes.size(); }

const uint8_t* zorvik_string_bytes(const ZorvikString* s) {
  return s == nullptr ? nullptr : reinterpret_cast<const uint8_t*>(s->bytes.data());
}

void zorvik_string_free(ZorvikString* s) {
  if (s == nullptr) return;
  --zorvik::fake_engine::g_live_strings;
  delete s;
}

ZorvikStringList* zorvik_string_list_new(void) {
  ++zorvik::fake_engine::g_live_lists;
  return new ZorvikStringList;
}

void zorvik_string_list_push(ZorvikStringList* list, ZorvikString* s) {
  if (list == nullptr) {
    // The string is consumed even without a list to hold it, so the caller never frees it after a
    // push.
    zorvik_string_free(s);
    return;
  }
  list->items.push_back(s);
}

size_t zorvik_string_list_len(const ZorvikStringList* list) {
  return list == nullptr ? 0 : list->items.size();
}

void zorvik_string_list_free(ZorvikStringList* list) {
  if (list == nullptr) return;
  // The list owns its strings: freeing a list of two lowers the live strings by two and the live
  // lists by one.
  for (auto* s : list->items) zorvik_string_free(s);
  --zorvik::fake_engine::g_live_lists;
  delete list;
}

int32_t zorvik_runtime_setup_system(ZorvikString* env, ZorvikString* config) {
  engine().record("zorvik_runtime_setup_system", {take(env), take(config)});
  return engine().result("zorvik_runtime_setup_system");
}

int32_t zorvik_runtime_setup_tun(ZorvikString* env, ZorvikString* config, ZorvikString* rpath) {
  engine().record("zorvik_runtime_setup_tun", {take(env), take(config), take(rpath)});
  return engine().result("zorvik_runtime_setup_tun");
}

int32_t zorvik_runtime_start_system(ZorvikString* outbound) {
  engine().record("zorvik_runtime_start_system", {take(outbound)});
  const auto code = engine().result("zorvik_runtime_start_system");
  // Queued before the return, so the worker may deliver "Started|" before the caller sees the
  // code. With a scripted code of 5, nothing is queued.
  if (code == 0 && engine().auto_output()) engine().push({"Started|"});
  return code;
}

int32_t zorvik_runtime_start_tun(ZorvikString* outbound, int32_t tun_fd) {
  engine().record("zorvik_runtime_start_tun", {take(outbound), std::to_string(tun_fd)});
  const auto code = engine().result("zorvik_runtime_start_tun");
  if (code == 0 && engine().auto_output()) engine().push({"Started|"});
  return code;
}

int32_t zorvik_set_socket_mark(uint32_t mark) {
  engine().record("zorvik_set_socket_mark", {std::to_string(mark)});
  return engine().result("zorvik_set_socket_mark");
}

int32_t zorvik_stop_runtime(void) {
  engine().record("zorvik_stop_runtime", {});
  // Unlike a start, this ignores the scripted code and whether anything was started: each stop
  // queues one "Terminal|" while automatic output is on.
  if (engine().auto_output()) engine().push({"Terminal|"});
  return engine().result("zorvik_stop_runtime");
}

int32_t zorvik_pin_tcp(ZorvikStringList* outbounds) {
  std::vector<std::string> texts;
  if (outbounds != nullptr) {
    // Texts are copied because freeing the list below also frees its strings.
    for (auto* s : outbounds->items) texts.push_back(s->bytes);
    zorvik_string_list_free(outbounds);
  }
  engine().record("zorvik_pin_tcp", std::move(texts));
  return engine().result("zorvik_pin_tcp");
}

int32_t zorvik_panel_proxy_mode(int8_t mode) {
  engine().record("zorvik_panel_proxy_mode", {std::to_string(static_cast<int>(mode))});
  return engine().result("zorvik_panel_proxy_mode");
}

}  // extern "C"
